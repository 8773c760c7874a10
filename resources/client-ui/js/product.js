// The product window: sign-in, machine list with power and connect, connect progress, banners,
// and the tabs for preferences, support, diagnostics, the log viewer and about. A kiosk client
// view shows the kiosk pages instead. Texts come from the replies; logic branches on codes.

import { call, on, log } from './bridge.js';
import { h, mount, $ } from './dom.js';
import { renderKiosk, renderTerminalSetup, stopPairingChecks } from './kiosk.js';
import { renderPreferences, renderSupport, renderDiagnostics, renderLogs, renderAbout, showReport } from './tabs.js';
import { Wait } from './wait.js';

// `drafts`: what the signed-in person typed and has not sent (the bug report, each report's reply),
// and the bug report's send in flight (its wait, and the drawn form that hears how it went).
// `live`: the machine whose session is open (its stream window up or reconnecting), or null.
const state = { auth: null, machines: [], tab: 'machines', connecting: null, live: null, view: null, drafts: newDrafts() };

function newDrafts() {
  return { bug: { title: '', description: '', wait: null, finish: null }, replies: new Map() };
}
let magicLink = null; // the running magic-link polling loop

// The magic-link wait: one poll request at a time, stopped by sign-in, an end state or cancel.
class MagicLinkPoll {
  constructor(token, onDone, intervalMs = 1500) {
    this.token = token;
    this.onDone = onDone;
    this.intervalMs = intervalMs;
    this.stopped = false;
    this.timer = null;
  }
  start() {
    this.schedule();
  }
  schedule() {
    if (!this.stopped) this.timer = setTimeout(() => this.tick(), this.intervalMs);
  }
  async tick() {
    if (this.stopped) return;
    let reply;
    try {
      reply = await call('auth.pollMagicLink', this.token);
    } catch (e) {
      reply = { status: 'error', error: String(e.message || e) };
    }
    if (this.stopped) return;
    // A check that went unanswered is no end: the link is in the mail and still works.
    if (reply.status === 'pending') {
      if (this.onNotice) this.onNotice(reply.notice || '');
      return this.schedule();
    }
    this.stop();
    this.onDone(reply);
  }
  stop() {
    this.stopped = true;
    clearTimeout(this.timer);
  }
}

function stopMagicLink() {
  if (magicLink) magicLink.stop();
  magicLink = null;
}

// The banners take a place of their own in the page's flow, so that however many stack up they
// push what follows down rather than lie over it: below the header and its tabs where the home
// shows them (which stay where the hand expects them), above the page elsewhere.
const bannerStack = document.getElementById('banners');
function placeBanners() {
  const root = $('#root');
  const nav = root.querySelector(':scope > nav');
  if (nav) nav.after(bannerStack);
  else if (bannerStack.parentNode !== document.body || bannerStack.nextElementSibling !== root) root.before(bannerStack);
}

// Each banner says what it reports and is told in the log (shown and cleared), so what a person
// saw can be read back from the log beside what the program did.
function banner(id, kind, title, message, actions = []) {
  const existing = document.getElementById(id);
  if (existing) existing.remove();
  const el = h('div', { id, class: `banner ${kind}`, role: 'status' },
    h('strong', {}, title), message ? h('span', {}, ' ', message) : null, ...actions,
    h('button', { class: 'link', onclick: () => { el.remove(); log('info', `banner ${id} dismissed`); reportListDrawn(); } }, 'Dismiss'));
  bannerStack.append(el);
  log('info', `banner ${id} shown: ${title}${message ? ` ${message}` : ''}`);
  // Old news gives way: the stack never grows past three.
  while (bannerStack.children.length > 3) bannerStack.firstElementChild.remove();
  reportListDrawn(); // the banners move the list
}

// A banner goes when what it reports is over; told once, when one was showing.
function dismissBanner(id) {
  const el = [...bannerStack.children].find((b) => b.id === id);
  if (el) {
    el.remove();
    log('info', `banner ${id} cleared`);
  }
  reportListDrawn();
}

