// The part of Web Bluetooth that the wizard uses. TypeScript's DOM library has
// no Web Bluetooth types, and the shell offers only this subset anyway.

export interface GattCharacteristic extends EventTarget {
  readonly value?: DataView | null;
  startNotifications(): Promise<unknown>;
  stopNotifications(): Promise<unknown>;
  writeValue(value: BufferSource): Promise<void>;
}

export interface GattService {
  getCharacteristic(uuid: string): Promise<GattCharacteristic>;
}

export interface GattServer {
  connect(): Promise<GattServer>;
  getPrimaryService(uuid: string): Promise<GattService>;
}

export interface BluetoothDeviceLike extends EventTarget {
  readonly name?: string;
  readonly gatt?: GattServer | null;
}

export interface RequestDeviceOptions {
  filters: { namePrefix: string }[];
  optionalServices: string[];
}

export interface WebBluetooth {
  getAvailability(): Promise<boolean>;
  requestDevice(options: RequestDeviceOptions): Promise<BluetoothDeviceLike>;
}

declare global {
  interface Navigator {
    readonly bluetooth?: WebBluetooth;
  }
}
