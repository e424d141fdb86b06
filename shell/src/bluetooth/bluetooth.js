// navigator.bluetooth for the application's own page. Every call goes to the shell's
// "shellBluetooth" handler, which checks it and carries it out over BlueZ; link and value
// events come back through __shellBluetoothDispatch.
// Runs before any page script, in the top frame only. Each message carries the launch's
// invoke key, which lives in this closure alone; the shell refuses messages without it,
// so other frames and page scripts posting to the handler themselves get nothing.
(() => {
  'use strict';
  const KEY = '@INVOKE_KEY@';
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.shellBluetooth;
  if (!port || 'bluetooth' in Navigator.prototype) return;
  // Taken now, so that page scripts replacing these later cannot reach our traffic.
  const post = port.postMessage.bind(port);
  const Dom = DOMException;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const token = Symbol('internal');
  const devices = new Map();          // device id -> BluetoothDevice
  const characteristics = new Map();  // handle -> BluetoothRemoteGATTCharacteristic
  let valueChanged;  // (characteristic, bytes), set inside its class
  let linkLost;      // (server), set inside its class

  async function call(op, args) {
    // One literal: spreading defines properties, so no setter of the page sees the key.
    const reply = await post({ ...args, op: op, key: KEY });
    if (reply && reply.error) {
      const { name, message } = reply.error;
      throw name === 'TypeError' ? new TypeError(message) : new Dom(message, name);
    }
    return reply ? reply.ok : undefined;
  }

  function illegal(key) {
    if (key !== token) throw new TypeError('Illegal constructor');
  }

  // A BluetoothServiceUUID or BluetoothCharacteristicUUID: a number is a 16- or 32-bit
  // alias; a text is checked by the shell.
  function uuid(value) {
    if (typeof value === 'number') {
      return (value >>> 0).toString(16).padStart(8, '0') + '-0000-1000-8000-00805f9b34fb';
    }
    return String(value);
  }

  function sequence(value, what) {
    if (value === undefined) return undefined;
    if (value === null || typeof value[Symbol.iterator] !== 'function') {
      throw new TypeError(`Failed to execute 'requestDevice' on 'Bluetooth': ${what} is not iterable.`);
    }
    return Array.from(value, uuid);
  }

  function requestOptions(options) {
    if (options === undefined || options === null) options = {};
    if (typeof options !== 'object') {
      throw new TypeError("Failed to execute 'requestDevice' on 'Bluetooth': The provided value is not of type 'RequestDeviceOptions'.");
    }
    const out = {};
    if (options.filters !== undefined) {
      if (options.filters === null || typeof options.filters[Symbol.iterator] !== 'function') {
        throw new TypeError("Failed to execute 'requestDevice' on 'Bluetooth': 'filters' is not iterable.");
      }
      out.filters = Array.from(options.filters, (f) => {
        if (f === null || typeof f !== 'object') {
          throw new TypeError("Failed to execute 'requestDevice' on 'Bluetooth': A filter must be a dictionary.");
        }
        const filter = {};
        if (f.name !== undefined) filter.name = String(f.name);
        if (f.namePrefix !== undefined) filter.namePrefix = String(f.namePrefix);
        if (f.services !== undefined) filter.services = sequence(f.services, "'services'");
        if (f.manufacturerData !== undefined) filter.manufacturerData = true;
        if (f.serviceData !== undefined) filter.serviceData = true;
        return filter;
      });
    }
    if (options.optionalServices !== undefined) {
      out.optionalServices = sequence(options.optionalServices, "'optionalServices'");
    }
    out.acceptAllDevices = Boolean(options.acceptAllDevices);
    return out;
  }

  function bytesOf(value, method) {
    let view;
    if (ArrayBuffer.isView(value)) view = new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    else if (value instanceof ArrayBuffer) view = new Uint8Array(value);
    else {
      throw new TypeError(`Failed to execute '${method}' on 'BluetoothRemoteGATTCharacteristic': The provided value is not of type '(ArrayBuffer or ArrayBufferView)'.`);
    }
    return Array.from(view);
  }

  function dataView(bytes) {
    return new DataView(Uint8Array.from(bytes).buffer);
  }

  // An "onevent" attribute that calls whatever function it holds last.
  function handlerAttribute(proto, type) {
    const slot = new WeakMap();
    Object.defineProperty(proto, 'on' + type, {
      configurable: true,
      enumerable: true,
      get() { return slot.has(this) ? slot.get(this).fn : null; },
      set(fn) {
        let entry = slot.get(this);
        if (!entry) {
          entry = { fn: null };
          slot.set(this, entry);
          this.addEventListener(type, (e) => {
            if (typeof entry.fn === 'function') entry.fn.call(this, e);
          });
        }
        entry.fn = typeof fn === 'function' ? fn : null;
      },
    });
  }

  class BluetoothCharacteristicProperties {
    #flags;
    constructor(key, flags) { illegal(key); this.#flags = flags; }
    get broadcast() { return this.#flags.includes('broadcast'); }
    get read() { return this.#flags.includes('read'); }
    get writeWithoutResponse() { return this.#flags.includes('write-without-response'); }
    get write() { return this.#flags.includes('write'); }
    get notify() { return this.#flags.includes('notify'); }
    get indicate() { return this.#flags.includes('indicate'); }
    get authenticatedSignedWrites() { return this.#flags.includes('authenticated-signed-writes'); }
    get reliableWrite() { return this.#flags.includes('reliable-write'); }
    get writableAuxiliaries() { return this.#flags.includes('writable-auxiliaries'); }
  }

  class BluetoothRemoteGATTCharacteristic extends EventTarget {
    #service; #handle; #uuid; #properties; #value = null;
    constructor(key, service, info) {
      illegal(key);
      super();
      this.#service = service;
      this.#handle = info.handle;
      this.#uuid = info.uuid;
      this.#properties = new BluetoothCharacteristicProperties(token, info.flags.slice());
    }
    get service() { return this.#service; }
    get uuid() { return this.#uuid; }
    get properties() { return this.#properties; }
    get value() { return this.#value; }
    async startNotifications() {
      await call('startNotifications', { characteristic: this.#handle });
      return this;
    }
    async stopNotifications() {
      await call('stopNotifications', { characteristic: this.#handle });
      return this;
    }
    async #write(value, mode, method) {
      const bytes = bytesOf(value, method);
      await call('writeValue', { characteristic: this.#handle, value: bytes, mode });
      this.#value = dataView(bytes);
    }
    writeValue(value) { return this.#write(value, 'any', 'writeValue'); }
    writeValueWithResponse(value) { return this.#write(value, 'with', 'writeValueWithResponse'); }
    writeValueWithoutResponse(value) { return this.#write(value, 'without', 'writeValueWithoutResponse'); }
    static {
      valueChanged = (c, bytes) => {
        c.#value = dataView(bytes);
        dispatch.call(c, new Event('characteristicvaluechanged', { bubbles: true }));
      };
    }
  }
  handlerAttribute(BluetoothRemoteGATTCharacteristic.prototype, 'characteristicvaluechanged');

  class BluetoothRemoteGATTService extends EventTarget {
    #device; #handle; #uuid;
    constructor(key, device, info) {
      illegal(key);
      super();
      this.#device = device;
      this.#handle = info.handle;
      this.#uuid = info.uuid;
    }
    get device() { return this.#device; }
    get uuid() { return this.#uuid; }
    get isPrimary() { return true; }
    async getCharacteristic(characteristic) {
      const info = await call('getCharacteristic', { service: this.#handle, characteristic: uuid(characteristic) });
      let c = characteristics.get(info.handle);
      if (!c) {
        c = new BluetoothRemoteGATTCharacteristic(token, this, info);
        characteristics.set(info.handle, c);
      }
      return c;
    }
  }

  class BluetoothRemoteGATTServer {
    #device; #id; #connected = false; #services = new Map();
    constructor(key, device, id) {
      illegal(key);
      this.#device = device;
      this.#id = id;
    }
    get device() { return this.#device; }
    get connected() { return this.#connected; }
    async connect() {
      await call('connect', { device: this.#id });
      this.#connected = true;
      return this;
    }
    disconnect() {
      if (!this.#connected) return;
      call('disconnect', { device: this.#id }).catch(() => {});
      linkLost(this);
    }
    async getPrimaryService(service) {
      const info = await call('getPrimaryService', { device: this.#id, service: uuid(service) });
      let s = this.#services.get(info.handle);
      if (!s) {
        s = new BluetoothRemoteGATTService(token, this.#device, info);
        this.#services.set(info.handle, s);
      }
      return s;
    }
    static {
      // The link is gone: every attribute object of it is spent.
      linkLost = (server) => {
        server.#connected = false;
        for (const s of server.#services.values()) {
          for (const [h, c] of characteristics) if (c.service === s) characteristics.delete(h);
        }
        server.#services.clear();
        dispatch.call(server.#device, new Event('gattserverdisconnected', { bubbles: true }));
      };
    }
  }

  class BluetoothDevice extends EventTarget {
    #id; #name; #gatt;
    constructor(key, id, name) {
      illegal(key);
      super();
      this.#id = id;
      this.#name = name;
      this.#gatt = new BluetoothRemoteGATTServer(token, this, id);
    }
    get id() { return this.#id; }
    get name() { return this.#name; }
    get gatt() { return this.#gatt; }
  }
  handlerAttribute(BluetoothDevice.prototype, 'gattserverdisconnected');

  class Bluetooth extends EventTarget {
    constructor(key) { illegal(key); super(); }
    async getAvailability() {
      return Boolean(await call('getAvailability', {}));
    }
    async requestDevice(options) {
      const info = await call('requestDevice', { options: requestOptions(options) });
      let device = devices.get(info.id);
      if (!device) {
        device = new BluetoothDevice(token, info.id, info.name === null ? undefined : info.name);
        devices.set(info.id, device);
      }
      return device;
    }
  }
  const bluetooth = new Bluetooth(token);

  Object.defineProperty(Navigator.prototype, 'bluetooth', {
    configurable: true,
    enumerable: true,
    get() { return bluetooth; },
  });
  for (const cls of [Bluetooth, BluetoothDevice, BluetoothRemoteGATTServer, BluetoothRemoteGATTService,
    BluetoothRemoteGATTCharacteristic, BluetoothCharacteristicProperties]) {
    Object.defineProperty(window, cls.name, { configurable: true, writable: true, value: cls });
  }

  // Events from the shell; fixed in place so that the page cannot swap it out.
  Object.defineProperty(window, '__shellBluetoothDispatch', {
    configurable: false,
    enumerable: false,
    writable: false,
    value: Object.freeze(function (event) {
      if (!event || typeof event !== 'object') return;
      if (event.type === 'value') {
        const c = characteristics.get(event.characteristic);
        if (c && Array.isArray(event.value)) valueChanged(c, event.value);
      } else if (event.type === 'disconnected') {
        const device = devices.get(event.device);
        if (device && device.gatt.connected) linkLost(device.gatt);
      }
    }),
  });
})();
