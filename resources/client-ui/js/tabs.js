// The product window's tabs: preferences, support, diagnostics, the log viewer and about.

import { call } from './bridge.js';
import { h, mount } from './dom.js';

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
  const title = h('input', { id: 'bug-title', placeholder: 'What went wrong?' });
  const description = h('textarea', { id: 'bug-description', rows: 5 });
  const diagnostics = h('input', { type: 'checkbox', id: 'bug-diagnostics', checked: true });
  const status = h('p', { id: 'bug-status', class: 'muted' });
  const submit = h('button', { class: 'primary', id: 'bug-submit' }, 'Send report');
  submit.onclick = async () => {
    submit.disabled = true;
    const reply = await call('support.submitBug', {
      title: title.value, description: description.value, machineUuid: '',
      includeDiagnostics: diagnostics.checked, attachments: [],
    });
    submit.disabled = false;
    status.textContent = reply.ok ? `Report ${reply.reference} sent.` : reply.error;
    if (reply.ok) loadReports();
  };
  const code = await call('telemetry.supportCode').catch(() => '');
  const list = h('div', { id: 'reports' });
  mount(content, h('section', { class: 'card' }, h('h2', {}, 'Report a problem'),
    h('p', { class: 'muted' }, 'Support code: ', h('code', { id: 'support-code' }, code)),
    title, description, h('label', {}, diagnostics, ' Include diagnostics'), submit, status),
  h('section', { class: 'card' }, h('h2', {}, 'My reports'), list));

  async function loadReports() {
    const reply = await call('support.myReports');
    if (!reply.ok) return mount(list, h('p', { class: 'error' }, reply.error));
    const reports = reply.reports || [];
    mount(list, reply.unread ? h('p', { class: 'notice' }, `${reply.unread} unread`) : null,
      reports.length ? null : h('p', { class: 'muted' }, 'No reports yet.'),
      reports.map((r) => reportItem(r, state.openReport === r.reference)));
  }
  loadReports();
}

function reportItem(report, open) {
  const replies = h('div', { class: 'replies' }, (report.replies || []).map((r) =>
    h('p', { class: 'reply' }, h('strong', {}, r.author || 'Support'), ' ', r.body || '')));
  const text = h('textarea', { rows: 2 });
  const send = h('button', {}, 'Reply');
  const status = h('p', { class: 'muted' });
  send.onclick = async () => {
    const reply = await call('support.replyBug', report.reference, text.value);
    status.textContent = reply.ok ? 'Sent.' : reply.error;
    if (reply.ok) text.value = '';
  };
  const details = h('details', { open, ontoggle: () => { if (details.open && report.unread) call('support.markSeen', report.reference); } },
    h('summary', {}, `${report.reference} — ${report.title || ''}`, report.unread ? ' •' : ''),
    replies, text, send, status);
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
    status.textContent = 'Running…';
    const reply = await call('diag.run');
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
  const reveal = h('button', { onclick: async () => {
    const reply = await call('log.reveal');
    if (!reply.ok) status.textContent = 'Not available on this terminal.';
  } }, 'Show in folder');
  mount(content, h('section', { class: 'card' }, h('h2', {}, 'Errors in the log'),
    h('div', { class: 'row' }, prev, info, next, clear, reveal), status, list));
  load();
}

export async function renderAbout(content) {
  const info = await call('app.info');
  const status = h('p', { id: 'update-status', class: 'muted' });
  const check = h('button', { id: 'check-updates' }, 'Check for updates');
  check.onclick = async () => {
    const reply = await call('app.checkForUpdates');
    status.textContent = reply.ok ? 'Checking for updates…' : reply.error;
  };
  mount(content, h('section', { class: 'card' }, h('h2', {}, 'About'),
    h('p', { id: 'about-version' }, `Version ${info.version}`),
    h('p', { class: 'muted' }, `${info.platform} ${info.arch} · ${info.osVersion}`), check, status));
}
