import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, test, vi } from 'vitest';
import { renderWizard, type Wizard } from './wizardDriver';

const DEFAULT_URL = 'https://content.quvex.example/share/builds/bes/89-bes_packaged.bin';

async function typeUrl(value: string) {
  await act(async () => {
    fireEvent.change(screen.getByLabelText('Firmware URL'), { target: { value } });
  });
}

/** In step 4, Flash Firmware and a successful flash_device. */
async function flashOk(wizard: Wizard) {
  await wizard.click('Flash Firmware');
  await wizard.resolve('flash_device');
}

function bar(): number {
  return Number(screen.getAllByRole('progressbar').at(-1)!.getAttribute('aria-valuenow'));
}

describe('step transitions', () => {
  type Row = {
    from: number;
    to: number;
    when: string;
    mac?: boolean;
    act: (wizard: Wizard) => Promise<void>;
  };
  const rows: Row[] = [
    { from: 0, to: 1, when: 'download succeeded', act: (w) => w.download() },
    { from: 0, to: 2, when: 'download succeeded on macOS', mac: true, act: (w) => w.download() },
    { from: 1, to: 2, when: '"I have Paired My Device"', act: (w) => w.click('I have Paired My Device') },
    { from: 1, to: 0, when: 'Back', act: (w) => w.click('Back') },
    { from: 2, to: 1, when: 'Back', act: (w) => w.click('Back') },
    { from: 2, to: 0, when: 'Back on macOS', mac: true, act: (w) => w.click('Back') },
    {
      from: 2,
      to: 3,
      when: 'credentials reply',
      act: async (w) => {
        await w.connect();
        await w.beginUpgrade();
      },
    },
    { from: 3, to: 4, when: 'poll answered', act: (w) => w.answerPoll() },
    { from: 3, to: 2, when: 'Back', act: (w) => w.click('Back') },
    { from: 3, to: 2, when: 'Cancel OTA succeeded', act: (w) => w.click('Cancel OTA') },
    { from: 4, to: 3, when: 'Back', act: (w) => w.click('Back') },
    {
      from: 4,
      to: 3,
      when: 'Retry',
      act: async (w) => {
        await w.click('Flash Firmware');
        await w.reject('flash_device', 'Failed to connect');
        await w.click('Retry');
      },
    },
    { from: 4, to: 2, when: 'Cancel OTA succeeded', act: (w) => w.click('Cancel OTA') },
    {
      from: 4,
      to: 0,
      when: 'Start Over',
      act: async (w) => {
        await flashOk(w);
        await w.dropLink();
        await w.advance(195_000);
        await w.click('Start Over');
      },
    },
    { from: 3, to: 2, when: 'link dropped outside a flash', act: (w) => w.dropLink() },
    { from: 4, to: 2, when: 'link dropped outside a flash', act: (w) => w.dropLink() },
  ];

  test.each(rows.map((row) => ({ ...row, name: `${row.from} -> ${row.to}: ${row.when}` })))(
    '$name', async ({ from, to, mac, act: action }) => {
    const wizard = await renderWizard({ platform: mac ? 'MacIntel' : 'Win32' });
    await wizard.reach(from, mac);
    await action(wizard);
    expect(wizard.step()).toBe(to);
  },
  );

  test('Disconnect forgets the device without closing the link', async () => {
    const wizard = await renderWizard();
    await wizard.reach(2);
    await wizard.connect();
    expect(screen.getByText('GLASSES-1234').tagName).toBe('STRONG');
    await wizard.click('Disconnect');
    expect(wizard.step()).toBe(2);
    expect(wizard.stepAlerts()).toEqual(['Device disconnected.']);
    expect(wizard.hasButton('Find and Connect to Glasses')).toBe(true);
    expect(wizard.hasButton('Begin Upgrade')).toBe(false);
  });
});

