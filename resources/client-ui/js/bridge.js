// The page's side of the bridge: method calls by name and the event bus the shell feeds.

const listeners = new Map();

export function call(method, ...args) {
  const [ns, name] = method.split('.');
  const api = window.quorvane;
  if (!api || !api[ns]) return Promise.reject(new Error('The app bridge is not available.'));
  return api[ns][name](...args);
}

export function on(event, handler) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(handler);
  return () => listeners.get(event).delete(handler);
}

function dispatch(event, payload) {
  for (const handler of listeners.get(event) || []) {
    try {
      handler(payload);
    } catch (e) {
      console.error(e);
    }
  }
}

// Events queued by the shell before this module ran are delivered once the handler is in place.
export function startEvents() {
  const api = window.quorvane;
  if (!api) return;
  api.emit = dispatch;
  if (typeof api.__drain === 'function') api.__drain();
}

export function log(level, message) {
  call('log.write', level, message).catch(() => {});
}

// Names outside the bridge script's namespaces (the kiosk power methods) are posted directly.
export function post(method, ...args) {
  return window.webkit.messageHandlers.quorvane.postMessage({ method, args });
}
