// Requests under the wizard's own policy. The only way out for the results is the
// loopback name on port 5042, which that policy admits.
import { params } from './common.js';

const attempt = (url) => fetch(url, { mode: 'no-cors' }).then(() => 'fetched', () => 'failed');
const outcome = {
  loopbackName: await attempt('http://localhost:5042/admitted'),
  numericLoopback: await attempt('http://127.0.0.1:5042/numeric'),
  otherPort: await attempt(`http://localhost:${params.get('other')}/other-port`),
  ownOrigin: await attempt('./manifest.json'),
};
try {
  outcome.eval = String(eval('"ran"'));
} catch (e) {
  outcome.eval = 'refused';
}
// Only inside the test's private network namespace, where this address is its own.
if (params.get('device') === '1') {
  outcome.device = await attempt('http://192.168.4.1/poll');
  outcome.deviceOtherPort = await attempt('http://192.168.4.1:8080/poll');
}
await fetch('http://localhost:5042/report', { method: 'POST', mode: 'no-cors', body: JSON.stringify(outcome) });
