import { mkdirSync } from 'node:fs';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { launchBrowser, openWizard, startDistServer, type InterceptedRequest } from './harness';

const SHOTS = new URL('../../../test-artifacts/wizard/', import.meta.url).pathname;

let server: Awaited<ReturnType<typeof startDistServer>>;
let browser: Awaited<ReturnType<typeof launchBrowser>>;
let context: BrowserContext;
let intercepted: InterceptedRequest[];

beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  server = await startDistServer();
  browser = await launchBrowser();
  context = browser.context;
  intercepted = browser.intercepted;
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

async function shot(page: Page, name: string) {
  // Let the step's collapse finish: its end is a page timer, its motion is CSS.
  await page.clock.runFor(600);
  await page.waitForTimeout(400);
  await page.screenshot({ path: `${SHOTS}${name}.png`, fullPage: true });
}

async function visible(page: Page, text: string) {
  await page.getByText(text, { exact: true }).first().waitFor({ state: 'visible' });
}

// One second at a time: a single long runFor fires the countdown's interval
// only once, while stepwise it ticks as in real time.
async function seconds(page: Page, count: number) {
  for (let i = 0; i < count; i += 1) await page.clock.runFor(1000);
}

async function fake<T>(page: Page, expression: string): Promise<T> {
  return page.evaluate(expression) as Promise<T>;
}

/** Download, pair, connect and Begin Upgrade: ends in step 3. */
async function reachWifiStep(page: Page) {
  await page.getByRole('button', { name: 'Download' }).click();
  await page.getByRole('button', { name: 'I have Paired My Device' }).click();
  await page.getByRole('button', { name: 'Find and Connect to Glasses' }).click();
  await visible(page, 'Connection successful. Initializing services...');
  await page.clock.runFor(3000);
  await page.getByRole('button', { name: 'Begin Upgrade' }).click();
  await visible(page, 'Requesting WiFi credentials from glasses...');
  await page.clock.runFor(1000);
  await visible(page, 'Waiting for connection...');
}

describe('wizard in Chromium', () => {
  test('walks from download to the installed update', async () => {
    const { page } = await openWizard(context, server.origin);
    await visible(page, 'The firmware will be downloaded and prepared for the update.');
    await shot(page, '0-download');

    await page.getByRole('button', { name: 'Download' }).click();
    await visible(page, 'Windows Pairing Instructions');
    await shot(page, '1-pair-windows');

    await page.getByRole('button', { name: 'I have Paired My Device' }).click();
    await page.getByRole('button', { name: 'Find and Connect to Glasses' }).click();
    await visible(page, 'Connection successful. Initializing services...');
    await shot(page, '2-connecting');
    await page.clock.runFor(3000);
    await visible(page, 'Ready to proceed. Click Begin Upgrade.');
    await shot(page, '2-ready');

    await page.getByRole('button', { name: 'Begin Upgrade' }).click();
    await page.clock.runFor(1000);
    await visible(page, 'Waiting for connection...');
    await visible(page, 'Password: s3cret-pass');
    await shot(page, '3-wifi');
    expect(await fake(page, '__fake.writes')).toEqual([[1, 1, 1, 2, 0x13, 1, 0, 0]]);

    // The poll's first request goes out 2 s after the step opens; the
    // intercepting handler answers it with a 404, which counts as joined.
    await page.clock.runFor(2000);
    await visible(page, 'Flash Firmware');
    expect(intercepted).toContainEqual({ url: 'http://192.168.4.1/', answered: true });
    await shot(page, '4-ready');

    await page.getByRole('button', { name: 'Flash Firmware' }).click();
    await visible(page, 'Decompressing Update');
    await seconds(page, 30);
    await visible(page, '75s');
    await shot(page, '4-decompressing');

    await page.evaluate('__fake.dropLink()');
    await visible(page, 'Installing Update');
    await seconds(page, 95);
    await visible(page, '100s');
    await shot(page, '4-installing');

    await seconds(page, 100);
    await visible(page, 'Update complete! Your glasses have been successfully updated.');
    await shot(page, '4-complete');

    expect(await fake(page, '__fake.invokeCalls')).toEqual([
      {
        cmd: 'download_firmware',
        args: { firmwareUrl: 'https://content.quvex.example/share/builds/bes/89-bes_packaged.bin' },
      },
      { cmd: 'flash_device', args: { ip: '192.168.4.1', endpoint: '/update' } },
    ]);
    // Styles come from the stylesheet and the component library's inline
    // style elements; neither may trip the policy.
    expect(await fake(page, '__fake.violations')).toEqual([]);
    await page.close();
  });

  test.each([
    ['another address', 'http://10.9.9.9/update', 'http://10.9.9.9/'],
    ['a device address on another port', 'http://192.168.4.1:8080/update', 'http://192.168.4.1:8080/'],
  ])('the policy refuses a poll of %s', async (_, http0, polled) => {
    const { page, console } = await openWizard(context, server.origin, {
      reply: `{"ssid0":"GLASSES-HOTSPOT","pwd":"pw","http0":"${http0}"}`,
    });
    await reachWifiStep(page);
    await page.clock.runFor(6000);
    await page.waitForFunction('__fake.violations.length >= 3');

    expect(await fake(page, '__fake.violations')).toContain(`connect-src ${polled}`);
    expect(console.some((line) => line.includes('Content Security Policy'))).toBe(true);
    expect(console.filter((line) => line === 'Polling for glasses WiFi...').length).toBeGreaterThan(
      2,
    );
    // Refused inside the page: the request never reached the network layer.
    expect(intercepted.filter((request) => request.url === polled)).toEqual([]);
    await visible(page, 'Waiting for connection...');
    await page.close();
  });

  test('macOS skips pairing and shows its hint', async () => {
    const { page } = await openWizard(context, server.origin, { platform: 'MacIntel' });
    await page.getByRole('button', { name: 'Download' }).click();
    await visible(page, 'Allow the browser to connect to your glasses to retrieve WiFi credentials. You will be prompted to pair your device.');
    await page.getByText('Pair with your Computer').hover();
    await page.clock.runFor(500);
    await visible(page, 'On macOS, pairing is handled when you connect to the device in the next step.');
    await shot(page, '2-connect-mac');
    await page.close();
  });

  test('failures show their texts', async () => {
    const { page } = await openWizard(context, server.origin, {
      invokeErrors: {
        download_firmware: 'Failed to download firmware: error sending request',
      },
    });
    await page.getByRole('button', { name: 'Download' }).click();
    await visible(page, 'Error: Failed to download firmware: error sending request');
    await shot(page, '0-download-error');
    await page.close();

    const flashing = await openWizard(context, server.origin, {
      invokeErrors: { flash_device: 'Failed to connect: Connection refused (os error 111)' },
    });
    await reachWifiStep(flashing.page);
    await flashing.page.clock.runFor(2000);
    await flashing.page.getByRole('button', { name: 'Flash Firmware' }).click();
    await visible(
      flashing.page,
      'Error: Failed to connect: Connection refused (os error 111). Please check your connection and try again.',
    );
    await flashing.page.getByRole('button', { name: 'Retry' }).waitFor();
    await shot(flashing.page, '4-flash-failed');
    await flashing.page.close();
  });

  test('without Web Bluetooth the unsupported page is shown', async () => {
    const { page } = await openWizard(context, server.origin, { bluetooth: false });
    await visible(page, 'Browser Not Supported');
    await shot(page, 'unsupported');
    await page.close();
  });
});
