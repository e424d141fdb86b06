import { createServer, type Server } from 'node:http';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { extname, join, normalize, sep } from 'node:path';
import type { AddressInfo } from 'node:net';
import { chromium, type BrowserContext, type Page, type Route } from 'playwright-core';

export const DIST_DIR = new URL('../dist/', import.meta.url).pathname;

const CONTENT_TYPES: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json',
  '.ico': 'image/vnd.microsoft.icon',
};

/** Serves dist on 127.0.0.1 the way the shell serves it: no extra headers. */
export async function startDistServer(): Promise<{ origin: string; close(): Promise<void> }> {
  const server: Server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    const file = normalize(join(DIST_DIR, path === '/' ? 'index.html' : path));
    if (!file.startsWith(DIST_DIR.replace(/\/$/, '') + sep)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': CONTENT_TYPES[extname(file)] ?? 'text/html' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

export interface InterceptedRequest {
  url: string;
  answered: boolean;
}

/**
 * Debian's Chromium with a fresh profile. Every request that is not for the
 * loopback server goes through the route handler: the two device addresses
 * are answered from here, everything else is aborted, so nothing leaves the
 * machine.
 */
export async function launchBrowser(): Promise<{
  context: BrowserContext;
  intercepted: InterceptedRequest[];
  close(): Promise<void>;
}> {
  const profile = await mkdtemp(join(tmpdir(), 'wizard-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 1280, height: 1000 },
    serviceWorkers: 'block',
  });
  const intercepted: InterceptedRequest[] = [];
  await context.route('**/*', async (route: Route) => {
    const url = new URL(route.request().url());
    if (url.hostname === '127.0.0.1' && url.protocol === 'http:') {
      await route.continue();
      return;
    }
    const deviceAddress =
      url.protocol === 'http:' &&
      url.port === '' &&
      (url.hostname === '192.168.4.1' || url.hostname === '192.168.0.1');
    intercepted.push({ url: url.href, answered: deviceAddress });
    if (deviceAddress) {
      await route.fulfill({ status: 404, contentType: 'text/plain', body: 'glasses' });
    } else {
      await route.abort('addressunreachable');
    }
  });
  return {
    context,
    intercepted,
    close: async () => {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

export interface FakeOptions {
  platform: string;
  bluetooth: boolean;
  /** Text of the credentials notification that answers START_OTA. */
  reply: string;
  /** Per command: resolve with "ok", or reject with this text. */
  invokeErrors: Record<string, string>;
}

/**
 * Runs in the page before its scripts: the shell's invoke function and a small
 * Web Bluetooth. window.__fake lets the test see calls and drop the link.
 */
export function installFakes(options: FakeOptions): void {
  const w = window as unknown as Record<string, unknown>;
  const invokeCalls: unknown[] = [];
  const writes: number[][] = [];
  const violations: string[] = [];
  document.addEventListener('securitypolicyviolation', (event) => {
    violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
  w.__SHELL_INTERNALS__ = {
    invoke(cmd: string, args: unknown, opts: unknown) {
      invokeCalls.push({ cmd, args, opts });
      const error = options.invokeErrors[cmd];
      return error === undefined ? Promise.resolve('ok') : Promise.reject(error);
    },
  };
  Object.defineProperty(navigator, 'platform', { get: () => options.platform });

  class Characteristic extends EventTarget {
    value: DataView | null = null;
    async startNotifications() {
      return this;
    }
    async stopNotifications() {
      return this;
    }
    async writeValue(data: Uint8Array) {
      writes.push(Array.from(data));
      if (data[4] === 0x13) {
        // Not a timer: the page's timers are under the test's clock.
        queueMicrotask(() => {
          notify.value = new DataView(new TextEncoder().encode(options.reply).buffer);
          notify.dispatchEvent(new Event('characteristicvaluechanged'));
        });
      }
    }
  }
  const notify = new Characteristic();
  const write = new Characteristic();
  const service = {
    async getCharacteristic(uuid: string) {
      return uuid.endsWith('0001') ? notify : write;
    },
  };
  const server = {
    connected: false,
    async connect() {
      server.connected = true;
      return server;
    },
    async getPrimaryService() {
      return service;
    },
  };
  class Device extends EventTarget {
    name = 'GLASSES-1234';
    gatt = server;
  }
  const device = new Device();
  if (options.bluetooth) {
    Object.defineProperty(navigator, 'bluetooth', {
      value: {
        getAvailability: async () => true,
        requestDevice: async () => device,
      },
    });
  } else {
    Object.defineProperty(navigator, 'bluetooth', { value: undefined });
  }
  w.__fake = {
    invokeCalls,
    writes,
    violations,
    dropLink() {
      server.connected = false;
      device.dispatchEvent(new Event('gattserverdisconnected'));
    },
  };
}

export const DEFAULT_FAKES: FakeOptions = {
  platform: 'Win32',
  bluetooth: true,
  reply:
    'OK {"ssid0":"GLASSES-HOTSPOT","pwd":"s3cret-pass","http0":"http://192.168.4.1/update"} end',
  invokeErrors: {},
};

const CLOCK_START = Date.UTC(2025, 0, 1);

export async function openWizard(
  context: BrowserContext,
  origin: string,
  fakes: Partial<FakeOptions> = {},
): Promise<{ page: Page; console: string[] }> {
  const page = await context.newPage();
  const console: string[] = [];
  page.on('console', (message) => console.push(message.text()));
  await page.addInitScript(installFakes, { ...DEFAULT_FAKES, ...fakes });
  // Page timers move only when the test says so.
  await page.clock.install({ time: CLOCK_START });
  await page.clock.pauseAt(CLOCK_START + 1000);
  await page.goto(`${origin}/`);
  return { page, console };
}
