// The shell's page bridge. Runs before any page script, in the top frame only.
// The invoke key lives in this closure alone: page scripts can neither read it nor
// intercept the message that carries it (every built-in used here is taken now,
// before they run, and the message is built as one literal).
(function () {
  'use strict';
  const KEY = '@INVOKE_KEY@';
  const HANDLER = '@HANDLER@';
  if (Object.prototype.hasOwnProperty.call(window, '__SHELL_INTERNALS__')) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers[HANDLER];
  if (!channel) return;

  const apply = Reflect.apply;
  const postMessage = channel.postMessage;
  const then = Promise.prototype.then;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const isView = ArrayBuffer.isView;
  const isArray = Array.isArray;
  const isInteger = Number.isInteger;
  const U8 = Uint8Array;
  const AB = ArrayBuffer;
  const P = Promise;
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;
  const MapCtor = Map;
  const mapGet = Map.prototype.get;
  const mapSet = Map.prototype.set;
  const mapDelete = Map.prototype.delete;
  const consoleError = console.error;
  const btoa = window.btoa;
  const fromCharCode = String.fromCharCode;
  const subarray = Uint8Array.prototype.subarray;

  // Typed arrays do not survive the message channel; base64 text does.
  function base64Of(bytes) {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += apply(fromCharCode, null, apply(subarray, bytes, [i, i + 0x8000]));
    }
    return apply(btoa, window, [text]);
  }

  // Raw bytes for a buffer, a typed array or a plain array of byte values; else none.
  function bytesOf(args) {
    if (args instanceof AB) return new U8(args);
    if (isView(args)) return new U8(args.buffer, args.byteOffset, args.byteLength);
    if (isArray(args)) {
      const out = new U8(args.length);
      for (let i = 0; i < args.length; i++) {
        const b = args[i];
        if (!isInteger(b) || b < 0 || b > 255) {
          throw 'invoke: an array payload holds byte values (integers 0 to 255); item ' + i + ' is not one';
        }
        out[i] = b;
      }
      return out;
    }
    return undefined;
  }

  function invoke(cmd, args = {}, options) {
    void options;
    return new P((resolve, reject) => {
      if (typeof cmd !== 'string') {
        reject('invoke: the command name must be a string');
        return;
      }
      let sent;
      try {
        const bytes = bytesOf(args);
        if (bytes !== undefined) {
          sent = apply(postMessage, channel, [{ key: KEY, cmd: cmd, base64: base64Of(bytes) }]);
        } else {
          const text = stringify(args);
          if (typeof text !== 'string') throw 'invoke: the arguments cannot be written as JSON';
          sent = apply(postMessage, channel, [{ key: KEY, cmd: cmd, json: text }]);
        }
      } catch (e) {
        reject(typeof e === 'string' ? e : 'invoke: ' + String(e && e.message ? e.message : e));
        return;
      }
      apply(then, sent, [
        (answer) => {
          let reply;
          try {
            reply = parse(answer);
          } catch (e) {
            reject('invoke: the shell sent an unreadable answer');
            return;
          }
          if (reply.ok) resolve(reply.value);
          else reject(reply.value);
        },
        (error) => reject(String(error && error.message ? error.message : error)),
      ]);
    });
  }

  // Page callbacks that native code calls by id (event listeners).
  const callbacks = new MapCtor();
  let nextCallback = 1;
  function transformCallback(fn, once = false) {
    const id = nextCallback++;
    apply(mapSet, callbacks, [id, { fn: fn, once: !!once }]);
    return id;
  }
  function unregisterCallback(id) {
    apply(mapDelete, callbacks, [id]);
  }
  function runCallback(id, data) {
    const entry = apply(mapGet, callbacks, [id]);
    if (!entry) return;
    if (entry.once) apply(mapDelete, callbacks, [id]);
    try {
      entry.fn(data);
    } catch (e) {
      apply(consoleError, console, ['shell: a callback failed:', e]);
    }
  }

  defineProperty(window, '__SHELL_INTERNALS__', {
    value: freeze({ invoke, transformCallback, unregisterCallback, runCallback }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