describe('download', () => {
  test('sends the field to download_firmware and reports success', async () => {
    const wizard = await renderWizard();
    expect(screen.getByLabelText('Firmware URL')).toHaveProperty('value', DEFAULT_URL);
    await wizard.click('Download');
    expect(wizard.shell.calls.map(({ cmd, args, options }) => ({ cmd, args, options }))).toEqual([
      { cmd: 'download_firmware', args: { firmwareUrl: DEFAULT_URL }, options: undefined },
    ]);
    expect(wizard.button('Downloading...').disabled).toBe(true);
    expect(screen.getByRole('progressbar')).toBeTruthy();
    expect(wizard.stepAlerts()).toEqual(['Downloading and preparing firmware...']);
    // The field stays editable while the download runs.
    await typeUrl('https://example.invalid/other.bin');
    expect(screen.getByLabelText('Firmware URL')).toHaveProperty('value', 'https://example.invalid/other.bin');

    await wizard.resolve('download_firmware', 'Firmware downloaded to C:\\Temp\\firmware.bin');
    expect(wizard.step()).toBe(1);
    await wizard.click('Back');
    expect(wizard.stepAlerts()).toEqual(['Download complete! Firmware is ready.']);
    expect(wizard.button('Download').disabled).toBe(false);
  });

  test.each([
    ['an error text', DEFAULT_URL, 'Failed to download firmware: 404 Not Found'],
    ['a URL of blanks, which the back end refuses', '   ', 'Failed to download firmware: builder error'],
  ])('shows %s after "Error: " and stays in step 0', async (_, url, error) => {
    const wizard = await renderWizard();
    await typeUrl(url);
    await wizard.click('Download');
    expect(wizard.shell.last('download_firmware').args).toEqual({ firmwareUrl: url });
    await wizard.reject('download_firmware', error);
    expect(wizard.step()).toBe(0);
    expect(wizard.stepAlerts()).toEqual([`Error: ${error}`]);
    expect(wizard.button('Download').disabled).toBe(false);
  });

  test('an empty URL never reaches the back end', async () => {
    const wizard = await renderWizard();
    await typeUrl('');
    await wizard.click('Download');
    expect(wizard.shell.calls).toEqual([]);
    expect(wizard.stepAlerts()).toEqual(['Please enter a firmware URL.']);
  });
});

describe('Wi-Fi poll', () => {
  test('asks "http://" + ip every 2 s, no-cors, overlapping, logging each failure', async () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    const wizard = await renderWizard();
    await wizard.reach(3);
    expect(screen.getByText('Waiting for connection...')).toBeTruthy();
    await wizard.advance(1999);
    expect(wizard.polls).toHaveLength(0);
    await wizard.advance(1);
    expect(wizard.polls.map((poll) => [poll.url, poll.init])).toEqual([
      ['http://192.168.4.1', { mode: 'no-cors' }],
    ]);
    // The first request has not ended, and the next one goes out anyway.
    await wizard.advance(2000);
    expect(wizard.polls).toHaveLength(2);
    wizard.polls[1].reject(new TypeError('Failed to fetch'));
    await wizard.advance(0);
    expect(log).toHaveBeenCalledWith('Polling for glasses WiFi...');
    expect(wizard.step()).toBe(3);

    // Any answer counts, whatever its status.
    wizard.polls[0].resolve(new Response(null, { status: 404 }));
    await wizard.advance(0);
    expect(wizard.step()).toBe(4);
    await wizard.advance(10_000);
    expect(wizard.polls).toHaveLength(2);
  });

  test('restarts at a new ip from a later reply', async () => {
    const wizard = await renderWizard();
    await wizard.reach(3);
    await wizard.advance(1000);
    await wizard.notify('{"ssid0":"B","pwd":"b","http0":"http://192.168.0.1/up"}');
    await wizard.advance(1000);
    expect(wizard.polls).toHaveLength(0);
    await wizard.advance(1000);
    expect(wizard.polls.map((poll) => poll.url)).toEqual(['http://192.168.0.1']);
  });

  test('an answer that comes after leaving step 3 does not move the wizard', async () => {
    const wizard = await renderWizard();
    await wizard.reach(3);
    await wizard.advance(2000);
    await wizard.click('Back');
    wizard.polls[0].resolve(new Response());
    await wizard.advance(0);
    expect(wizard.step()).toBe(2);
    await wizard.advance(10_000);
    expect(wizard.polls).toHaveLength(1);
  });

  test.each([
    ['Back', (w: Wizard) => w.click('Back'), async () => {}],
    ['Cancel OTA', (w: Wizard) => w.click('Cancel OTA'), (w: Wizard) => w.beginUpgrade()],
    [
      'Start Over',
      async (w: Wizard) => {
        await flashOk(w);
        await w.dropLink();
        await w.advance(195_000);
        await w.click('Start Over');
      },
      async (w: Wizard) => {
        // The device and its server are kept, so Begin Upgrade is offered at once.
        await w.reach(2);
        await w.beginUpgrade();
      },
    ],
  ])('polls again after %s from step 4', async (_, leave, backToStep3) => {
    const wizard = await renderWizard();
    await wizard.reach(4);
    await leave(wizard);
    await backToStep3(wizard);
    expect(wizard.step()).toBe(3);
    expect(screen.getByText('Waiting for connection...')).toBeTruthy();
    await wizard.answerPoll();
    expect(wizard.step()).toBe(4);
  });
});

