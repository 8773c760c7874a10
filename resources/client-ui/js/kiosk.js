// Kiosk client view: pairing a terminal with the organisation, the maintenance unlock and the
// terminal report.

import { call, post } from './bridge.js';
import { h, mount } from './dom.js';

let pairingTimer = null;

export function stopPairingChecks() {
  clearTimeout(pairingTimer);
  pairingTimer = null;
}

export function renderKiosk(root, view) {
  stopPairingChecks();
  const kiosk = view.kiosk || {};
  if (!kiosk.provisioned) return renderPairing(root);
  renderTerminal(root);
}

// The product window's Terminal tab, on a computer with the kiosk helper that is not (yet) a
// kiosk terminal: an administrator pairs it with the organisation's portal here, or, once it is
// enrolled, enters maintenance with the organisation's exit password. `paired` runs once the
// portal has claimed the code, for the tab to be drawn again from the helper's new state.
export function renderTerminalSetup(content, view, paired) {
  stopPairingChecks();
  const kiosk = (view && view.kiosk) || {};
  if (!kiosk.enrolled) return renderPairing(content, paired);
  const state = kiosk.provisioned ? 'This computer is a kiosk terminal of your organisation.'
    : 'This computer is paired; the kiosk account is being set up.';
  mount(content, h('section', { id: 'kiosk-enrolled', class: 'card narrow' },
    h('h1', {}, 'Kiosk terminal'), h('p', { id: 'kiosk-state', class: 'muted' }, state),
    kiosk.error ? h('p', { class: 'error' }, kiosk.error) : null, maintenanceForm(true)));
}

// Refusals a person can act on, said plainly; other words are shown as they come.
const pairingProblems = {
  lightdm_missing: 'This computer needs the LightDM display manager to become a kiosk terminal, ' +
    'and it is not installed (Debian package lightdm).',
  lightdm_not_display_manager: 'A kiosk terminal logs in through LightDM, but another display ' +
    'manager starts this computer\'s desktop. Make LightDM the display manager ' +
    '(dpkg-reconfigure lightdm) and try again.',
};

function renderPairing(root, paired) {
  const code = h('p', { id: 'pairing-code', class: 'code' }, '');
  const status = h('p', { id: 'pairing-status', class: 'muted' }, 'Pair this terminal in your organisation\'s portal.');
  const begin = h('button', { id: 'pairing-begin', class: 'primary' }, 'Show pairing code');
  begin.onclick = async () => {
    stopPairingChecks();
    const reply = await call('view.beginPairing');
    if (!reply.ok) {
      return (status.textContent = pairingProblems[reply.error] || `Pairing failed (${reply.error}).`);
    }
    code.textContent = reply.code;
    status.textContent = `Enter this code in the portal. It expires in ${Math.round(reply.expiresInSeconds / 60)} minutes.`;
    const check = async () => {
      const result = await call('view.checkPairing', reply.code);
      if (result.error) status.textContent = `Pairing problem (${result.error}).`;
      if (result.paired) {
        status.textContent = result.restarting
          ? `Paired. Restarting in ${result.restartInSeconds} seconds…` : 'Paired.';
        if (paired) paired();
        return;
      }
      pairingTimer = setTimeout(check, 3000);
    };
    pairingTimer = setTimeout(check, 3000);
  };
  mount(root, h('section', { id: 'kiosk-pairing', class: 'card narrow' },
    h('h1', {}, 'Set up this terminal'), begin, code, status, maintenanceForm()));
}

function maintenanceForm(open = false) {
  const password = h('input', { type: 'password', id: 'maintenance-password', autocomplete: 'off' });
  const status = h('p', { class: 'muted', id: 'maintenance-status' });
  const go = h('button', { id: 'maintenance-enter' }, 'Maintenance');
  go.onclick = async () => {
    const reply = await call('view.enterMaintenance', password.value);
    password.value = '';
    status.textContent = reply.ok ? 'Maintenance mode is on.' : `Refused (${reply.error || 'denied'}).`;
  };
  return h('details', { class: 'maintenance', open }, h('summary', {}, 'Administrator'), password, go, status);
}

async function renderTerminal(root) {
  const info = h('dl', { id: 'terminal-info' });
  mount(root, h('section', { id: 'kiosk-terminal', class: 'card narrow' },
    h('h1', {}, 'Terminal'), info, h('div', { class: 'row' },
      h('button', { onclick: () => post('power.restart') }, 'Restart'),
      h('button', { onclick: () => post('power.shutdown') }, 'Shut down')), maintenanceForm()));
  const report = await call('view.terminalInfo');
  const rows = [['Name', report.terminalName], ['Host', report.hostname], ['System', report.os], ['Version', report.appVersion]];
  mount(info, rows.filter(([, v]) => v).map(([k, v]) => [h('dt', {}, k), h('dd', {}, v)]));
}
