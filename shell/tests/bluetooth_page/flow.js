import { outcome, report } from './report.js';

const SERVICE = '5e0c9a41-27b3-4d6e-8f15-a3c7d94b0000';
const NOTIFY = '5e0c9a41-27b3-4d6e-8f15-a3c7d94b0001';
const WRITE = '5e0c9a41-27b3-4d6e-8f15-a3c7d94b0002';
const BATTERY = '0000180f-0000-1000-8000-00805f9b34fb';  // allowed, but the glasses have none
const START_OTA = new Uint8Array([0x01, 0x01, 0x01, 0x02, 0x13, 0x01, 0x00, 0x00]);
const CANCEL_OTA = new Uint8Array([0x01, 0x01, 0x01, 0x02, 0x14, 0x01, 0x00, 0x00]);
const bt = navigator.bluetooth;

// A frame posting to the Bluetooth handler itself; resolves once it has reported.
function frame(set) {
  return new Promise((resolve) => {
    const f = document.createElement('iframe');
    set(f);
    window.addEventListener('message', function done(e) {
      if (e.source !== f.contentWindow) return;
      window.removeEventListener('message', done);
      resolve();
    });
    document.body.append(f);
  });
}

async function run() {
  await frame((f) => {
    f.sandbox = 'allow-scripts';
    f.srcdoc = '<script src="bttest://app/frame.js" data-label="frame-sandboxed"></script>';
  });
  await frame((f) => { f.src = 'other://app/frame.html'; });
  report('availability', await bt.getAvailability());

  // Refused before any chooser opens.
  report('bad-options', {
    empty: await outcome(bt.requestDevice({})),
    noFilters: await outcome(bt.requestDevice({ filters: [] })),
    emptyPrefix: await outcome(bt.requestDevice({ filters: [{ namePrefix: '' }] })),
    badUuid: await outcome(bt.requestDevice({ filters: [{ namePrefix: 'G' }], optionalServices: ['NOT-A-UUID'] })),
    garbage: await window.webkit.messageHandlers.shellBluetooth.postMessage({ op: 'bogus' }),
  });

  report('chooser', 'pick');
  const device = await bt.requestDevice({ filters: [{ namePrefix: 'GLASSES-' }], optionalServices: [SERVICE, 0x180f] });
  report('device', { name: device.name, idIsText: typeof device.id === 'string' && device.id.length > 0 });
  const disconnected = new Promise((resolve) => device.addEventListener('gattserverdisconnected', resolve));

  const server = await device.gatt.connect();
  report('connected', { connected: server.connected, same: server === device.gatt });

  report('service-errors', {
    notAllowed: await outcome(server.getPrimaryService(0x180d)),
    absent: await outcome(server.getPrimaryService(BATTERY)),
  });
  const service = await server.getPrimaryService(SERVICE);
  const notify = await service.getCharacteristic(NOTIFY);
  const write = await service.getCharacteristic(WRITE);
  report('attributes', {
    service: service.uuid,
    sameService: service === await server.getPrimaryService(SERVICE),
    notify: notify.uuid,
    notifyProps: notify.properties.notify,
    write: write.uuid,
    writeProps: write.properties.write,
  });
  report('characteristic-errors', {
    absent: await outcome(service.getCharacteristic('5e0c9a41-27b3-4d6e-8f15-a3c7d94b0003')),
    writeToNotify: await outcome(notify.writeValue(START_OTA)),
    notifyOnWrite: await outcome(write.startNotifications()),
    notBytes: await outcome(write.writeValue('text')),
    tooLong: await outcome(write.writeValue(new Uint8Array(513))),
  });

  const reply = new Promise((resolve) => notify.addEventListener('characteristicvaluechanged', resolve));
  report('subscribed', (await notify.startNotifications()) === notify);
  await write.writeValue(START_OTA);
  const event = await reply;
  report('reply', {
    text: new TextDecoder().decode(event.target.value),
    dataView: event.target.value instanceof DataView,
    target: event.target === notify,
  });
  await notify.stopNotifications();
  await write.writeValue(CANCEL_OTA);
  report('cancel-written', true);

  const e = await disconnected;
  report('disconnected', { type: e.type, target: e.target === device, connected: device.gatt.connected });
  report('after-disconnect', await outcome(service.getCharacteristic(NOTIFY)));
  await device.gatt.connect();
  const again = await service.getCharacteristic(NOTIFY);
  report('reconnected', { connected: device.gatt.connected, oldService: again.uuid, fresh: again !== notify });

  report('chooser', 'cancel');
  report('cancelled', await outcome(bt.requestDevice({ filters: [{ namePrefix: 'GLASSES-' }] })));
}

try {
  await run();
} catch (e) {
  report('failed', `${e.name}: ${e.message}`);
}
// Leaving the page ends its link (the fake sees Disconnect).
location.href = 'other://x/other.html';
