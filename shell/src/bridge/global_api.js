// window.__SHELL__: the shell's API for pages, when the configuration asks for it.
(function () {
  'use strict';
  const internals = window.__SHELL_INTERNALS__;
  if (!internals || Object.prototype.hasOwnProperty.call(window, '__SHELL__')) return;
  const invoke = internals.invoke;

  function targetOf(target) {
    if (target === undefined || target === null) return { kind: 'Any' };
    if (typeof target === 'string') return { kind: 'Window', label: target };
    return target;
  }

  // Resolves with a function that stops the listener.
  async function listen(event, handler, options = {}) {
    if (typeof handler !== 'function') throw 'listen: the handler must be a function';
    const id = internals.transformCallback(handler, !!options.once);
    let eventId;
    try {
      eventId = await invoke('plugin:event|listen', { event, target: targetOf(options.target), handler: id });
    } catch (e) {
      internals.unregisterCallback(id);
      throw e;
    }
    return async () => {
      internals.unregisterCallback(id);
      await invoke('plugin:event|unlisten', { event, eventId });
    };
  }

  function once(event, handler, options = {}) {
    return listen(event, handler, Object.assign({}, options, { once: true }));
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event, payload });
  }

  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to', { target: targetOf(target), event, payload });
  }

  const app = {
    getName: () => invoke('plugin:app|name'),
    getVersion: () => invoke('plugin:app|version'),
    getIdentifier: () => invoke('plugin:app|identifier'),
    getShellVersion: () => invoke('plugin:app|shell_version'),
  };

  const freeze = Object.freeze;
  Object.defineProperty(window, '__SHELL__', {
    value: freeze({
      core: freeze({ invoke, transformCallback: internals.transformCallback }),
      event: freeze({ listen, once, emit, emitTo }),
      app: freeze(app),
    }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
