// The product window's tabs: preferences, support, diagnostics, the log viewer and about.

import { call, on } from './bridge.js';
import { h, mount } from './dom.js';
import { Wait } from './wait.js';

export async function renderPreferences(content) {
  const current = (await call('prefs.get', 'pathPreference')) || 'auto';
  const outcome = await call('prefs.get', 'lastPreferenceOutcome');
  const select = h('select', { id: 'path-preference' },
    [['auto', 'Automatic'], ['direct', 'Prefer a direct path'], ['relay', 'Always use the relay']].map(
      ([value, label]) => h('option', { value, selected: value === current }, label)));
  const saved = h('p', { id: 'prefs-status', class: 'muted' });
  select.onchange = async () => {
    const reply = await call('prefs.set', 'pathPreference', select.value);
    saved.textContent = reply.ok ? 'Saved.' : reply.error;
  };
  mount(content, h('section', { class: 'card' }, h('h2', {}, 'Preferences'),
    h('label', {}, 'Connection path ', select),
    outcome ? h('p', { id: 'last-outcome', class: 'muted' }, String(outcome)) : null, saved));
}

export async function renderSupport(content, state) {
  // What the person typed outlives a redraw of the tab: it is kept as it is typed.
  const draft = state.drafts.bug;
  const title = h('input', { id: 'bug-title', placeholder: 'What went wrong?',
    oninput: () => { draft.title = title.value; } });
  const description = h('textarea', { id: 'bug-description', rows: 5,
    oninput: () => { draft.description = description.value; } });
  title.value = draft.title;
  description.value = draft.description;
  const diagnostics = h('input', { type: 'checkbox', id: 'bug-diagnostics', checked: true });
  const status = h('p', { id: 'bug-status', class: 'muted' });
  const submit = h('button', { class: 'primary', id: 'bug-submit' }, 'Send report');
  const sending = h('div', { id: 'bug-wait' });
  // A send outlives a redraw of the tab (diagnostics take a while to collect): the form drawn
  // last shows its wait, offers no second Send meanwhile, and is the one told how it went.
  draft.finish = (reply) => {
    mount(sending);
    submit.disabled = false;
    status.className = reply.ok ? 'ok' : 'error';
    status.textContent = reply.ok ? `Report ${reply.reference} sent. Support's answers appear under My reports.` : reply.error;
    if (!reply.ok) return;
    // The form is ready for the next report.
    title.value = '';
    description.value = '';
    diagnostics.checked = true;
    loadReports();
  };
  if (draft.wait) {
    submit.disabled = true;
    mount(sending, draft.wait.el);
  }
  submit.onclick = async () => {
    submit.disabled = true;
    status.textContent = '';
    // Collecting diagnostics and logs takes a while: the wait shows it. Support gets the report
    // whatever the page does, so there is nothing to cancel.
    draft.wait = new Wait('bug-progress', 'Sending your report…');
    mount(sending, draft.wait.el);
    const reply = await call('support.submitBug', {
      title: title.value, description: description.value, machineUuid: '',
      includeDiagnostics: diagnostics.checked, attachments: [],
    });
    draft.wait.stop();
    draft.wait = null;
    if (reply.ok) draft.title = draft.description = '';
    draft.finish(reply);
  };
  const code = await call('telemetry.supportCode').catch(() => '');
  const list = h('div', { id: 'reports' });
  mount(content, h('section', { class: 'card' }, h('h2', {}, 'Report a problem'),
    h('p', { class: 'muted' }, 'Support code: ', h('code', { id: 'support-code' }, code)),
    title, description, h('label', {}, diagnostics, ' Include diagnostics'), submit, sending, status),
  h('section', { class: 'card' }, h('h2', {}, 'My reports'), list));

  // `inPlace`: the same reports as drawn (one was read or answered): each is brought up to date
  // where it stands, so the place the person is at (and the keyboard's focus) stays.
  async function loadReports(inPlace = false) {
    const reply = await call('support.myReports');
    if (!reply.ok) return mount(list, h('p', { class: 'error' }, reply.error));
    const reports = reply.reports || [];
    const unread = reply.unread ? `${reply.unread} unread` : '';
    const drawn = [...list.querySelectorAll('details[data-reference]')];
    if (inPlace && drawn.length === reports.length &&
        reports.every((r, i) => drawn[i].dataset.reference === r.reference)) {
      const band = list.querySelector('.unread');
      if (band) {
        band.textContent = unread;
        band.hidden = !unread;
      }
      reports.forEach((r, i) => drawn[i].update(r));
      return;
    }
    mount(list, h('p', { class: 'notice unread', hidden: !unread }, unread),
      reports.length ? null : h('p', { class: 'muted' }, 'No reports yet.'),
      reports.map((r) => reportItem(r, state.openReport === r.reference, () => loadReports(true),
        (ref) => { state.openReport = ref; }, state.drafts.replies)));
  }
  loadReports();
}

