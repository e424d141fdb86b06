import { screen } from '@testing-library/react';
import { describe, expect, test } from 'vitest';
import { GOOD_REPLY, renderWizard, type Wizard } from './wizardDriver';

const START_OTA = [0x01, 0x01, 0x01, 0x02, 0x13, 0x01, 0x00, 0x00];
const CANCEL_OTA = [0x01, 0x01, 0x01, 0x02, 0x14, 0x01, 0x00, 0x00];

/** What a DOMException from the platform looks like to the page. */
function domError(name: string, message: string) {
  return new DOMException(message, name);
}

async function inConnectStep() {
  const wizard = await renderWizard();
  await wizard.reach(2);
  return wizard;
}

function credentials(): string[] {
  return Array.from(document.querySelectorAll('.MuiStepContent-root p'))
    .map((line) => line.textContent ?? '')
    .filter((line) => line.startsWith('Network Name') || line.startsWith('Password'));
}

describe('Find and Connect', () => {
  test('chooser, connect, 3 s settling, ready', async () => {
    const wizard = await inConnectStep();
    const hold = wizard.glasses.connect.hold();
    await wizard.click('Find and Connect to Glasses');
    expect(wizard.bluetooth.requestDevice).toHaveBeenCalledWith({
      filters: [{ namePrefix: 'GLASSES-' }],
      optionalServices: ['5e0c9a41-27b3-4d6e-8f15-a3c7d94b0000'],
    });
    expect(wizard.stepAlerts()).toEqual(['Found GLASSES-1234. Connecting...']);
    expect(wizard.button('Connecting...').disabled).toBe(true);
    expect(wizard.button('Back').disabled).toBe(true);

    hold.resolve(undefined);
    await wizard.advance(0);
    expect(wizard.stepAlerts()).toEqual(['Connection successful. Initializing services...']);
    // The alert shows a spinner in place of its icon while connecting.
    expect(document.querySelector('.MuiAlert-icon [role="progressbar"]')).not.toBeNull();
    await wizard.advance(2999);
    expect(wizard.hasButton('Begin Upgrade')).toBe(false);
    await wizard.advance(1);
    expect(wizard.stepAlerts()).toEqual(['Ready to proceed. Click Begin Upgrade.']);
    expect(wizard.hasButton('Find and Connect to Glasses')).toBe(false);
    expect(screen.getByText('Connected to:', { exact: false }).textContent).toBe(
      'Connected to: GLASSES-1234',
    );
    expect(wizard.button('Begin Upgrade').disabled).toBe(false);
    expect(wizard.button('Back').disabled).toBe(false);
  });

  test.each<[string, (wizard: Wizard) => void, string]>([
    [
      'the chooser is closed without a choice',
      (w) => {
        w.bluetooth.chooserError = domError(
          'NotFoundError',
          'User cancelled the requestDevice() chooser.',
        );
      },
      // The full stop is added even after one that is already there.
      'Error: User cancelled the requestDevice() chooser..',
    ],
    [
      'the device has no GATT server',
      (w) => {
        w.glasses.gatt = null;
      },
      'Error: GATT server not available on this device..',
    ],
    [
      'the GATT connection fails',
      (w) => {
        w.glasses.failures.connect = domError('NetworkError', 'Connection failed for unknown reason');
      },
      'Error: Connection failed for unknown reason.',
    ],
  ])('%s: an error, and the button works again', async (_, breakIt, message) => {
    const wizard = await inConnectStep();
    breakIt(wizard);
    await wizard.click('Find and Connect to Glasses');
    await wizard.advance(5000);
    expect(wizard.stepAlerts()).toEqual([message]);
    expect(wizard.step()).toBe(2);
    expect(wizard.button('Find and Connect to Glasses').disabled).toBe(false);
  });

  test('a link drop while settling leaves the device forgotten', async () => {
    const wizard = await inConnectStep();
    await wizard.click('Find and Connect to Glasses');
    await wizard.dropLink();
    await wizard.advance(3000);
    expect(wizard.stepAlerts()).toEqual(['Device disconnected.']);
    expect(wizard.hasButton('Begin Upgrade')).toBe(false);
    expect(wizard.button('Find and Connect to Glasses').disabled).toBe(false);
  });

  test('choosing the same glasses again still means one drop, one reaction', async () => {
    const wizard = await inConnectStep();
    await wizard.connect();
    await wizard.click('Disconnect');
    await wizard.connect();
    await wizard.beginUpgrade();
    await wizard.answerPoll();
    await wizard.click('Flash Firmware');
    await wizard.resolve('flash_device');
    await wizard.dropLink();
    expect(wizard.step()).toBe(4);
    expect(screen.getByText('Installing Update')).toBeTruthy();
  });
});

