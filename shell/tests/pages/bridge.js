// Bridge checks, run from a real page. Phase 1 ends in a reload while a call is
// pending; phase 2 shows that its late answer is dropped.
const { invoke } = window.__SHELL_INTERNALS__;
const TRICKY = 'say "hi" \\ back\\slash\nline two\r\n\ttab \u2028 end';
const results = {};

const settle = (p, ms = 5000) => Promise.race([
  p.then((v) => ({ s: 'resolved', v }), (e) => ({ s: 'rejected', v: e })),
  new Promise((r) => setTimeout(() => r({ s: 'pending' }), ms)),
]);
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
function expect(name, got, want) {
  results[name] = { pass: same(got, want), got, want };
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function phase1() {
  expect('known command', await settle(invoke('echo', { a: 1, s: 'x', n: null })),
         { s: 'resolved', v: { a: 1, s: 'x', n: null } });
  expect('no arguments', await settle(invoke('echo')), { s: 'resolved', v: {} });

  // Arguments nest at most 128 levels (the argument object is the first); deeper calls
  // are refused before anything copies or writes them, a 20,000-level event included.
  const nest = (levels) => { let v = 0; for (let i = 0; i < levels; i++) v = [v]; return v; };
  expect('128 levels of arguments', (await settle(invoke('echo', { v: nest(127) }))).s, 'resolved');
  expect('129 levels of arguments refused', await settle(invoke('echo', { v: nest(128) })),
         { s: 'rejected', v: 'invalid page call: the arguments of echo nest deeper than 128 levels' });
  expect('deeply nested event refused', await settle(invoke('plugin:event|emit', { event: 'deep', payload: nest(20000) })),
         { s: 'rejected', v: 'invalid page call: the arguments of plugin:event|emit nest deeper than 128 levels' });

  for (const name of ['nope', 'Echo', 'echo ', 'Plugin:window|title', '']) {
    expect(`not found: "${name}"`, await settle(invoke(name, {})),
           { s: 'rejected', v: `Command ${name} not found` });
  }

  const buffer = new Uint8Array([0, 1, 255]).buffer;
  const bytesCases = [
    ['Uint8Array', new Uint8Array([0, 1, 255]), [0, 1, 255]],
    ['ArrayBuffer', buffer, [0, 1, 255]],
    ['plain array', [7, 8, 9], [7, 8, 9]],
    ['DataView window', new DataView(new Uint8Array([1, 2, 3, 4]).buffer, 1, 2), [2, 3]],
    ['Uint16Array', new Uint16Array([258]), [2, 1]],
    ['empty', new Uint8Array(0), []],
  ];
  for (const [name, payload, want] of bytesCases) {
    expect(`bytes: ${name}`, await settle(invoke('echo', payload)), { s: 'resolved', v: { bytes: want } });
  }
  const badArray = await settle(invoke('echo', [1, 256]));
  expect('bytes: out of range', badArray.s === 'rejected' && String(badArray.v).startsWith('invoke: an array payload'), true);

  const order = [];
  const slow = (ms, value) => invoke('slow', { ms, value }).then((v) => { order.push(v); return v; });
  const both = await settle(Promise.all([slow(400, 'first'), slow(50, 'second')]));
  expect('overlapping calls', { both, order }, { both: { s: 'resolved', v: ['first', 'second'] }, order: ['second', 'first'] });

  expect('taken but never answered', await settle(invoke('drop')),
         { s: 'rejected', v: 'Command drop ended without a reply' });
  expect('reply text unchanged', await settle(invoke('reply_text')), { s: 'resolved', v: TRICKY });
  expect('rejection text unchanged', await settle(invoke('reject_text')), { s: 'rejected', v: TRICKY });

  const acl = [
    ['plugin:window|title', { s: 'resolved', v: 'Shell Test Window' }],
    ['plugin:window|inner_size', { s: 'resolved', v: { width: 800, height: 600 } }],
    ['plugin:window|is_visible', { s: 'resolved', v: true }],
    ['plugin:window|is_resizable', { s: 'resolved', v: true }],
    ['plugin:window|is_maximized', { s: 'resolved', v: false }],
    ['plugin:window|is_decorated', { s: 'resolved', v: true }],
    ['plugin:app|name', { s: 'resolved', v: 'Shell Test' }],
    ['plugin:app|version', { s: 'resolved', v: '1.2.3' }],
    ['plugin:app|identifier', { s: 'resolved', v: 'com.quvex.shelltest' }],
    ['plugin:window|set_title', { s: 'rejected', v: 'Command plugin:window|set_title not allowed by ACL' }],
    ['plugin:log|log', { s: 'rejected', v: 'Command plugin:log|log not allowed by ACL' }],
    ['plugin:window', { s: 'rejected', v: 'Command plugin:window not allowed by ACL' }],
    ['plugin:tray|new', { s: 'rejected', v: 'plugin tray not found' }],
    ['plugin:window|available_monitors', { s: 'rejected', v: 'Command available_monitors not found' }],
  ];
  for (const [name, want] of acl) expect(`acl: ${name}`, await settle(invoke(name, {})), want);

  expect('no global script object', typeof window.__SHELL__, 'undefined');

  // Page scripts that spy on every built-in the bridge could use never see the key.
  const seen = [];
  const stringify = JSON.stringify;
  const keep = (x) => { try { seen.push(typeof x === 'function' ? String(x) : stringify(x)); } catch (e) { seen.push(String(x)); } };
  JSON.stringify = function (...a) { keep(a); return stringify.apply(this, a); };
  const then = Promise.prototype.then;
  Promise.prototype.then = function (...a) { a.forEach(keep); return then.apply(this, a); };
  for (const name of ['key', 'cmd', 'json', 'base64']) {
    Object.defineProperty(Object.prototype, name, {
      configurable: true,
      set(v) { keep(this); Object.defineProperty(this, name, { value: v, writable: true, enumerable: true, configurable: true }); },
    });
  }
  const channel = window.webkit.messageHandlers.shellIpc;
  const post = channel.postMessage;
  channel.postMessage = function (m) { keep(m); return post.call(this, m); };
  try { window.__SHELL_INTERNALS__ = null; } catch (e) { /* non-writable */ }
  await invoke('echo', { spied: true });
  await invoke('echo', new Uint8Array([1]));
  await invoke('nope').catch(() => {});
  const internals = window.__SHELL_INTERNALS__;
  for (const name of Object.getOwnPropertyNames(internals)) keep(internals[name]);
  seen.push(document.documentElement.outerHTML, String(Object.getOwnPropertyNames(window)));
  for (const name of ['key', 'cmd', 'json', 'base64']) delete Object.prototype[name];
  JSON.stringify = stringify;
  Promise.prototype.then = then;
  expect('key not discoverable', await settle(invoke('contains_key', { texts: seen })), { s: 'resolved', v: false });
  expect('internals not replaceable', window.__SHELL_INTERNALS__ === internals, true);

  // Calls that do not carry the key reach nothing and the shell answers none of them; it
  // keeps nothing either, so the web engine settles each with undefined at once.
  const keyless = [
    post.call(channel, { cmd: 'echo', json: '{}' }),
    post.call(channel, { key: '0'.repeat(32), cmd: 'echo', json: '{}' }),
    post.call(channel, 'echo'),
  ];
  const states = await Promise.all(keyless.map((p) => settle(p, 1500)));
  const none = { s: 'resolved', v: undefined };
  expect('calls without the key get no answer and hold nothing', states, [none, none, none]);

  await invoke('report', { phase: 1, results });
  invoke('slow', { ms: 800, value: 'old' }).then(
    () => invoke('report', { phase: 'late', results: { 'late reply reached the old page': { pass: false } } }));
  location.hash = 'phase2';
  location.reload();
}

async function phase2() {
  // The old page's answer arrives while this call is pending; it must not end it.
  const fresh = settle(invoke('slow', { ms: 1500, value: 'new' }));
  await sleep(1000);
  expect('reply after reload dropped', await fresh, { s: 'resolved', v: 'new' });
  expect('bridge works after reload', await settle(invoke('echo', { again: 1 })), { s: 'resolved', v: { again: 1 } });
  await invoke('report', { phase: 2, results });
  await invoke('finish', { code: 3 });
}

(location.hash === '#phase2' ? phase2() : phase1()).catch((e) =>
  invoke('report', { phase: 'error', results: { 'page script': { pass: false, got: String(e) } } }));
