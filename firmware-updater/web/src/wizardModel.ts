/** The content of one status alert. */
export interface StatusMessage {
  msg: string;
  type: 'info' | 'success' | 'error';
}

/** The glasses' hotspot and upload address, as the glasses reported them. */
export interface WifiInfo {
  ssid: string;
  password: string;
  /** Host as the page addresses it, with ":port" when the upload URL names one. */
  ip: string;
  endpoint: string;
}

export const DEFAULT_DEVICE_IP = '192.168.4.1';
export const DEFAULT_UPLOAD_PATH = '/update';

export const INITIAL_WIFI_INFO: WifiInfo = {
  ssid: '-',
  password: '-',
  ip: DEFAULT_DEVICE_IP,
  endpoint: DEFAULT_UPLOAD_PATH,
};

export const STEP_LABELS = [
  'Download Firmware',
  'Pair with your Computer',
  'Connect to Device',
  'Connect to Glasses WiFi',
  'Flash Firmware & Finish',
] as const;

// Chosen when the page is built (VITE_DEFAULT_FIRMWARE_URL).
export const DEFAULT_FIRMWARE_URL: string =
  import.meta.env.VITE_DEFAULT_FIRMWARE_URL ||
  'https://content.quvex.example/share/builds/bes/89-bes_packaged.bin';

export const WIFI_POLL_INTERVAL_MS = 2000;
export const COUNTDOWN_TICK_MS = 1000;
export const DECOMPRESS_SECONDS = 105;
export const INSTALL_SECONDS = 195;