describe('flash', () => {
  test('success sends ip and endpoint, then counts 105 s down and waits for the reboot', async () => {
    const wizard = await renderWizard();
    await wizard.reach(4);
    expect(wizard.stepAlerts()).toEqual([]);
    await wizard.click('Flash Firmware');
    expect(wizard.shell.last('flash_device').args).toEqual({ ip: '192.168.4.1', endpoint: '/update' });
    expect(wizard.stepAlerts()).toEqual(['Sending firmware to glasses...']);
    for (const name of ['Flash Firmware', 'Back', 'Cancel OTA']) {
      expect(wizard.button(name).disabled).toBe(true);
    }

    await wizard.resolve('flash_device', 'Firmware flashed successfully');
    expect(wizard.hasButton('Flash Firmware')).toBe(false);
    expect(screen.getByText('Decompressing Update')).toBeTruthy();
    expect(screen.getByText('105s')).toBeTruthy();
    expect(bar()).toBe(0);
    expect(wizard.stepAlerts()[0]).toBe('Decompressing update...');

    await wizard.advance(1000);
    expect(screen.getByText('104s')).toBeTruthy();
    expect(bar()).toBe(Math.round((1 / 105) * 100));
    await wizard.advance(103_000);
    expect(screen.getByText('1s')).toBeTruthy();
    await wizard.advance(1000);
    // Waiting for the reboot: no time limit, buttons back but disabled.
    expect(screen.queryByText('Decompressing Update')).toBeNull();
    await wizard.advance(600_000);
    expect(wizard.stepAlerts()).toEqual(['Decompressing update...']);
    for (const name of ['Flash Firmware', 'Back', 'Cancel OTA']) {
      expect(wizard.button(name).disabled).toBe(true);
    }
  });

  test('failure shows the error beneath Retry; Retry goes back to step 3', async () => {
    const wizard = await renderWizard();
    await wizard.reach(4);
    await wizard.click('Flash Firmware');
    await wizard.reject('flash_device', 'Failed to connect to device: timed out');
    expect(wizard.stepAlerts()).toEqual([
      'Error: Failed to connect to device: timed out. Please check your connection and try again.',
    ]);
    expect(wizard.hasButton('Flash Firmware')).toBe(false);
    for (const name of ['Retry', 'Back', 'Cancel OTA']) {
      expect(wizard.button(name).disabled).toBe(false);
    }
    await wizard.click('Retry');
    expect(wizard.step()).toBe(3);
    await wizard.answerPoll();
    expect(wizard.stepAlerts()).toEqual([]);
    expect(wizard.hasButton('Flash Firmware')).toBe(true);
  });

  test('a link drop during the flash installs for 195 s, then completes', async () => {
    const wizard = await renderWizard();
    await wizard.reach(4);
    await flashOk(wizard);
    await wizard.advance(40_000);
    await wizard.dropLink();
    expect(wizard.step()).toBe(4);
    expect(screen.queryByText('Decompressing Update')).toBeNull();
    expect(screen.getByText('Installing Update')).toBeTruthy();
    expect(screen.getByText('195s')).toBeTruthy();
    expect(bar()).toBe(0);
    expect(wizard.stepAlerts()[0]).toBe('Applying update...');
    expect(wizard.hasButton('Back')).toBe(false);

    await wizard.advance(194_999);
    expect(screen.getByText('1s')).toBeTruthy();
    expect(wizard.hasButton('Start Over')).toBe(false);
    await wizard.advance(1);
    expect(screen.queryByText('Installing Update')).toBeNull();
    expect(wizard.stepAlerts()).toEqual([
      'Update complete! Your glasses have been successfully updated.',
    ]);
    expect(wizard.hasButton('Start Over')).toBe(true);

    await wizard.click('Start Over');
    expect(wizard.step()).toBe(0);
    expect(screen.getByLabelText('Firmware URL')).toHaveProperty('value', DEFAULT_URL);
    expect(wizard.stepAlerts()).toEqual(['Download complete! Firmware is ready.']);
  });

  test('a drop while flash_device runs, then success: both countdowns side by side', async () => {
    const wizard = await renderWizard();
    await wizard.reach(4);
    await wizard.click('Flash Firmware');
    await wizard.dropLink();
    expect(screen.getByText('Installing Update')).toBeTruthy();
    await wizard.advance(5000);
    await wizard.resolve('flash_device');
    expect(screen.getByText('Decompressing Update')).toBeTruthy();
    expect(screen.getByText('190s')).toBeTruthy();
    expect(screen.getByText('105s')).toBeTruthy();
    expect(wizard.stepAlerts()[0]).toBe('Decompressing update...');

    await wizard.advance(105_000);
    expect(screen.queryByText('Decompressing Update')).toBeNull();
    expect(wizard.stepAlerts()[0]).toBe('Decompressing update...');
    await wizard.advance(85_000);
    expect(wizard.stepAlerts()).toEqual([
      'Update complete! Your glasses have been successfully updated.',
    ]);
  });

  test('a drop while flash_device runs, then failure: error shown, still completes', async () => {
    const wizard = await renderWizard();
    await wizard.reach(4);
    await wizard.click('Flash Firmware');
    await wizard.dropLink();
    await wizard.reject('flash_device', 'Failed to read response: connection reset');
    expect(wizard.stepAlerts()[0]).toBe(
      'Error: Failed to read response: connection reset. Please check your connection and try again.',
    );
    expect(screen.getByText('Installing Update')).toBeTruthy();
    await wizard.advance(195_000);
    expect(wizard.stepAlerts()).toEqual([
      'Update complete! Your glasses have been successfully updated.',
    ]);
    expect(wizard.hasButton('Start Over')).toBe(true);
  });
});

