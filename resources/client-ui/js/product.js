// The product window: sign-in, machine list with power and connect, connect progress, banners,
// and the tabs for preferences, support, diagnostics, the log viewer and about. A kiosk client
// view shows the kiosk pages instead. Texts come from the replies; logic branches on codes.

import { call, on, log } from './bridge.js';
import { h, mount, $ } from './dom.js';
import { renderKiosk, renderTerminalSetup, stopPairingChecks } from './kiosk.js';
import { renderPreferences, renderSupport, renderDiagnostics, renderLogs, renderAbout } from './tabs.js';

const state = { auth: null, machines: [], tab: 'machines', connecting: null, view: null };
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
    if (reply.status === 'pending') return this.schedule();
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

function banner(id, kind, title, message, actions = []) {
  const existing = document.getElementById(id);
  if (existing) existing.remove();
  const el = h('div', { id, class: `banner ${kind}`, role: 'status' },
    h('strong', {}, title), message ? h('span', {}, ' ', message) : null, ...actions,
    h('button', { class: 'link', onclick: () => el.remove() }, 'Dismiss'));
  $('#banners').append(el);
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
    status.textContent = 'Waiting for the sign-in window…';
    const reply = await call('auth.signInMicrosoft');
    idp.disabled = false;
    if (!reply.ok) {
      status.className = 'error';
      status.textContent = reply.code === 'pending_approval'
        ? `${reply.error} Your organisation's administrator must approve access first.` : reply.error;
    }
  };
  const send = h('button', { id: 'send-link' }, 'Email me a sign-in link');
  const cancel = h('button', { id: 'cancel-link', class: 'link', hidden: true }, 'Cancel');
  cancel.onclick = () => {
    stopMagicLink();
    cancel.hidden = true;
    send.disabled = false;
    status.className = 'muted';
    status.textContent = 'Sign-in cancelled.';
  };
  send.onclick = async () => {
    stopMagicLink();
    send.disabled = true;
    const reply = await call('auth.requestMagicLink', email.value.trim());
    if (!reply.ok) {
      send.disabled = false;
      status.className = 'error';
      status.textContent = reply.error;
      return;
    }
    status.className = 'muted';
    status.textContent = 'Check your inbox and open the link we sent. This page waits for you.';
    cancel.hidden = false;
    magicLink = new MagicLinkPoll(reply.requestToken, (result) => {
      magicLink = null;
      cancel.hidden = true;
      send.disabled = false;
      if (result.status === 'authenticated') return; // "authState" redraws the page
      status.className = 'error';
      status.textContent = result.status === 'denied' ? 'That sign-in was declined.'
        : result.status === 'expired' ? 'The sign-in link expired. Send a new one.'
        : errorText(result, 'Sign-in failed.');
    });
    magicLink.start();
  };
  // An organisation's branding: its name, its line and its first photo over the card.
  const photo = branding && (branding.photos || [])[0];
  mount($('#root'), h('section', { id: 'signin', class: 'card narrow' },
    photo ? h('img', { class: 'branding-photo', src: photo.url, alt: photo.credit || '' }) : null,
    h('h1', {}, branding && branding.displayName ? branding.displayName : 'Sign in to Quorvane'),
    branding && branding.signInSubtitle ? h('p', { class: 'muted' }, branding.signInSubtitle) : null,
    idp, h('div', { class: 'divider' }, 'or'), email, h('div', { class: 'row' }, send, cancel), status));
}

function machineCard(m) {
  const actions = [];
  // A powered-off machine connects too: the connect flow powers it on first.
  if (m.connectable || m.state === 'offline')
    actions.push(h('button', { class: 'primary connect', onclick: () => connect(m) },
      m.primaryAction || 'Connect'));
  if (m.state === 'offline') actions.push(h('button', { class: 'start', onclick: (e) => power(m, 'start', e.target) }, 'Start'));
  if (m.state === 'ready' || m.state === 'in-use-by-you')
    actions.push(h('button', { class: 'restart', onclick: (e) => power(m, 'restart', e.target) }, 'Restart'));
  const specs = m.specs ? Object.values(m.specs).join(' · ') : '';
  return h('article', { class: `machine state-${m.state}`, 'data-uuid': m.uuid },
    h('h3', {}, m.name),
    h('p', { class: 'label' }, m.label), m.detail ? h('p', { class: 'muted' }, m.detail) : null,
    m.maintenanceReason ? h('p', { class: 'muted' }, m.maintenanceReason) : null,
    specs ? h('p', { class: 'specs' }, specs) : null,
    m.fromCache ? h('p', { class: 'muted' }, 'Saved copy') : null,
    h('div', { class: 'row' }, actions), h('p', { class: 'result' }));
}

