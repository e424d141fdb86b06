import { vi } from 'vitest';

/** A promise that the test settles by hand. */
export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(reason: unknown): void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export interface InvokeCall extends Deferred {
  cmd: string;
  args: unknown;
  options: unknown;
}

/** The shell's invoke function: every call waits until the test settles it. */
export function installFakeShell() {
  const calls: InvokeCall[] = [];
  const invoke = vi.fn((cmd: string, args: unknown, options: unknown) => {
    const call = { cmd, args, options, ...deferred() };
    calls.push(call);
    return call.promise;
  });
  window.__SHELL_INTERNALS__ = { invoke };
  return {
    calls,
    last(cmd: string): InvokeCall {
      const found = calls.filter((call) => call.cmd === cmd).at(-1);
      if (!found) throw new Error(`no ${cmd} call`);
      return found;
    },
  };
}

export class FakeCharacteristic extends EventTarget {
  value: DataView | null = null;
  writes: number[][] = [];
  writeError: unknown = null;
  startNotifications = vi.fn(async () => this);
  stopNotifications = vi.fn(async () => this);

  async writeValue(data: BufferSource) {
    this.writes.push(Array.from(new Uint8Array(data as ArrayBuffer)));
    if (this.writeError) throw this.writeError;
  }

  /** One notification carrying these bytes (text is sent as UTF-8). */
  notify(content: string | number[] | null) {
    if (content === null) this.value = null;
    else {
      const bytes =
        typeof content === 'string' ? new TextEncoder().encode(content) : new Uint8Array(content);
      this.value = new DataView(bytes.buffer);
    }
    this.dispatchEvent(new Event('characteristicvaluechanged'));
  }
}

export class FakeGlasses extends EventTarget {
  name = 'GLASSES-1234';
  notifyCharacteristic = new FakeCharacteristic();
  writeCharacteristic = new FakeCharacteristic();
  /** Per operation, an error to reject with. */
  failures: Partial<Record<'connect' | 'service' | 'notify' | 'write', unknown>> = {};
  connect = deferredOrNow<unknown>();

  gatt: {
    connect(): Promise<unknown>;
    getPrimaryService(uuid: string): Promise<unknown>;
  } | null = {
    connect: async () => {
      if (this.failures.connect) throw this.failures.connect;
      await this.connect.wait();
      return this.gatt;
    },
    getPrimaryService: async (uuid: string) => {
      this.serviceRequests.push(uuid);
      if (this.failures.service) throw this.failures.service;
      return {
        getCharacteristic: async (characteristic: string) => {
          this.characteristicRequests.push(characteristic);
          if (characteristic.endsWith('0001')) {
            if (this.failures.notify) throw this.failures.notify;
            return this.notifyCharacteristic;
          }
          if (this.failures.write) throw this.failures.write;
          return this.writeCharacteristic;
        },
      };
    },
  };

  serviceRequests: string[] = [];
  characteristicRequests: string[] = [];

  dropLink() {
    this.dispatchEvent(new Event('gattserverdisconnected'));
  }
}

/** Resolves at once unless the test holds it back. */
function deferredOrNow<T>() {
  let held: Deferred<T> | null = null;
  return {
    hold() {
      held = deferred<T>();
      return held;
    },
    async wait() {
      if (held) await held.promise;
    },
  };
}

export interface FakeBluetoothOptions {
  availability?: boolean | Error;
  glasses?: FakeGlasses;
}

export function installFakeBluetooth(options: FakeBluetoothOptions = {}) {
  const glasses = options.glasses ?? new FakeGlasses();
  const bluetooth = {
    getAvailability: vi.fn(async () => {
      const availability = options.availability ?? true;
      if (availability instanceof Error) throw availability;
      return availability;
    }),
    chooserError: null as unknown,
    requestDevice: vi.fn(async (_options: unknown) => {
      if (bluetooth.chooserError) throw bluetooth.chooserError;
      return glasses;
    }),
  };
  Object.defineProperty(navigator, 'bluetooth', { value: bluetooth, configurable: true });
  return { bluetooth, glasses };
}

export function removeBluetooth() {
  Object.defineProperty(navigator, 'bluetooth', { value: undefined, configurable: true });
}

export function setPlatform(platform: string) {
  Object.defineProperty(navigator, 'platform', { value: platform, configurable: true });
}

/** fetch with one pending promise per request; the test answers each. */
export function installFakeFetch() {
  const requests: (Deferred<Response> & { url: string; init: RequestInit | undefined })[] = [];
  const fetch = vi.fn((url: string, init?: RequestInit) => {
    const request = { url, init, ...deferred<Response>() };
    requests.push(request);
    return request.promise;
  });
  vi.stubGlobal('fetch', fetch);
  return requests;
}