// Opens a report of the drawn Support tab where it stands (a notification's "show me"), so what
// is typed on the tab stays. False where the report is not drawn.
export function showReport(reference) {
  const item = [...document.querySelectorAll('#reports details[data-reference]')]
    .find((d) => d.dataset.reference === reference);
  if (!item) return false;
  item.open = true;
  item.scrollIntoView({ block: 'nearest' });
  return true;
}

// `reload` brings the list up to date from the service (a reply of one's own, a report read);
// `keepOpen` notes the report to show opened when the list is drawn again; `drafts` holds each
// report's unsent reply by reference.
function reportItem(report, open, reload, keepOpen, drafts) {
  const replies = h('div', { class: 'replies' });
  const summary = h('summary', {});
  const text = h('textarea', { rows: 2, oninput: () => drafts.set(report.reference, text.value) });
  text.value = drafts.get(report.reference) || '';
  const send = h('button', {}, 'Reply');
  const status = h('p', { class: 'muted' });
  send.onclick = async () => {
    const reply = await call('support.replyBug', report.reference, text.value);
    status.className = reply.ok ? 'ok' : 'error';
    status.textContent = reply.ok ? 'Sent.' : reply.error;
    if (!reply.ok) return;
    text.value = '';
    drafts.delete(report.reference);
    keepOpen(report.reference);
    reload(); // the reply shows in the thread
  };
  const details = h('details', { open, 'data-reference': report.reference, ontoggle: async () => {
    if (!details.open || !report.unread) return;
    keepOpen(report.reference);
    const reply = await call('support.markSeen', report.reference);
    if (reply && reply.ok !== false) reload(); // the unread count goes down
  } }, summary, replies, text, send, status);
  details.update = (r) => {
    report = r;
    mount(summary, `${r.reference} — ${r.title || ''}`, r.unread ? ' •' : '');
    mount(replies, (r.replies || []).map((x) =>
      h('p', { class: 'reply' }, h('strong', {}, x.author || 'Support'), ' ', x.body || '')));
  };
  details.update(report);
  return details;
}

// A row's status as the table shows it; success and info rows stay plain.
const rowClass = { error: 'bad', warning: 'warn' };

export async function renderDiagnostics(content) {
  const table = h('table', { id: 'diag-rows' });
  const run = h('button', { class: 'primary', id: 'diag-run' }, 'Run diagnostics');
  const status = h('p', { class: 'muted' });
  run.onclick = async () => {
    run.disabled = true;
    const wait = new Wait('diag-wait', 'Checking each Quorvane service from this computer…');
    mount(status, wait.el);
    const reply = await call('diag.run');
    wait.stop();
    run.disabled = false;
    if (!reply.ok) return (status.textContent = reply.error);
    status.textContent = `${reply.endpointsSource || ''} ${reply.generatedAt || ''}`;
    mount(table, (reply.rows || []).map((r) => h('tr', { class: rowClass[r.status] || '' },
      h('td', {}, r.label || r.name || ''), h('td', {}, r.value || r.detail || ''),
      h('td', { class: 'muted' }, r.reason || ''))));
  };
  mount(content, h('section', { class: 'card' }, h('h2', {}, 'Diagnostics'), run, status, table));
}

