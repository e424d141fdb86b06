import type { BluetoothDeviceLike, GattCharacteristic, GattServer } from './webBluetooth';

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

// Chosen when the page is built (VITE_DEFAULT_FIRMWARE_URL).
export const DEFAULT_FIRMWARE_URL: string =
  import.meta.env.VITE_DEFAULT_FIRMWARE_URL ||
  'https://content.quvex.example/share/builds/bes/89-bes_packaged.bin';

export const WIFI_POLL_INTERVAL_MS = 2000;
export const COUNTDOWN_TICK_MS = 1000;
export const DECOMPRESS_SECONDS = 105;
export const INSTALL_SECONDS = 195;

// ---- Steps ------------------------------------------------------------------

/** The wizard's steps, in the order the stepper shows them. */
export const WIZARD_STEPS = ['download', 'pair', 'connect', 'wifi', 'flash'] as const;
export type WizardStep = (typeof WIZARD_STEPS)[number];

export const STEP_LABELS = [
  'Download Firmware',
  'Pair with your Computer',
  'Connect to Device',
  'Connect to Glasses WiFi',
  'Flash Firmware & Finish',
] as const;

/** The step's place in the stepper, which is also its place in `STEP_LABELS`. */
export function stepIndex(step: WizardStep): number {
  return WIZARD_STEPS.indexOf(step);
}

// ---- State ------------------------------------------------------------------

export type HostPlatform = 'windows' | 'mac' | 'other';

export interface WizardState {
  activeStep: WizardStep;
  /** Status of the Bluetooth exchange; only the connect step shows it. */
  connectMessage: StatusMessage | null;
  bluetoothError: string | null;
  bluetoothSupported: boolean;
  hostPlatform: HostPlatform;
  bluetoothDevice: BluetoothDeviceLike | null;
  gattServer: GattServer | null;
  isConnecting: boolean;
  writeCharacteristic: GattCharacteristic | null;
  wifiInfo: WifiInfo;
  isPollingWifi: boolean;
  wifiJoined: boolean;
  firmwareUrl: string;
  downloadMessage: StatusMessage | null;
  isDownloading: boolean;
  flashMessage: StatusMessage | null;
  isFlashing: boolean;
  flashFailed: boolean;
  decompressSeconds: number;
  isInstalling: boolean;
  installSeconds: number;
  updateComplete: boolean;
}

/** The platform text decides the platform; one that names both counts as macOS. */
export function detectHostPlatform(platformText: string): HostPlatform {
  const platform = platformText.toUpperCase();
  let detected: HostPlatform = 'other';
  if (platform.includes('WIN')) detected = 'windows';
  if (platform.includes('MAC')) detected = 'mac';
  return detected;
}

/** The state when the wizard is first shown, from what the web view offers. */
export function initialWizardState(
  bluetoothSupported: boolean,
  platformText: string,
): WizardState {
  return {
    activeStep: 'download',
    connectMessage: null,
    bluetoothError: null,
    bluetoothSupported,
    hostPlatform: detectHostPlatform(platformText),
    bluetoothDevice: null,
    gattServer: null,
    isConnecting: false,
    writeCharacteristic: null,
    wifiInfo: INITIAL_WIFI_INFO,
    isPollingWifi: false,
    wifiJoined: false,
    firmwareUrl: DEFAULT_FIRMWARE_URL,
    downloadMessage: null,
    isDownloading: false,
    flashMessage: null,
    isFlashing: false,
    flashFailed: false,
    decompressSeconds: 0,
    isInstalling: false,
    installSeconds: 0,
    updateComplete: false,
  };
}

/** The buttons of the Wi-Fi and flash steps wait while a flash or install runs. */
export function isFlashBusy(state: WizardState): boolean {
  return state.isFlashing || state.isInstalling;
}

/** The Wi-Fi poll runs while the Wi-Fi step is open and the hotspot not yet joined. */
export function isWifiPollActive(state: WizardState): boolean {
  return state.activeStep === 'wifi' && !state.wifiJoined;
}

// ---- Events -----------------------------------------------------------------