describe('start-up', () => {
  test.each([
    ['Win32', 'windows'],
    ['MacIntel', 'mac'],
    ['Linux x86_64', 'other'],
    ['Win32 on MacIntel', 'mac'],
  ])('platform text %j counts as %s', async (platform, expected) => {
    const wizard = await renderWizard({ platform });
    await wizard.download();
    const pairingLabel = screen.getByText('Pair with your Computer');
    if (expected === 'mac') {
      expect(wizard.step()).toBe(2);
      expect(wizard.stepText()).toContain('You will be prompted to pair your device.');
      expect(getComputedStyle(pairingLabel).fontStyle).toBe('italic');
      await act(async () => {
        fireEvent.mouseOver(pairingLabel);
      });
      await wizard.advance(1000);
      expect(screen.getByRole('tooltip').textContent).toBe(
        'On macOS, pairing is handled when you connect to the device in the next step.',
      );
      return;
    }
    expect(wizard.step()).toBe(1);
    expect(getComputedStyle(pairingLabel).fontStyle).not.toBe('italic');
    const text = wizard.stepText();
    expect(text).toContain(
      'Important: Please disable Bluetooth on your mobile phone to prevent the glasses from connecting to it accidentally. Once disabled, restart your glasses.',
    );
    expect(text).toContain(
      "Once the glasses restart, pair them with your computer using the system's Bluetooth settings.",
    );
    expect(text.includes('Windows Pairing Instructions')).toBe(expected === 'windows');
    expect(wizard.hasButton('I have Paired My Device')).toBe(true);
    expect(wizard.hasButton('Back')).toBe(true);
  });

  test('the Windows pairing list reads exactly as written', async () => {
    const wizard = await renderWizard();
    await wizard.download();
    expect(screen.getAllByRole('listitem').map((item) => item.textContent)).toEqual([
      'Press Win + A to open Quick Settings, then click the arrow next to the Bluetooth icon. Alternatively, open Settings > Bluetooth & devices.',
      'Click Add device and then select Bluetooth.',
      'Choose your glasses (e.g., `GLASSES-1234`) from the list to pair.',
      'Once paired, click the button below.',
    ]);
  });

  test.each([
    [true, []],
    [
      false,
      [
        'error: Bluetooth is not available. Please ensure your device has a Bluetooth adapter and it is enabled.',
      ],
    ],
    [
      new Error('SecurityError'),
      [
        'error: Could not check Bluetooth availability. On Windows, ensure Location services are enabled.',
      ],
    ],
  ])('availability %s shows %j above the steps; the wizard stays usable', async (availability, expected) => {
    const wizard = await renderWizard({ availability });
    expect(wizard.alerts()).toEqual(expected);
    await wizard.download();
    expect(wizard.step()).toBe(1);
    expect(wizard.alerts().slice(0, expected.length)).toEqual(expected);
  });

  test('without Web Bluetooth the unsupported page replaces the wizard', async () => {
    await renderWizard({ bluetooth: false });
    expect(screen.queryByText('Download Firmware')).toBeNull();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Firmware Updater');
    expect(screen.getByRole('alert').textContent).toBe(
      'Browser Not Supported' +
        'This application requires Web Bluetooth, which is not available in your current browser. For the best experience, please use a desktop version of Google Chrome, Microsoft Edge, or Opera.',
    );
    expect(screen.queryByText('Apply the latest software to your Quvex Orvel glasses')).toBeNull();
  });
});