describe('Begin Upgrade', () => {
  test('subscribes, then writes START_OTA 1 s later', async () => {
    const wizard = await inConnectStep();
    await wizard.connect();
    await wizard.click('Begin Upgrade');
    const { glasses } = wizard;
    expect(glasses.serviceRequests).toEqual(['5e0c9a41-27b3-4d6e-8f15-a3c7d94b0000']);
    expect(glasses.characteristicRequests).toEqual([
      '5e0c9a41-27b3-4d6e-8f15-a3c7d94b0001',
      '5e0c9a41-27b3-4d6e-8f15-a3c7d94b0002',
    ]);
    expect(glasses.notifyCharacteristic.startNotifications).toHaveBeenCalledOnce();
    expect(wizard.stepAlerts()).toEqual(['Requesting WiFi credentials from glasses...']);
    await wizard.advance(999);
    expect(glasses.writeCharacteristic.writes).toEqual([]);
    await wizard.advance(1);
    expect(glasses.writeCharacteristic.writes).toEqual([START_OTA]);
    expect(glasses.notifyCharacteristic.writes).toEqual([]);
  });

  test.each<[string, (wizard: Wizard) => void, string]>([
    [
      'the service is missing',
      (w) => {
        w.glasses.failures.service = domError('NotFoundError', 'No Services matching UUID found in Device.');
      },
      'Error: No Services matching UUID found in Device..',
    ],
    [
      'a characteristic is missing',
      (w) => {
        w.glasses.failures.write = domError('NotFoundError', 'No Characteristics matching UUID found in Service.');
      },
      'Error: No Characteristics matching UUID found in Service..',
    ],
    [
      'the subscription fails',
      (w) => {
        w.glasses.notifyCharacteristic.startNotifications.mockRejectedValue(
          domError('NotSupportedError', 'GATT operation failed'),
        );
      },
      'Error: GATT operation failed.',
    ],
    [
      'the START_OTA write fails',
      (w) => {
        w.glasses.writeCharacteristic.writeError = domError('NetworkError', 'GATT Server is disconnected.');
      },
      'Error sending OTA command: GATT Server is disconnected..',
    ],
  ])('%s: an error in step 2', async (_, breakIt, message) => {
    const wizard = await inConnectStep();
    await wizard.connect();
    breakIt(wizard);
    await wizard.beginUpgrade(null);
    expect(wizard.stepAlerts()).toEqual([message]);
    expect(wizard.step()).toBe(2);
    expect(wizard.hasButton('Begin Upgrade')).toBe(true);
  });

  test('pressed twice, one notification is still handled once', async () => {
    const wizard = await inConnectStep();
    await wizard.connect();
    await wizard.beginUpgrade(null);
    await wizard.beginUpgrade(GOOD_REPLY);
    expect(wizard.step()).toBe(3);
    await wizard.advance(1000);
    expect(wizard.glasses.notifyCharacteristic.stopNotifications).toHaveBeenCalledOnce();
  });
});