export function renderLogs(content) {
  let page = 1;
  const list = h('ol', { id: 'log-entries' });
  const info = h('span', { id: 'log-page' });
  const prev = h('button', { id: 'log-prev' }, 'Newer');
  const next = h('button', { id: 'log-next' }, 'Older');
  const status = h('p', { id: 'log-status', class: 'muted' });
  async function load() {
    const reply = await call('log.read', { page, pageSize: 50 });
    if (!reply.ok) return (status.textContent = reply.error);
    const p = reply.pagination;
    info.textContent = `Page ${p.page} of ${p.totalPages} · ${p.totalEntries} errors`;
    prev.disabled = p.page <= 1;
    next.disabled = !p.hasMore;
    mount(list, reply.entries.map((e) => h('li', { class: 'log-entry' },
      h('time', {}, e.timestamp), ' ', h('span', { class: 'message' }, e.message))));
  }
  prev.onclick = () => { page = Math.max(1, page - 1); load(); };
  next.onclick = () => { page += 1; load(); };
  const clear = h('button', { id: 'log-clear' }, 'Clear log');
  clear.onclick = async () => {
    const reply = await call('log.clear');
    status.textContent = reply.ok ? 'Log cleared.' : reply.error;
    page = 1;
    load();
  };
  const reveal = h('button', { id: 'log-reveal', onclick: async () => {
    const reply = await call('log.reveal');
    if (reply.ok) return (status.textContent = '');
    const path = await call('log.path').catch(() => '');
    const where = path ? ` The log file is ${path}.` : '';
    // Only a locked-down terminal refuses; elsewhere the reason is the desktop's.
    status.textContent = reply.error === 'kiosk'
      ? `This terminal is locked down, so it does not open a file manager.${where}`
      : `Couldn't show the log folder: ${reply.error || 'the desktop did not open it.'}${where}`;
  } }, 'Show in folder');
  mount(content, h('section', { class: 'card' }, h('h2', {}, 'Errors in the log'),
    h('div', { class: 'row' }, prev, info, next, clear, reveal), status, list));
  load();
}

// The running check, kept across redraws of the tab: its answer comes as an "updateStatus" event
// when the app tells the person (in an alert).
let updateWait = null;
let updateAnswer = '';
let updateListening = false;

// Draws the check's state wherever the About tab shows now (it may have been drawn again).
function showUpdate() {
  const status = document.getElementById('update-status');
  if (status) mount(status, updateWait ? updateWait.el : updateAnswer);
}

export async function renderAbout(content) {
  const info = await call('app.info');
  const status = h('div', { id: 'update-status', class: 'muted' });
  const check = h('button', { id: 'check-updates' }, 'Check for updates');
  const show = showUpdate;
  if (!updateListening) {
    updateListening = true;
    on('updateStatus', (u) => {
      if (updateWait) updateWait.stop();
      updateWait = null;
      updateAnswer = (u && u.message) || '';
      showUpdate();
    });
  }
  check.onclick = async () => {
    if (updateWait) updateWait.stop();
    updateAnswer = '';
    const wait = new Wait('update-wait', 'Checking for updates…', () => { updateWait = null; show(); });
    updateWait = wait;
    show();
    // An answer that never comes (a release held for later says nothing) ends no wait forever.
    setTimeout(() => {
      if (updateWait !== wait) return;
      wait.stop();
      updateWait = null;
      updateAnswer = 'No answer from the update check yet. Quorvane tells you in a window as soon as it has one.';
      show();
    }, 90000);
    const reply = await call('app.checkForUpdates');
    if (!reply.ok) {
      if (updateWait) updateWait.stop();
      updateWait = null;
      updateAnswer = reply.error;
      show();
    }
  };
  mount(content, h('section', { class: 'card' }, h('h2', {}, 'About'),
    h('p', { id: 'about-version' }, `Version ${info.version}`),
    h('p', { class: 'muted' }, `${info.platform} ${info.arch} · ${info.osVersion}`), check, status));
  show();
}