/** Everything that moves the wizard; `reason` is a failure's own text. */
export type WizardEvent =
  // Start-up
  | { type: 'availabilityChecked'; available: boolean }
  | { type: 'availabilityUnknown' }
  // Download
  | { type: 'urlEdited'; firmwareUrl: string }
  | { type: 'urlMissing' }
  | { type: 'downloadStarted' }
  | { type: 'downloadDone' }
  | { type: 'downloadFailed'; reason: string }
  // Plain step buttons
  | { type: 'pairingConfirmed' }
  | { type: 'backPressed'; from: Exclude<WizardStep, 'download'> }
  // Bluetooth link
  | { type: 'bluetoothMissing' }
  | { type: 'searchStarted' }
  | { type: 'deviceChosen'; device: BluetoothDeviceLike }
  | { type: 'gattConnected' }
  | { type: 'connectionSettled'; server: GattServer }
  | { type: 'connectFailed'; reason: string }
  | { type: 'linkDropped' }
  // Glasses' update service
  | { type: 'serverMissing' }
  | { type: 'otaServiceRequested' }
  | { type: 'writeCharacteristicFound'; characteristic: GattCharacteristic }
  | { type: 'otaServiceFailed'; reason: string }
  | { type: 'credentialsRequested' }
  | { type: 'startOtaFailed'; reason: string }
  | { type: 'credentialsInvalid' }
  | { type: 'credentialsReceived'; wifiInfo: WifiInfo }
  | { type: 'cancelRefused' }
  | { type: 'cancelStarted' }
  | { type: 'otaCancelled' }
  | { type: 'cancelFailed'; reason: string }
  // Wi-Fi poll
  | { type: 'pollStarted' }
  | { type: 'wifiAnswered' }
  // Flash and finish
  | { type: 'flashStarted' }
  | { type: 'flashDone' }
  | { type: 'flashFailed'; reason: string }
  | { type: 'retryPressed' }
  | { type: 'startOverPressed' }
  | { type: 'decompressTicked' }
  | { type: 'installTicked' };

const info = (msg: string): StatusMessage => ({ msg, type: 'info' });
const success = (msg: string): StatusMessage => ({ msg, type: 'success' });
const failure = (msg: string): StatusMessage => ({ msg, type: 'error' });

/** Where each step's Back button leads. */
function stepBefore(state: WizardState, from: Exclude<WizardStep, 'download'>): WizardStep {
  switch (from) {
    case 'pair':
      return 'download';
    case 'connect':
      return state.hostPlatform === 'mac' ? 'download' : 'pair';
    case 'wifi':
      return 'connect';
    case 'flash':
      return 'wifi';
  }
}

