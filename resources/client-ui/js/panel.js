// The in-stream settings panel (loaded with ?panel=stream-settings): state, statistics about
// once a second, presets, mode, quality, frame rate, host tunables when the host allows them,
// client options, webcam and microphone, hint position, the test page, size and close.

import { call, on } from './bridge.js';
import { h, mount, $ } from './dom.js';

let current = null;
const HELP = 'https://support.quorvane.test/stream-settings';

// The page cannot open windows of its own: the link goes to the desktop's browser through the
// shell, which says when it would not.
async function openHelp(e) {
  e.preventDefault();
  const reply = await call('shell.openExternal', HELP);
  if (!reply || !reply.ok) $('#panel-status').textContent = 'The help page could not be opened.';
}
let large = false;

const options = [
  ['retina', 'Full resolution on high-density screens'], ['adaptiveFrameRate', 'Adaptive frame rate'],
  ['compositorPath', 'Compositor path (next connect)'], ['colour444', '4:4:4 colour'], ['hdr10', 'HDR10'],
  ['invertScroll', 'Invert scrolling'], ['clockSync', 'Clock sync'], ['positionalKeys', 'Positional keys'],
  ['useAllScreens', 'Use all screens'],
];
const tunableLabels = {
  staticRefine: 'Static refinement', datagramVideo: 'Datagram video', cappedCQ: 'Capped CQ',
  qualityAbr: 'Quality ABR', abrTransportRate: 'ABR uses transport rate',
};

function failure(reply) {
  const texts = { not_streaming: 'Not streaming right now.', bad_value: 'That value is not accepted.', unknown_option: 'Unknown setting.' };
  $('#panel-status').textContent = texts[reply.code] || reply.error || 'That did not work.';
}

async function apply(method, ...args) {
  const reply = await call(method, ...args);
  if (reply.ok) {
    $('#panel-status').textContent = '';
    render(reply.state);
  } else failure(reply);
}

function choice(name, values, selected, onchange) {
  return h('select', { name, onchange: (e) => onchange(e.target.value) },
    values.map(([v, label]) => h('option', { value: v, selected: v === selected }, label)));
}

function toggle(id, label, checked, onchange, disabled = false) {
  return h('label', { class: 'toggle' }, h('input', { type: 'checkbox', id, checked, disabled, onchange: (e) => onchange(e.target.checked) }), ' ', label);
}

// Whether the person is typing a number into one of the controls: a fresh state then waits for
// the next tick rather than redrawing under them.
function editing() {
  const el = document.activeElement;
  return !!el && !!el.closest && !!el.closest('#panel-body') && el.type === 'number';
}