// The machine list as it shows, once laid out and painted: which list answer it draws, each
// machine's state and the centre of its connect button (page pixels), and whether a list request
// is still out. Told in the log when it differs from the last told (a banner that moves the list
// says so, a second paint of the same says nothing), so a click can be made on the list the person
// sees, and a miss explained.
let listDrawn = '';
function reportListDrawn() {
  requestAnimationFrame(() => requestAnimationFrame(() => {
    const list = $('#machines');
    if (!list || state.connecting) {
      listDrawn = '';
      return;
    }
    const cards = [...list.querySelectorAll('article.machine')];
    const parts = cards.slice(0, 8).map((card) => {
      // The open session's card offers its stream in place of a connect.
      const button = card.querySelector('button.connect:not(:disabled), button.show-stream');
      const r = button && button.getBoundingClientRect();
      const what = button && button.classList.contains('show-stream') ? 'show' : 'connect';
      const at = r ? ` ${what} at ${Math.round(r.left + r.width / 2)},${Math.round(r.top + r.height / 2)}` : '';
      return `${card.dataset.uuid} ${card.className.replace(/^machine /, '')}${at}`;
    });
    const told = `answer ${state.listAnswers || 0}, ${cards.length} machine(s)${state.listWait ? ', asking' : ''}: ${parts.join('; ')}`;
    if (told === listDrawn) return;
    listDrawn = told;
    log('info', `machine list drawn: ${told}`);
  }));
}

// A plain address check: something, "@", a domain with a dot. The service has the last word.
export function looksLikeEmail(text) {
  return /^[^\s@]+@[^\s@]+\.[^\s@.]+$/.test(text);
}

function errorText(reply, fallback) {
  return (reply && (reply.error || reply.message)) || fallback;
}

function renderSignIn(message) {
  const branding = state.auth && state.auth.branding;
  const email = h('input', { id: 'email', type: 'email', placeholder: 'you@company.com', autocomplete: 'email' });
  const status = h('p', { id: 'signin-status', class: message ? 'error' : 'muted' }, message || '');
  const idp = h('button', { id: 'signin-idp', class: 'primary' }, 'Sign in with your work account');
  idp.onclick = async () => {
    idp.disabled = true;
    status.className = 'muted';
    // The sign-in window is the person's own to finish or close; closing it ends this wait.
    const wait = new Wait('idp-wait', 'Waiting for you to finish in the sign-in window…');
    mount(status, wait.el);
    const reply = await call('auth.signInMicrosoft');
    wait.stop();
    mount(status);
    idp.disabled = false;
    if (!reply.ok) {
      status.className = 'error';
      status.textContent = reply.code === 'pending_approval'
        ? `${reply.error} Your organisation's administrator must approve access first.` : reply.error;
    }
  };
  const send = h('button', { id: 'send-link' }, 'Email me a sign-in link');
  const waitSlot = h('div', { id: 'signin-wait' });
  const notice = h('p', { id: 'signin-notice', class: 'notice', hidden: true });
  let wait = null;
  const endWait = () => {
    if (wait) wait.stop();
    wait = null;
    mount(waitSlot);
    notice.hidden = true;
    send.disabled = false;
  };
  const fail = (text) => {
    status.className = 'error';
    status.textContent = text;
  };
  send.onclick = async () => {
    stopMagicLink();
    endWait();
    const address = email.value.trim();
    if (!address) return fail('Enter your email address.');
    if (!looksLikeEmail(address)) return fail('That is not a full email address. Enter it like name@company.com.');
    send.disabled = true;
    status.className = 'muted';
    status.textContent = '';
    wait = new Wait('signin-progress', 'Sending your sign-in link…', () => {
      stopMagicLink();
      endWait();
      status.className = 'muted';
      status.textContent = 'Sign-in cancelled. You can send a new link at any time.';
    });
    mount(waitSlot, wait.el);
    const reply = await call('auth.requestMagicLink', address);
    if (!wait) return; // cancelled meanwhile
    if (!reply.ok) {
      endWait();
      return fail(reply.error);
    }
    wait.setStage(`We emailed a sign-in link to ${address}. Open it and this page signs you in. Waiting…`, 0);
    magicLink = new MagicLinkPoll(reply.requestToken, (result) => {
      magicLink = null;
      endWait();
      if (result.status === 'authenticated') return; // "authState" redraws the page
      fail(result.status === 'denied' ? 'That sign-in was declined. Send a new link to try again.'
        : result.status === 'expired' ? 'The sign-in link expired. Send a new one.'
        : errorText(result, 'Sign-in failed. Send a new link to try again.'));
    });
    magicLink.onNotice = (text) => {
      notice.textContent = text;
      notice.hidden = !text;
    };
    magicLink.start();
  };
  // Enter in the address field sends the link, as the button does.
  email.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !send.disabled) {
      event.preventDefault();
      send.click();
    }
  });
  // An organisation's branding: its name, its line and its first photo over the card.
  const photo = branding && (branding.photos || [])[0];
  mount($('#root'), h('section', { id: 'signin', class: 'card narrow' },
    photo ? h('img', { class: 'branding-photo', src: photo.url, alt: photo.credit || '' }) : null,
    h('h1', {}, branding && branding.displayName ? branding.displayName : 'Sign in to Quorvane'),
    branding && branding.signInSubtitle ? h('p', { class: 'muted' }, branding.signInSubtitle) : null,
    idp, h('div', { class: 'divider' }, 'or'), email, h('div', { class: 'row' }, send), waitSlot, notice, status));
  placeBanners();
}

