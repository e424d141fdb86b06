import { report } from './report.js';

// The test closes this window while the chooser is open.
report('chooser', 'close');
await navigator.bluetooth.requestDevice({ filters: [{ namePrefix: 'GLASSES-' }] });
