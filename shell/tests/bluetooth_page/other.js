import { outcome, report } from './report.js';

// The handler is reachable from any page; the shell must refuse it here.
report('other-availability', await outcome(navigator.bluetooth.getAvailability()));
report('other-direct', await window.webkit.messageHandlers.shellBluetooth.postMessage({ op: 'getAvailability' }));
window.webkit.messageHandlers.testReport.postMessage(JSON.stringify({ done: true }));