// The machine whose session is open: no second connect (it could only be refused), but its
// stream brought forward, and neither power button while the session runs on it.
function liveCard(m) {
  const reconnecting = state.live.reconnecting;
  return h('article', { class: 'machine state-connected', 'data-uuid': m.uuid },
    h('h3', {}, m.name),
    h('p', { class: 'label' }, reconnecting ? 'Reconnecting…' : 'Connected'),
    h('p', { class: 'muted' }, 'Your session with this machine is open in its own window.'),
    h('div', { class: 'row' },
      h('button', { class: 'primary show-stream', onclick: () => call('session.show') }, 'Show the stream'),
      h('button', { class: 'disconnect', onclick: () => call('session.disconnect') }, 'Disconnect')),
    h('p', { class: 'result' }));
}

function machineCard(m) {
  if (state.live && state.live.uuid === m.uuid) return liveCard(m);
  const actions = [];
  // A powered-off machine connects too: the connect flow powers it on first. While another
  // machine's session is open a connect waits for its end: one session at a time.
  const busy = state.live ? `Disconnect from ${state.live.name || 'the open session'} first.` : null;
  if (m.connectable || m.state === 'offline')
    actions.push(h('button', { class: 'primary connect', onclick: () => connect(m), disabled: !!busy, title: busy },
      m.primaryAction || 'Connect'));
  if (m.state === 'offline') actions.push(h('button', { class: 'start', onclick: (e) => power(m, 'start', e.target) }, 'Start'));
  if (m.state === 'ready' || m.state === 'in-use-by-you')
    actions.push(h('button', { class: 'restart', onclick: (e) => power(m, 'restart', e.target) }, 'Restart'));
  const specs = m.specs ? Object.values(m.specs).join(' · ') : '';
  return h('article', { class: `machine state-${m.state}`, 'data-uuid': m.uuid },
    h('h3', {}, m.name),
    h('p', { class: 'label' }, m.label), m.detail ? h('p', { class: 'muted' }, m.detail) : null,
    busy ? h('p', { class: 'muted' }, busy) : null,
    m.maintenanceReason ? h('p', { class: 'muted' }, m.maintenanceReason) : null,
    specs ? h('p', { class: 'specs' }, specs) : null,
    m.fromCache ? h('p', { class: 'muted' }, 'Saved copy') : null,
    h('div', { class: 'row' }, actions), h('p', { class: 'result' }));
}

async function power(machine, action, button) {
  button.disabled = true;
  const slot = () => document.querySelector(`[data-uuid="${CSS.escape(machine.uuid)}"] .result`);
  const wait = new Wait(null, action === 'start' ? 'Asking Quorvane to start it…' : 'Asking Quorvane to restart it…');
  if (slot()) mount(slot(), wait.el);
  const reply = await call('machines.power', machine.uuid, action);
  wait.stop();
  button.disabled = false;
  const card = slot();
  if (card) {
    card.textContent = reply.ok ? reply.message : reply.error;
    card.className = reply.ok ? 'result ok' : 'result error';
  }
}

function renderMachines(list) {
  const body = h('div', { id: 'machines' });
  const refresh = h('button', { id: 'refresh-machines', class: 'link', onclick: () => loadMachines(true) }, 'Refresh');
  if (state.listWait) refresh.disabled = true;
  body.append(h('div', { class: 'row' }, refresh, state.listWait ? state.listWait.el : null));
  if (list && list.notice) body.append(h('p', { class: 'notice' }, list.notice));
  if (!state.machines.length) body.append(h('p', { class: 'muted' }, 'No machines are assigned to you yet.'));
  for (const m of state.machines) body.append(machineCard(m));
  return body;
}

