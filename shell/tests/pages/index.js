// Reports once the page has been painted.
const invoke = window.__SHELL_INTERNALS__.invoke;
requestAnimationFrame(() => requestAnimationFrame(() => {
  invoke('report', {
    ready: true,
    width: window.innerWidth,
    height: window.innerHeight,
    background: getComputedStyle(document.body).backgroundColor,
    label_title: document.title,
  });
}));

// A WebDriver session clicks this; the answer comes through the bridge.
document.getElementById('poke').addEventListener('click', async () => {
  const echoed = await invoke('echo', { clicked: 'yes' });
  document.getElementById('answer').textContent = 'clicked: ' + echoed.clicked;
});