describe('credentials reply', () => {
  const good = [
    {
      name: 'text around the object',
      reply: GOOD_REPLY,
      shown: ['Network Name (SSID): GLASSES-AP', 'Password: pa55word'],
      flash: { ip: '192.168.4.1', endpoint: '/update' },
    },
    {
      name: 'http0 with a port, a query and a fragment',
      reply: '{"ssid0":"A","pwd":"p","http0":"http://192.168.4.1:8080/update?x=1#y"}',
      shown: ['Network Name (SSID): A', 'Password: p'],
      flash: { ip: '192.168.4.1:8080', endpoint: '/update' },
    },
    {
      name: 'http0 without a path',
      reply: '{"ssid0":"A","pwd":"p","http0":"http://192.168.4.1"}',
      shown: ['Network Name (SSID): A', 'Password: p'],
      flash: { ip: '192.168.4.1', endpoint: '/' },
    },
    {
      name: 'an https http0',
      reply: '{"ssid0":"A","pwd":"p","http0":"https://192.168.0.1/fw/upload"}',
      shown: ['Network Name (SSID): A', 'Password: p'],
      flash: { ip: '192.168.0.1', endpoint: '/fw/upload' },
    },
    {
      name: 'missing keys',
      reply: '{"other":1}',
      shown: ['Network Name (SSID): ', 'Password: '],
      flash: { ip: '192.168.4.1', endpoint: '/update' },
    },
    {
      name: 'a numeric password',
      reply: '{"ssid0":"A","pwd":12345678}',
      shown: ['Network Name (SSID): A', 'Password: 12345678'],
    },
    {
      name: 'bytes that are not UTF-8',
      reply: [...new TextEncoder().encode('{"ssid0":"A'), 0xff, ...new TextEncoder().encode('"}')],
      shown: ['Network Name (SSID): A\uFFFD', 'Password: '],
    },
  ];

  test.each(good)('$name opens step 3', async ({ reply, shown, flash }) => {
    const wizard = await inConnectStep();
    await wizard.connect();
    await wizard.beginUpgrade(reply);
    expect(wizard.step()).toBe(3);
    expect(credentials()).toEqual(shown);
    if (!flash) return;
    await wizard.answerPoll();
    expect(wizard.polls.map((poll) => poll.url)).toEqual([`http://${flash.ip}`]);
    await wizard.click('Flash Firmware');
    expect(wizard.shell.last('flash_device').args).toEqual(flash);
  });

  const failed = 'Failed to parse WiFi credentials from device.';
  const bad = [
    { name: 'http0 without a scheme', reply: '{"ssid0":"A","http0":"192.168.4.1/update"}', message: failed },
    { name: 'http0 that is not text', reply: '{"ssid0":"A","http0":42}', message: failed },
    { name: 'an object as the name', reply: '{"ssid0":{"a":1}}', message: failed },
    { name: 'braces around no valid JSON', reply: 'x{ssid0: A}x', message: failed },
    { name: 'the last "}" before the first "{"', reply: 'a} b {c', message: failed },
    // Ignored: no message at all.
    { name: 'no "{"', reply: '"ssid0":"A"}', message: null },
    { name: 'no "}"', reply: '{"ssid0":"A"', message: null },
    { name: 'no value', reply: null, message: null },
  ];

  test.each(bad)('$name changes neither step nor credentials', async ({ reply, message }) => {
    const wizard = await inConnectStep();
    await wizard.connect();
    await wizard.beginUpgrade(reply);
    expect(wizard.step()).toBe(2);
    expect(wizard.stepAlerts()).toEqual([message ?? 'Requesting WiFi credentials from glasses...']);

    // Arriving in step 3, it leaves the credentials of the good reply.
    await wizard.notify(GOOD_REPLY);
    await wizard.notify(reply);
    expect(wizard.step()).toBe(3);
    expect(credentials()).toEqual(['Network Name (SSID): GLASSES-AP', 'Password: pa55word']);
    await wizard.click('Back');
    expect(wizard.stepAlerts()).toEqual([message ?? 'Success! WiFi credentials received.']);
  });

  test('notifications stop 1 s after a good reply', async () => {
    const wizard = await inConnectStep();
    await wizard.connect();
    await wizard.beginUpgrade();
    const stop = wizard.glasses.notifyCharacteristic.stopNotifications;
    await wizard.advance(999);
    expect(stop).not.toHaveBeenCalled();
    await wizard.advance(1);
    expect(stop).toHaveBeenCalledOnce();
  });
});

describe('Cancel OTA', () => {
  test.each([3, 4])('in step %i returns to a ready step 2', async (step) => {
    const wizard = await renderWizard();
    await wizard.reach(step);
    await wizard.click('Cancel OTA');
    expect(wizard.glasses.writeCharacteristic.writes).toEqual([START_OTA, CANCEL_OTA]);
    expect(wizard.step()).toBe(2);
    expect(wizard.stepAlerts()).toEqual([
      'OTA process cancelled successfully. Please restart the process.',
    ]);
    // The link stays up: Begin Upgrade again, no new connection.
    expect(wizard.button('Begin Upgrade').disabled).toBe(false);
    await wizard.advance(1000);
    // Only the stop that follows the reply; cancelling stops nothing.
    expect(wizard.glasses.notifyCharacteristic.stopNotifications).toHaveBeenCalledTimes(1);
    await wizard.beginUpgrade();
    expect(wizard.step()).toBe(3);
    expect(wizard.bluetooth.requestDevice).toHaveBeenCalledOnce();
  });

  test.each([3, 4])('a failed write in step %i stays there; step 2 shows why', async (step) => {
    const wizard = await renderWizard();
    await wizard.reach(step);
    wizard.glasses.writeCharacteristic.writeError = domError('NetworkError', 'GATT Server is disconnected.');
    await wizard.click('Cancel OTA');
    expect(wizard.step()).toBe(step);
    await wizard.click('Back');
    if (step === 4) await wizard.click('Back');
    expect(wizard.stepAlerts()).toEqual(['Error cancelling OTA: GATT Server is disconnected.']);
  });

  test('after a failed flash it ends the flash as well', async () => {
    const wizard = await renderWizard();
    await wizard.reach(4);
    await wizard.click('Flash Firmware');
    await wizard.reject('flash_device', 'Failed to connect');
    await wizard.click('Cancel OTA');
    expect(wizard.step()).toBe(2);
    // No flash in progress any more: a drop is an ordinary disconnect.
    await wizard.dropLink();
    expect(wizard.stepAlerts()).toEqual(['Device disconnected.']);
  });
});