// `shown`: the person asked (Refresh): the list shows the wait, its time and a Cancel. A
// cancelled wait drops its answer; the refresh loop brings the list later anyway.
async function loadMachines(shown = false) {
  const ask = (state.listAsk || 0) + 1;
  state.listAsk = ask;
  if (shown) {
    if (state.listWait) state.listWait.stop();
    state.listWait = new Wait('list-wait', 'Asking Quorvane for your machines…', () => {
      state.listAsk = ask + 1;
      state.listWait = null;
      if (state.tab === 'machines' && state.auth && state.auth.authenticated) renderHome();
    });
    if (state.tab === 'machines' && state.auth && state.auth.authenticated) renderHome();
  }
  const reply = await call('machines.list');
  if (state.listAsk !== ask) return;
  const wait = state.listWait;
  state.listWait = null;
  if (wait) wait.stop();
  if (!reply.ok) {
    if (reply.code !== 'token_expired' && reply.code !== 'token_invalid' && state.auth && state.auth.authenticated) {
      banner('list-error', 'error', 'Couldn\'t load your machines.', reply.error);
      if (wait && state.tab === 'machines') renderHome();
    }
    return;
  }
  dismissBanner('list-error');
  applyMachines(reply);
}

function applyMachines(payload) {
  state.listAnswers = (state.listAnswers || 0) + 1;
  state.machines = payload.machines || [];
  state.lastList = payload;
  if (state.tab === 'machines' && state.auth && state.auth.authenticated) renderHome();
}

async function connect(machine) {
  // A new connect: what the last attempt or session reported is over.
  dismissBanner('connect-error');
  dismissBanner('session-ended');
  const wait = new Wait('connect-stage', 'Connecting…', () => call('session.disconnect'));
  state.connecting = { uuid: machine.uuid, name: machine.name, wait };
  renderConnect();
  const reply = await call('session.connect', machine.uuid);
  wait.stop();
  const attempt = state.connecting;
  state.connecting = null;
  if (reply.ok || reply.cancelled) return renderHome();
  renderHome();
  connectFailed(attempt || machine, reply);
}

// A failed connect as its error surface words it: title, message, the reference to quote and
// the retry the surface offers (its own label: "Try again", "Sign in", "Power on and connect").
// `asked`: the text the connect was asked for with when it did not come from the list.
function connectFailed(machine, reply, asked = null) {
  const err = reply.surface || (typeof reply.error === 'object' && reply.error) || {};
  // A text that asks the person to quote a reference shows it, with a way to copy it.
  const traceId = err.traceId || reply.traceId || '';
  const reference = traceId && (err.showTraceId || err.showSupportContact) ? traceId : '';
  log('error', `connect to ${machine.uuid || ''} failed: ${reply.code || err.code || 'unknown'}${reference ? ` reference ${reference}` : ''}`);
  const title = err.title || 'Couldn\'t connect';
  let message = reply.message || err.message || 'The connection failed. Try again.';
  if (asked !== null) message = `${message} (You asked for “${asked}” when starting Quorvane.)`;
  const actions = [];
  if (err.showRetry && err.retryLabel) {
    actions.push(h('button', { class: 'retry', onclick: () => {
      dismissBanner('connect-error');
      // A sign-in that expired is mended by signing in again, not by the same connect.
      if (err.triggersReauth) return signOut();
      const listed = state.machines.find((m) => m.uuid === machine.uuid);
      connect(listed || machine);
    } }, err.retryLabel));
  }
  if (reference) actions.push(h('span', { class: 'reference' }, ' Reference: ', h('code', { id: 'connect-reference' }, reference)),
    h('button', { class: 'link', onclick: () => navigator.clipboard && navigator.clipboard.writeText(err.copyText || reference).catch(() => {}) }, 'Copy'));
  banner('connect-error', 'error', title, message, actions);
  // Where the retry is drawn, once laid out, so that a click can be made where the person sees it.
  requestAnimationFrame(() => requestAnimationFrame(() => {
    const retry = document.querySelector('#connect-error .retry');
    if (!retry) return;
    const r = retry.getBoundingClientRect();
    log('info', `banner connect-error offers "${retry.textContent}" at ${Math.round(r.left + r.width / 2)},${Math.round(r.top + r.height / 2)}`);
  }));
}

