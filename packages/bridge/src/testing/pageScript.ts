// The page-side bridge script for page tests: the same behaviour as the host's, posting
// through a `__kv_post` that the test defines in the browser.

export const pageBridgeScript = `(() => {
  if (window.__KV__) return;
  const pending = new Map();
  const listeners = new Map();
  const queue = [];
  let nextId = 1;
  const flush = () => {
    if (typeof window.__kv_post !== 'function') { setTimeout(flush, 10); return; }
    while (queue.length > 0) window.__kv_post(queue.shift());
  };
  const post = (message) => { queue.push(JSON.stringify(message)); if (queue.length === 1) flush(); };
  window.__KV__ = Object.freeze({
    request(name, argument) {
      const id = nextId++;
      return new Promise((resolve) => { pending.set(id, resolve); post({ id, name, argument: argument === undefined ? null : argument }); });
    },
    on(event, listener) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(listener);
      return () => listeners.get(event).delete(listener);
    },
    receive(message) {
      if (typeof message.id === 'number') { const r = pending.get(message.id); pending.delete(message.id); if (r) r(message.value); return; }
      for (const l of [...(listeners.get(message.event) || [])]) l(message.payload);
    },
  });
  const loaded = () => post({ loaded: true });
  if (document.readyState !== 'loading') loaded(); else document.addEventListener('DOMContentLoaded', loaded, { once: true });
})();`;