// Every way back to the Wi-Fi step (Retry, Back from the flash step) clears
// wifiJoined, and so do Start Over and a successful Cancel OTA: otherwise the
// Wi-Fi step would neither poll nor ever lead on to the flash step again.
export function wizardReducer(state: WizardState, event: WizardEvent): WizardState {
  switch (event.type) {
    // ---- Start-up: the answer only decides the notice above the steps.
    case 'availabilityChecked':
      return {
        ...state,
        bluetoothError: event.available
          ? null
          : 'Bluetooth is not available. Please ensure your device has a Bluetooth adapter and it is enabled.',
      };
    case 'availabilityUnknown':
      return {
        ...state,
        bluetoothError:
          'Could not check Bluetooth availability. On Windows, ensure Location services are enabled.',
      };

    // ---- Download
    case 'urlEdited':
      return { ...state, firmwareUrl: event.firmwareUrl };
    case 'urlMissing':
      return { ...state, downloadMessage: failure('Please enter a firmware URL.') };
    case 'downloadStarted':
      return {
        ...state,
        isDownloading: true,
        downloadMessage: info('Downloading and preparing firmware...'),
      };
    case 'downloadDone':
      return {
        ...state,
        downloadMessage: success('Download complete! Firmware is ready.'),
        activeStep: state.hostPlatform === 'mac' ? 'connect' : 'pair',
        isDownloading: false,
      };
    case 'downloadFailed':
      return {
        ...state,
        downloadMessage: failure(`Error: ${event.reason}`),
        isDownloading: false,
      };

    // ---- Plain step buttons
    case 'pairingConfirmed':
      return { ...state, activeStep: 'connect' };
    case 'backPressed':
      return {
        ...state,
        activeStep: stepBefore(state, event.from),
        wifiJoined: event.from === 'flash' ? false : state.wifiJoined,
      };

    // ---- Bluetooth link
    case 'bluetoothMissing':
      return { ...state, connectMessage: failure('Web Bluetooth is not available on this browser.') };
    case 'searchStarted':
      return { ...state, connectMessage: info('Searching for glasses...') };
    case 'deviceChosen':
      return {
        ...state,
        bluetoothDevice: event.device,
        isConnecting: true,
        connectMessage: info(`Found ${event.device.name ?? ''}. Connecting...`),
      };
    case 'gattConnected':
      return { ...state, connectMessage: info('Connection successful. Initializing services...') };
    case 'connectionSettled':
      return {
        ...state,
        gattServer: event.server,
        isConnecting: false,
        connectMessage: success('Ready to proceed. Click Begin Upgrade.'),
      };
    case 'connectFailed':
      return { ...state, isConnecting: false, connectMessage: failure(`Error: ${event.reason}.`) };
    case 'linkDropped':
      // The state of this moment decides, not that of when the listener was added.
      if (state.isFlashing) {
        // The glasses dropped the link to reboot into installing.
        return {
          ...state,
          isInstalling: true,
          isFlashing: false,
          decompressSeconds: 0,
          flashMessage: info('Applying update...'),
          installSeconds: INSTALL_SECONDS,
        };
      }
      // Only forgets the device; the link itself is never closed from here.
      return {
        ...state,
        bluetoothDevice: null,
        gattServer: null,
        isConnecting: false,
        connectMessage: info('Device disconnected.'),
        activeStep: 'connect',
      };

    // ---- Glasses' update service
    case 'serverMissing':
      return { ...state, connectMessage: failure('GATT Server not available.') };
    case 'otaServiceRequested':
      return { ...state, connectMessage: info('Accessing OTA service...') };
    case 'writeCharacteristicFound':
      return { ...state, writeCharacteristic: event.characteristic };
    case 'otaServiceFailed':
      return { ...state, connectMessage: failure(`Error: ${event.reason}.`) };
    case 'credentialsRequested':
      return { ...state, connectMessage: info('Requesting WiFi credentials from glasses...') };
    case 'startOtaFailed':
      return { ...state, connectMessage: failure(`Error sending OTA command: ${event.reason}.`) };
    case 'credentialsInvalid':
      return { ...state, connectMessage: failure('Failed to parse WiFi credentials from device.') };
    case 'credentialsReceived':
      return {
        ...state,
        wifiInfo: event.wifiInfo,
        connectMessage: success('Success! WiFi credentials received.'),
        activeStep: 'wifi',
      };
    case 'cancelRefused':
      return { ...state, connectMessage: failure('Cannot cancel: No active write characteristic.') };
    case 'cancelStarted':
      return { ...state, connectMessage: info('Sending Cancel OTA command...') };
    case 'otaCancelled':
      return {
        ...state,
        connectMessage: success('OTA process cancelled successfully. Please restart the process.'),
        isFlashing: false,
        wifiJoined: false,
        activeStep: 'connect',
      };
    case 'cancelFailed':
      return { ...state, connectMessage: failure(`Error cancelling OTA: ${event.reason}`) };

    // ---- Wi-Fi poll
    case 'pollStarted':
      return { ...state, isPollingWifi: true };
    case 'wifiAnswered':
      return { ...state, wifiJoined: true, isPollingWifi: false, activeStep: 'flash' };

    // ---- Flash and finish
    case 'flashStarted':
      return {
        ...state,
        flashFailed: false,
        isFlashing: true,
        flashMessage: info('Sending firmware to glasses...'),
      };
    case 'flashDone':
      // Still flashing: the glasses' reboot shows as the Bluetooth link dropping.
      return {
        ...state,
        flashMessage: info('Decompressing update...'),
        decompressSeconds: DECOMPRESS_SECONDS,
      };
    case 'flashFailed':
      return {
        ...state,
        isFlashing: false,
        flashMessage: failure(
          `Error: ${event.reason}. Please check your connection and try again.`,
        ),
        flashFailed: true,
      };
    case 'retryPressed':
      return {
        ...state,
        flashFailed: false,
        flashMessage: null,
        wifiJoined: false,
        isFlashing: false,
        activeStep: 'wifi',
      };
    case 'startOverPressed':
      return {
        ...state,
        activeStep: 'download',
        updateComplete: false,
        flashMessage: null,
        flashFailed: false,
        wifiJoined: false,
      };

    // ---- Countdowns and completion
    case 'decompressTicked':
      return { ...state, decompressSeconds: Math.max(0, state.decompressSeconds - 1) };
    case 'installTicked': {
      const installSeconds = Math.max(0, state.installSeconds - 1);
      // Completion comes from the install countdown alone.
      if (state.isInstalling && installSeconds === 0) {
        return {
          ...state,
          installSeconds,
          isInstalling: false,
          updateComplete: true,
          flashMessage: success('Update complete! Your glasses have been successfully updated.'),
        };
      }
      return { ...state, installSeconds };
    }
  }
}
