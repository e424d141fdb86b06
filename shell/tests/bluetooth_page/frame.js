// Inside a frame of the test page: the page's API is the top frame's alone, and a message
// posted straight to the handler carries no key.
(async () => {
  const label = document.currentScript.dataset.label;
  let direct;
  try {
    direct = await window.webkit.messageHandlers.shellBluetooth.postMessage({ op: 'getAvailability' });
  } catch (e) {
    direct = { thrown: String(e) };
  }
  const value = { api: 'bluetooth' in navigator, direct };
  window.webkit.messageHandlers.testReport.postMessage(JSON.stringify({ label, value }));
  window.parent.postMessage('reported', '*');
})();