function renderConnect() {
  const c = state.connecting;
  mount($('#root'), h('section', { id: 'connect', class: 'card narrow' },
    h('h2', {}, c.name || c.uuid), c.wait.el,
    c.detail ? h('p', { id: 'connect-detail', class: 'muted' }, c.detail) : null));
  placeBanners();
}

const tabs = [
  ['machines', 'Machines'], ['preferences', 'Preferences'], ['support', 'Support'],
  ['diagnostics', 'Diagnostics'], ['logs', 'Logs'], ['about', 'About'],
];

// The kiosk helper is installed but this is no kiosk session: its pairing and maintenance.
function helperTab() {
  return state.view && state.view.kiosk && state.view.kiosk.available ? [['terminal', 'Terminal']] : [];
}

function renderHome() {
  stopPairingChecks(); // a code's checks run only while its tab shows
  if (state.connecting) return renderConnect();
  const user = state.auth.user || {};
  const nav = h('nav', {}, tabs.concat(helperTab()).map(([id, label]) => h('button', {
    class: id === state.tab ? 'tab active' : 'tab', 'data-tab': id,
    onclick: () => { state.tab = id; renderHome(); } }, label)));
  const content = h('div', { id: 'content' });
  const header = h('header', {}, h('span', { class: 'user' }, user.name || user.email || ''),
    h('button', { id: 'signout', class: 'link', onclick: signOut }, 'Sign out'),
    h('button', { class: 'link', onclick: () => call('window.minimize') }, 'Minimise'),
    h('button', { id: 'quit', class: 'link', onclick: quit }, 'Quit'));
  mount($('#root'), header, nav, content);
  placeBanners();
  switch (state.tab) {
    case 'machines': mount(content, renderMachines(state.lastList)); reportListDrawn(); break;
    case 'preferences': renderPreferences(content); break;
    case 'support': renderSupport(content, state); break;
    case 'diagnostics': renderDiagnostics(content); break;
    case 'logs': renderLogs(content); break;
    case 'about': renderAbout(content); break;
    case 'terminal': renderTerminalSetup(content, state.view, refreshTerminalTab); break;
  }
}

// The helper's state after a pairing: the tab shows the enrolled terminal, not a second pairing.
async function refreshTerminalTab() {
  const view = await call('view.current');
  if (!view || !view.kiosk) return;
  state.view = view;
  if (state.tab === 'terminal' && !state.connecting && state.auth && state.auth.authenticated) renderHome();
}

// The list drawn again where it shows, for a session that opened or closed.
function redrawList() {
  if (state.tab === 'machines' && !state.connecting && state.auth && state.auth.authenticated &&
      drawnTabs() === homeTabs()) renderHome();
}

async function quit() {
  const reply = await call('window.close');
  if (reply && reply.ok === false) banner('quit', 'info', 'This terminal cannot be closed.', '');
}

async function signOut() {
  stopMagicLink();
  await call('auth.signOut');
}

// Who the pages are drawn for (as the header names them); null when no one is signed in.
function signedInAs(auth) {
  if (!auth || !auth.authenticated) return null;
  const user = auth.user || {};
  return [user.id, user.email, user.name, (auth.tenant || {}).id].map((v) => v || '').join('\n');
}

// The header's tabs as drawn now ('' where the home is not drawn: sign-in, connect, a kiosk page).
function drawnTabs() {
  return [...document.querySelectorAll('#root > nav [data-tab]')].map((b) => b.dataset.tab).join(' ');
}

function homeTabs() {
  return tabs.concat(helperTab()).map(([id]) => id).join(' ');
}

