import { DEFAULT_DEVICE_IP, DEFAULT_UPLOAD_PATH, type WifiInfo } from './wizardModel';

// The glasses' update service.
export const OTA_SERVICE_UUID = '5e0c9a41-27b3-4d6e-8f15-a3c7d94b0000';
export const OTA_NOTIFY_UUID = '5e0c9a41-27b3-4d6e-8f15-a3c7d94b0001';
export const OTA_WRITE_UUID = '5e0c9a41-27b3-4d6e-8f15-a3c7d94b0002';

export const GLASSES_NAME_PREFIX = 'GLASSES-';

// Only the fifth byte differs: 0x13 starts update mode, 0x14 leaves it.
export const START_OTA = new Uint8Array([0x01, 0x01, 0x01, 0x02, 0x13, 0x01, 0x00, 0x00]);
export const CANCEL_OTA = new Uint8Array([0x01, 0x01, 0x01, 0x02, 0x14, 0x01, 0x00, 0x00]);

export const GATT_SETTLE_MS = 3000;
export const START_OTA_DELAY_MS = 1000;
export const STOP_NOTIFICATIONS_DELAY_MS = 1000;

export type CredentialsReply =
  /** No object in the text: not a reply, nothing to say. */
  | { kind: 'ignored' }
  | { kind: 'invalid' }
  | { kind: 'ok'; wifiInfo: WifiInfo };

/**
 * Reads one notification's text: the JSON object from the first "{" to the
 * last "}" with the hotspot (`ssid0`, `pwd`) and upload URL (`http0`).
 */
export function readCredentialsReply(text: string): CredentialsReply {
  const first = text.indexOf('{');
  const last = text.lastIndexOf('}');
  if (first < 0 || last < 0) return { kind: 'ignored' };
  // With the last "}" before the first "{" this is "", which fails to parse.
  const objectText = text.slice(first, last + 1);
  try {
    return { kind: 'ok', wifiInfo: wifiInfoFromReply(JSON.parse(objectText)) };
  } catch {
    return { kind: 'invalid' };
  }
}

function wifiInfoFromReply(reply: unknown): WifiInfo {
  if (typeof reply !== 'object' || reply === null || Array.isArray(reply)) {
    throw new Error('reply is not an object');
  }
  const data = reply as Record<string, unknown>;
  const ssid = textField(data.ssid0);
  const password = textField(data.pwd);
  const http0 = data.http0;
  if (http0 === undefined || http0 === null || http0 === '') {
    return { ssid, password, ip: DEFAULT_DEVICE_IP, endpoint: DEFAULT_UPLOAD_PATH };
  }
  if (typeof http0 !== 'string') throw new Error('http0 is not text');
  // Throws for anything that is not an absolute URL, such as a missing scheme.
  const endpoint = new URL(http0).pathname;
  const ip = http0.replace(/http:\/\/|https:\/\//, '').split('/')[0];
  return { ssid, password, ip, endpoint };
}

// A hotspot name or password is shown as it came. A number (a password made of
// digits sent as a JSON number) is shown as written; an object or list cannot
// be shown at all, so it makes the reply invalid.
function textField(value: unknown): string {
  if (value === undefined || value === null) return '';
  if (typeof value === 'string') return value;
  if (typeof value === 'number') return String(value);
  throw new Error('not text');
}
