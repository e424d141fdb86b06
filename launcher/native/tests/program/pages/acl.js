// What window "main" may call: the event module and the queries pass, commands that
// change windows or make web views are refused. Results go to the test's loopback
// server, whose port is the page's query "report".
const { invoke } = window.__SHELL_INTERNALS__;
const report = new URLSearchParams(location.search).get('report');

const outcome = (promise) => promise.then((v) => ({ s: 'resolved', v }), (e) => ({ s: 'rejected', v: e }));

async function checks() {
  const results = {};
  results.globalApi = typeof window.__SHELL__?.event?.listen;

  // The status page's one call, and an event through it.
  const received = [];
  let heard;
  const arrived = new Promise((r) => { heard = r; });
  const unlisten = await window.__SHELL__.event.listen('update-status', (e) => { received.push(e.payload); heard(); });
  results.listen = typeof unlisten;
  await invoke('plugin:event|emit', { event: 'update-status', payload: { status: 'checking' } });
  await Promise.race([arrived, new Promise((r) => setTimeout(r, 10000))]);
  results.received = received;

  results.name = await outcome(invoke('plugin:app|name'));
  results.version = await outcome(invoke('plugin:app|version'));
  results.isDecorated = await outcome(invoke('plugin:window|is_decorated'));

  results.setSize = await outcome(invoke('plugin:window|set_size', { value: { type: 'Logical', width: 200, height: 100 } }));
  results.show = await outcome(invoke('plugin:window|show'));
  results.createWebview = await outcome(invoke('plugin:webview|create_webview_window',
    { options: { label: 'intruder', url: 'index.html' } }));
  results.appShow = await outcome(invoke('plugin:app|app_show'));
  return results;
}

checks().catch((e) => ({ script: String(e && e.stack ? e.stack : e) })).then((results) =>
  fetch(`http://127.0.0.1:${report}/report`, { method: 'POST', mode: 'no-cors', body: JSON.stringify(results) }));