// The same person told again (a session checked, the client view looked at again) keeps the
// page as drawn: a redraw would drop a half-typed report or reply and the keyboard's place.
function applyAuth(auth) {
  const person = signedInAs(auth);
  const same = person !== null && person === signedInAs(state.auth);
  if (!same) state.drafts = newDrafts();
  state.auth = auth;
  if (same && !state.connecting && drawnTabs() === homeTabs()) return loadMachines();
  if (!auth.authenticated) {
    // Nothing the banners of a signed-in person report is theirs to read on the sign-in page.
    for (const id of ['connect-error', 'session-ended', 'list-error']) dismissBanner(id);
    state.live = null;
    state.machines = [];
    state.lastList = null;
    state.tab = 'machines';
    if (state.listWait) state.listWait.stop();
    state.listWait = null;
    // Signed out by the service rather than by the person: the page says why.
    return renderSignIn(auth.reason);
  }
  stopMagicLink();
  renderHome();
  loadMachines();
}

async function applyView(view) {
  state.view = view;
  // The tenant's compact view: the same pages, denser, the machines one to a row.
  document.body.classList.toggle('compact', !!view && view.view === 'compact');
  if (view && view.view === 'kiosk') {
    renderKiosk($('#root'), view);
    placeBanners();
    return true;
  }
  return false;
}

export async function startProduct() {
  on('authState', (auth) => { if (!(state.view && state.view.view === 'kiosk')) applyAuth(auth); });
  on('machines', applyMachines);
  on('connectStage', (s) => {
    if (!state.connecting) return;
    state.connecting.wait.setStage(s.label, s.elapsedMs);
    const detailChanged = state.connecting.detail !== s.detail;
    state.connecting.detail = s.detail;
    if (detailChanged) renderConnect();
  });
  // A session came up (or back after reconnecting): what the banners said of the last attempt
  // or session is over, and its card shows it open.
  on('sessionLive', (s) => {
    const listed = state.machines.find((m) => m.uuid === s.machineUuid);
    state.live = { uuid: s.machineUuid, name: listed ? listed.name : '', reconnecting: !!s.reconnecting };
    dismissBanner('connect-error');
    dismissBanner('session-ended');
    // The list was last asked for before the connect, which may have powered the machine on: a
    // fresh one now, so that the list drawn at the session's end shows the machine as it is.
    if (!s.reconnecting && state.auth && state.auth.authenticated) loadMachines();
    redrawList();
  });
  on('sessionEnded', (e) => {
    state.live = null;
    const texts = {
      user_disconnected: 'You disconnected.',
      reconnect_cancelled: 'You stopped reconnecting, so the session was closed.',
      transport_closed: 'The connection to your machine was lost.',
      signed_out: 'The sign-in ended, so the session was closed.',
      kiosk_ended: 'The kiosk session ended, so the session was closed.',
      taken_over: 'Another device took over this session.',
      join_refused: "The device using this machine didn't let this one join.",
      join_busy: 'This machine is busy with another device, so this one could not join.',
      ended_by_host: 'Your machine ended the session.',
    };
    // A code is the program's own word, never shown: one not listed gets a plain sentence.
    banner('session-ended', 'info', 'Session ended', texts[e.code] || 'The session ended.');
    if (state.auth && state.auth.authenticated) loadMachines();
    redrawList();
  });
  // A connect asked for when the program was started (not from this page) that failed: told
  // here, as the page's own connects are, with the name it was asked for.
  on('launchConnectFailed', (e) => {
    const listed = state.machines.find((m) => m.uuid === e.machine);
    connectFailed(listed || { uuid: e.machine, name: e.machine }, e.reply || {}, e.machine);
  });
  on('networkHealth', (n) => {
    if (n.state === 'good') return dismissBanner('network');
    banner('network', n.state === 'service' ? 'error' : 'warning', n.title, n.message);
  });
  on('clientView', (view) => { applyView(view).then((kiosk) => { if (!kiosk) call('auth.getSession').then(applyAuth); }); });
  on('openReports', (p) => {
    const shown = state.tab === 'support' && drawnTabs() === homeTabs();
    state.tab = 'support';
    state.openReport = p.reference;
    if (shown && showReport(p.reference)) return;
    if (state.auth && state.auth.authenticated) renderHome();
  });
  try {
    const view = await call('view.current');
    if (await applyView(view)) return;
  } catch (e) {
    // No client view: the standard pages.
  }
  const session = await call('session.state').catch(() => ({}));
  if (session && session.machineUuid) state.live = { uuid: session.machineUuid, name: '', reconnecting: !session.connected };
  const health = await call('session.networkHealth').catch(() => ({ state: 'good' }));
  if (health.state !== 'good') banner('network', 'warning', health.title, health.message);
  applyAuth(await call('auth.getSession'));
}
