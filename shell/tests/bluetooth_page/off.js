import { outcome, report } from './report.js';

report('off-availability', await navigator.bluetooth.getAvailability());
report('off-request', await outcome(navigator.bluetooth.requestDevice({ filters: [{ namePrefix: 'GLASSES-' }] })));
window.webkit.messageHandlers.testReport.postMessage(JSON.stringify({ done: true }));