function render(s) {
  if (!s) return;
  current = s;
  const body = $('#panel-body');
  if (!body) return;
  const sections = [
    h('p', { id: 'panel-state' }, s.connected ? 'Streaming' : 'Not streaming'),
    h('div', { class: 'row presets' }, ['smooth', 'balanced', 'sharp'].map((p) =>
      h('button', { class: s.preset === p ? 'active' : '', 'data-preset': p, onclick: () => apply('stream.setPreset', p) },
        p[0].toUpperCase() + p.slice(1)))),
    h('label', {}, 'Mode ', choice('mode', [['adaptive', 'Adaptive'], ['quality', 'Quality'], ['responsive', 'Responsive']],
      s.mode, (v) => apply('stream.setMode', v))),
    h('label', {}, 'Quality ', h('input', { type: 'number', min: 0, max: 65535, value: s.quality,
      onchange: (e) => apply('stream.setQuality', Number(e.target.value)) })),
    h('label', {}, 'Frame rate ', choice('fps', [['auto', `Match display (${s.displayHz} Hz)`], ['30', '30'], ['60', '60']],
      s.fpsAuto ? 'auto' : String(s.fps), (v) => apply('stream.setFps', v === 'auto' ? 'auto' : Number(v)))),
  ];
  if (s.tunablesAvailable) {
    sections.push(h('fieldset', { id: 'tunables' }, h('legend', {}, 'Host tunables'),
      Object.keys(s.tunables || {}).map((name) => toggle(`tunable-${name}`, tunableLabels[name] || name, s.tunables[name],
        (v) => apply('stream.setTunable', name, v))),
      Object.keys(s.tunableValues || {}).map((name) => h('label', {}, `${name} `, h('input', { type: 'number', value: s.tunableValues[name],
        onchange: (e) => apply('stream.setTunableValue', name, Number(e.target.value)) })))));
  }
  const webcam = s.webcam || {};
  sections.push(
    h('fieldset', {}, h('legend', {}, 'Client'), options.map(([key, label]) =>
      toggle(`option-${key}`, label, (s.client || {})[key], (v) => apply('stream.setClientOption', key, v),
        key === 'useAllScreens' && (s.screenCount || 0) < 2)),
    Object.entries(s.unavailable || {}).map(([, text]) => h('p', { class: 'muted' }, text)),
    (s.screenCount || 0) < 2 ? h('p', { class: 'muted', id: 'all-screens-note' }, 'Use all screens needs a second screen.') : null),
    h('fieldset', {}, h('legend', {}, 'Camera and microphone'),
      toggle('option-mic', 'Microphone', webcam.mic, (v) => apply('stream.setClientOption', 'mic', v)),
      h('label', {}, 'Camera ', choice('webcamDevice', [['', 'Off'], ...(webcam.devices || []).map((d) => [d.id, d.name])],
        webcam.enabled ? webcam.deviceId || '' : '', (v) => apply('stream.setChoice', 'webcamDevice', v || null))),
      (webcam.devices || []).length ? null : h('p', { class: 'muted', id: 'camera-note' }, 'No camera was found on this computer.'),
      h('label', {}, 'Resolution ', choice('webcamResolution', [['sd480', '480p'], ['hd720', '720p'], ['hd1080', '1080p']],
        webcam.resolution, (v) => apply('stream.setChoice', 'webcamResolution', v))),
      h('label', {}, 'Bitrate ', choice('webcamBitrate', [['auto', 'Automatic'], ['kbps500', '500 kb/s'], ['mbps1', '1 Mb/s'],
        ['mbps2', '2 Mb/s'], ['mbps4', '4 Mb/s'], ['mbps6', '6 Mb/s'], ['mbps8', '8 Mb/s']], webcam.bitrate,
        (v) => apply('stream.setChoice', 'webcamBitrate', v))),
      toggle('option-webcamAutoOn', 'Let the machine turn the camera on', webcam.autoOn,
        (v) => apply('stream.setClientOption', 'webcamAutoOn', v)),
      h('button', { class: 'link', onclick: () => call('stream.resetMicPermission') }, 'Reset microphone permission')),
    h('label', {}, 'Menu hint ', choice('hintPosition', [['left', 'Left'], ['center', 'Centre'], ['right', 'Right']],
      s.hintPosition, (v) => apply('stream.setChoice', 'hintPosition', v))),
    toggle('test-page', 'Show the test page', !!s.testPage, (v) => apply('stream.showTestPage', v)));
  mount(body, sections);
}

function renderStats(st) {
  const el = $('#panel-stats');
  if (!el) return;
  const rows = [['Frames', `${st.hostFps} / ${st.decodeFps} / ${st.renderFps} fps`], ['Latency', `${st.latencyMs} ms (RTT ${st.rttMs} ms)`],
    ['Bandwidth', `${st.mbps} Mb/s`], ['Video', `${st.codec} · ${st.resolution}`], ['Network', st.network],
    ['Link', `${st.link} · ${st.transport} ${st.relay}`]];
  mount(el, rows.map(([k, v]) => h('div', { class: 'stat' }, h('span', {}, k), h('span', {}, String(v)))));
}

export async function startPanel() {
  const size = h('button', { id: 'panel-size', class: 'link' }, 'Larger');
  size.onclick = async () => {
    large = !large;
    size.textContent = large ? 'Smaller' : 'Larger';
    await call('stream.setPanelSize', large ? 'large' : 'normal');
  };
  mount($('#root'), h('section', { id: 'panel' },
    h('header', {}, h('h2', {}, 'Stream settings'), size,
      h('button', { id: 'panel-close', class: 'link', onclick: () => call('stream.closePanel') }, 'Close')),
    h('div', { id: 'panel-stats', class: 'stats' }), h('p', { id: 'panel-status', class: 'error' }),
    h('div', { id: 'panel-body' }),
    h('footer', {}, h('a', { id: 'panel-help', href: HELP, onclick: openHelp }, 'Help'))));
  // A state told while the person types a number waits too: the tick draws it once they leave
  // the field, as it does the state it reads itself.
  on('streamState', (s) => { if (!editing()) render(s); });
  on('openReports', (p) => { $('#panel-status').textContent = `Report ${p.reference} has a reply.`; });
  render(await call('stream.getState'));
  // The state is read again with the statistics: what the machine reported since, or what
  // another control (a menu, a shortcut) changed, shows without reopening the panel.
  const tick = async () => {
    try {
      renderStats(await call('stream.getStats'));
      const fresh = await call('stream.getState');
      if (!editing() && JSON.stringify(fresh) !== JSON.stringify(current)) render(fresh);
    } catch (e) { /* the next tick tries again */ }
    setTimeout(tick, 1000);
  };
  tick();
}
