// One fetch the page's policy admits and one it refuses, both to loopback.
const invoke = window.__SHELL_INTERNALS__.invoke;
const { ok, bad } = document.body.dataset;
const attempt = (url) => fetch(url, { mode: 'no-cors' }).then(() => 'fetched', (e) => 'failed: ' + e);
const admitted = await attempt(`http://localhost:${ok}/admitted`);
const refused = await attempt(`http://localhost:${bad}/refused`);
// The window stays on the app's own pages.
location.href = `http://localhost:${bad}/navigated`;
await new Promise((r) => setTimeout(r, 1000));
await invoke('report', { admitted, refused, location: location.href });
await invoke('finish', { code: 0 });