async function power(machine, action, button) {
  button.disabled = true;
  const reply = await call('machines.power', machine.uuid, action);
  button.disabled = false;
  const card = document.querySelector(`[data-uuid="${CSS.escape(machine.uuid)}"] .result`);
  if (card) {
    card.textContent = reply.ok ? reply.message : reply.error;
    card.className = reply.ok ? 'result ok' : 'result error';
  }
}

function renderMachines(list) {
  const body = h('div', { id: 'machines' });
  body.append(h('div', { class: 'row' },
    h('button', { id: 'refresh-machines', class: 'link', onclick: () => loadMachines() }, 'Refresh')));
  if (list && list.notice) body.append(h('p', { class: 'notice' }, list.notice));
  if (!state.machines.length) body.append(h('p', { class: 'muted' }, 'No machines are assigned to you yet.'));
  for (const m of state.machines) body.append(machineCard(m));
  return body;
}

async function loadMachines() {
  const reply = await call('machines.list');
  if (!reply.ok) {
    if (reply.code !== 'token_expired' && reply.code !== 'token_invalid' && state.auth && state.auth.authenticated)
      banner('list-error', 'error', 'Could not load your machines.', reply.error);
    return;
  }
  applyMachines(reply);
}

function applyMachines(payload) {
  state.machines = payload.machines || [];
  state.lastList = payload;
  if (state.tab === 'machines' && state.auth && state.auth.authenticated) renderHome();
}

async function connect(machine) {
  state.connecting = { uuid: machine.uuid, name: machine.name, label: 'Connecting…' };
  renderConnect();
  const reply = await call('session.connect', machine.uuid);
  const attempt = state.connecting;
  state.connecting = null;
  if (reply.ok || reply.cancelled) return renderHome();
  renderHome();
  const err = reply.error || {};
  banner('connect-error', 'error', 'Couldn\'t connect', reply.message || err.message || err.title || 'The connection failed.');
  log('error', `connect to ${attempt ? attempt.uuid : ''} failed: ${reply.code || err.code || 'unknown'}`);
}

function renderConnect() {
  const c = state.connecting;
  mount($('#root'), h('section', { id: 'connect', class: 'card narrow' },
    h('h2', {}, c.name || c.uuid), h('p', { id: 'connect-stage' }, c.label),
    c.detail ? h('p', { class: 'muted' }, c.detail) : null,
    h('button', { id: 'connect-cancel', onclick: () => call('session.disconnect') }, 'Cancel')));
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
  switch (state.tab) {
    case 'machines': mount(content, renderMachines(state.lastList)); break;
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

async function quit() {
  const reply = await call('window.close');
  if (reply && reply.ok === false) banner('quit', 'info', 'This terminal cannot be closed.', '');
}

async function signOut() {
  stopMagicLink();
  await call('auth.signOut');
}

function applyAuth(auth) {
  state.auth = auth;
  if (!auth.authenticated) {
    state.machines = [];
    state.lastList = null;
    state.tab = 'machines';
    return renderSignIn();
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
    return true;
  }
  return false;
}

export async function startProduct() {
  on('authState', (auth) => { if (!(state.view && state.view.view === 'kiosk')) applyAuth(auth); });
  on('machines', applyMachines);
  on('connectStage', (s) => {
    if (!state.connecting) return;
    state.connecting.label = s.label;
    state.connecting.detail = s.detail;
    renderConnect();
  });
  on('sessionEnded', (e) => {
    const texts = { user_disconnected: 'You disconnected.', transport_closed: 'The connection to your machine was lost.' };
    banner('session-ended', 'info', 'Session ended', texts[e.code] || `The session ended (${e.code}).`);
    if (state.auth && state.auth.authenticated) loadMachines();
  });
  on('networkHealth', (n) => {
    if (n.state === 'good') { const b = document.getElementById('network'); if (b) b.remove(); return; }
    banner('network', 'warning', n.title, n.message);
  });
  on('clientView', (view) => { applyView(view).then((kiosk) => { if (!kiosk) call('auth.getSession').then(applyAuth); }); });
  on('openReports', (p) => { state.tab = 'support'; state.openReport = p.reference; if (state.auth && state.auth.authenticated) renderHome(); });
  try {
    const view = await call('view.current');
    if (await applyView(view)) return;
  } catch (e) {
    // No client view: the standard pages.
  }
  const health = await call('session.networkHealth').catch(() => ({ state: 'good' }));
  if (health.state !== 'good') banner('network', 'warning', health.title, health.message);
  applyAuth(await call('auth.getSession'));
}
