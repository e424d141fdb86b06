import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import Alert from '@mui/material/Alert';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import CircularProgress from '@mui/material/CircularProgress';
import Container from '@mui/material/Container';
import Divider from '@mui/material/Divider';
import LinearProgress from '@mui/material/LinearProgress';
import Paper from '@mui/material/Paper';
import Step from '@mui/material/Step';
import StepContent from '@mui/material/StepContent';
import StepLabel from '@mui/material/StepLabel';
import Stepper from '@mui/material/Stepper';
import TextField from '@mui/material/TextField';
import Tooltip from '@mui/material/Tooltip';
import Typography from '@mui/material/Typography';
import FileDownloadIcon from '@mui/icons-material/FileDownload';
import UsbIcon from '@mui/icons-material/Usb';
import BluetoothIcon from '@mui/icons-material/Bluetooth';
import WifiIcon from '@mui/icons-material/Wifi';
import CloudUploadIcon from '@mui/icons-material/CloudUpload';
import ReplayIcon from '@mui/icons-material/Replay';
import { invokeCommand } from './invokeCommand';
import {
  CANCEL_OTA,
  GATT_SETTLE_MS,
  GLASSES_NAME_PREFIX,
  OTA_NOTIFY_UUID,
  OTA_SERVICE_UUID,
  OTA_WRITE_UUID,
  START_OTA,
  START_OTA_DELAY_MS,
  STOP_NOTIFICATIONS_DELAY_MS,
  readCredentialsReply,
} from './ota';
import {
  COUNTDOWN_TICK_MS,
  DECOMPRESS_SECONDS,
  DEFAULT_FIRMWARE_URL,
  INITIAL_WIFI_INFO,
  INSTALL_SECONDS,
  STEP_LABELS,
  WIFI_POLL_INTERVAL_MS,
  type StatusMessage,
  type WifiInfo,
} from './wizardModel';
import {
  CredentialsBox,
  MacPairingInstructions,
  PageHeader,
  UnsupportedPage,
  WindowsPairingInstructions,
} from './pieces';
import type { BluetoothDeviceLike, GattCharacteristic, GattServer } from './webBluetooth';

type HostPlatform = 'windows' | 'mac' | 'other';

const STEP_ICONS = [FileDownloadIcon, UsbIcon, BluetoothIcon, WifiIcon, CloudUploadIcon];

const MAC_PAIRING_HINT =
  'On macOS, pairing is handled when you connect to the device in the next step.';

/** Message of a Web Bluetooth failure (a DOMException or Error), else its text. */
function failureMessage(error: unknown): string {
  if (typeof error === 'object' && error !== null && 'message' in error) {
    return String((error as { message: unknown }).message);
  }
  return String(error);
}

export default function UpdaterWizard() {
  const [activeStep, setActiveStep] = useState(0);
  const [connectMessage, setConnectMessage] = useState<StatusMessage | null>(null);
  const [bluetoothError, setBluetoothError] = useState<string | null>(null);
  const [bluetoothSupported, setBluetoothSupported] = useState(true);
  const [hostPlatform, setHostPlatform] = useState<HostPlatform>('other');
  const isMac = hostPlatform === 'mac';
  const [bluetoothDevice, setBluetoothDevice] = useState<BluetoothDeviceLike | null>(null);
  const [gattServer, setGattServer] = useState<GattServer | null>(null);
  const [isConnecting, setIsConnecting] = useState(false);
  const [writeCharacteristic, setWriteCharacteristic] = useState<GattCharacteristic | null>(null);
  const [wifiInfo, setWifiInfo] = useState<WifiInfo>(INITIAL_WIFI_INFO);
  const [isPollingWifi, setIsPollingWifi] = useState(false);
  const [wifiJoined, setWifiJoined] = useState(false);
  const [firmwareUrl, setFirmwareUrl] = useState(DEFAULT_FIRMWARE_URL);
  const [downloadMessage, setDownloadMessage] = useState<StatusMessage | null>(null);
  const [isDownloading, setIsDownloading] = useState(false);
  const [flashMessage, setFlashMessage] = useState<StatusMessage | null>(null);
  const [isFlashing, setIsFlashingState] = useState(false);
  const isFlashingRef = useRef(false);
  const [flashFailed, setFlashFailed] = useState(false);
  const [decompressSeconds, setDecompressSeconds] = useState(0);
  const [isInstalling, setIsInstalling] = useState(false);
  const [installSeconds, setInstallSeconds] = useState(0);
  const [updateComplete, setUpdateComplete] = useState(false);

  // The ref changes together with the state, so a disconnect event that comes
  // before the next render already sees the new value.
  const setIsFlashing = useCallback((value: boolean) => {
    isFlashingRef.current = value;
    setIsFlashingState(value);
  }, []);

  // Counts link drops (and Disconnect presses); lets a connection that is still
  // settling notice that its link went away in the meantime.
  const linkGenerationRef = useRef(0);

  // ---- Start-up -----------------------------------------------------------

  useEffect(() => {
    const bluetooth = navigator.bluetooth;
    if (!bluetooth) setBluetoothSupported(false);

    const platform = (navigator.platform || '').toUpperCase();
    let detected: HostPlatform = 'other';
    if (platform.includes('WIN')) detected = 'windows';
    if (platform.includes('MAC')) detected = 'mac';
    setHostPlatform(detected);

    if (bluetooth) {
      // Not awaited: the answer only decides the notice above the steps.
      Promise.resolve()
        .then(() => bluetooth.getAvailability())
        .then(
          (available) =>
            setBluetoothError(
              available
                ? null
                : 'Bluetooth is not available. Please ensure your device has a Bluetooth adapter and it is enabled.',
            ),
          () =>
            setBluetoothError(
              'Could not check Bluetooth availability. On Windows, ensure Location services are enabled.',
            ),
        );
    }
  }, []);

  // ---- Download and flash ---------------------------------------------------

  const handleDownload = async () => {
    // Only a field without any character is refused here; blanks go to the back end.
    if (firmwareUrl === '') {
      setDownloadMessage({ msg: 'Please enter a firmware URL.', type: 'error' });
      return;
    }
    setIsDownloading(true);
    setDownloadMessage({ msg: 'Downloading and preparing firmware...', type: 'info' });
    try {
      await invokeCommand('download_firmware', { firmwareUrl });
      setDownloadMessage({ msg: 'Download complete! Firmware is ready.', type: 'success' });
      setActiveStep(isMac ? 2 : 1);
    } catch (error) {
      setDownloadMessage({ msg: `Error: ${String(error)}`, type: 'error' });
    } finally {
      setIsDownloading(false);
    }
  };

  const handleFlash = async () => {
    setFlashFailed(false);
    setIsFlashing(true);
    setFlashMessage({ msg: 'Sending firmware to glasses...', type: 'info' });
    try {
      await invokeCommand('flash_device', { ip: wifiInfo.ip, endpoint: wifiInfo.endpoint });
      // Still flashing: the glasses' reboot shows as the Bluetooth link dropping.
      setFlashMessage({ msg: 'Decompressing update...', type: 'info' });
      setDecompressSeconds(DECOMPRESS_SECONDS);
    } catch (error) {
      setIsFlashing(false);
      setFlashMessage({
        msg: `Error: ${String(error)}. Please check your connection and try again.`,
        type: 'error',
      });
      setFlashFailed(true);
    }
  };

  const handleRetry = () => {
    setFlashFailed(false);
    setFlashMessage(null);
    setWifiJoined(false);
    setIsFlashing(false);
    setActiveStep(3);
  };

  // Every way back to step 3 clears wifiJoined, or step 3 would neither poll
  // nor ever lead on to step 4 again.
  const handleStartOver = () => {
    setActiveStep(0);
    setUpdateComplete(false);
    setFlashMessage(null);
    setFlashFailed(false);
    setWifiJoined(false);
  };

  const handleBackFromFlash = () => {
    setWifiJoined(false);
    setActiveStep(3);
  };

  // Runs for the device's "gattserverdisconnected" event and for the Disconnect
  // button. It outlives the render that registered it, hence the ref.
  const handleDisconnect = useCallback(() => {
    linkGenerationRef.current += 1;
    if (isFlashingRef.current) {
      // The glasses dropped the link to reboot into installing.
      setIsInstalling(true);
      setIsFlashing(false);
      setDecompressSeconds(0);
      setFlashMessage({ msg: 'Applying update...', type: 'info' });
      setInstallSeconds(INSTALL_SECONDS);
      return;
    }
    // Only forgets the device; the link itself is never closed from here.
    setBluetoothDevice(null);
    setGattServer(null);
    setIsConnecting(false);
    setConnectMessage({ msg: 'Device disconnected.', type: 'info' });
    setActiveStep(2);
  }, [setIsFlashing]);

  // ---- Wi-Fi poll -------------------------------------------------------------

  useEffect(() => {
    if (activeStep !== 3 || wifiJoined) return undefined;
    setIsPollingWifi(true);
    let stopped = false;
    const timer = setInterval(() => {
      // Opaque answer: any HTTP answer at all means the PC is on the hotspot.
      fetch(`http://${wifiInfo.ip}`, { mode: 'no-cors' }).then(
        () => {
          // An answer that arrives after the poll ended must not move the wizard.
          if (stopped) return;
          setWifiJoined(true);
          setIsPollingWifi(false);
          setActiveStep(4);
        },
        () => {
          console.log('Polling for glasses WiFi...');
        },
      );
    }, WIFI_POLL_INTERVAL_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [activeStep, wifiJoined, wifiInfo.ip]);

  // ---- Countdowns and completion --------------------------------------------

  // Each countdown ticks while it is above 0; the interval lives exactly that long.
  const decompressRunning = decompressSeconds > 0;
  useEffect(() => {
    if (!decompressRunning) return undefined;
    const timer = setInterval(
      () => setDecompressSeconds((seconds) => Math.max(0, seconds - 1)),
      COUNTDOWN_TICK_MS,
    );
    return () => clearInterval(timer);
  }, [decompressRunning]);

  const installRunning = installSeconds > 0;
  useEffect(() => {
    if (!installRunning) return undefined;
    const timer = setInterval(
      () => setInstallSeconds((seconds) => Math.max(0, seconds - 1)),
      COUNTDOWN_TICK_MS,
    );
    return () => clearInterval(timer);
  }, [installRunning]);

  useEffect(() => {
    if (isInstalling && installSeconds === 0) {
      setIsInstalling(false);
      setUpdateComplete(true);
      setFlashMessage({
        msg: 'Update complete! Your glasses have been successfully updated.',
        type: 'success',
      });
    }
  }, [isInstalling, installSeconds]);

  // ---- Bluetooth exchange -----------------------------------------------------

  const handleConnect = async () => {
    const bluetooth = navigator.bluetooth;
    if (!bluetooth) {
      setConnectMessage({ msg: 'Web Bluetooth is not available on this browser.', type: 'error' });
      return;
    }
    setConnectMessage({ msg: 'Searching for glasses...', type: 'info' });
    try {
      const device = await bluetooth.requestDevice({
        filters: [{ namePrefix: GLASSES_NAME_PREFIX }],
        optionalServices: [OTA_SERVICE_UUID],
      });
      // Web Bluetooth hands out the same device object when the same glasses
      // are chosen again; the same stable listener is then not added twice.
      device.addEventListener('gattserverdisconnected', handleDisconnect);
      setBluetoothDevice(device);
      setIsConnecting(true);
      setConnectMessage({ msg: `Found ${device.name ?? ''}. Connecting...`, type: 'info' });
      if (!device.gatt) throw new Error('GATT server not available on this device.');
      const linkGeneration = linkGenerationRef.current;
      const server = await device.gatt.connect();
      setConnectMessage({ msg: 'Connection successful. Initializing services...', type: 'info' });
      setTimeout(() => {
        // The link dropped while settling: "Device disconnected." stays.
        if (linkGenerationRef.current !== linkGeneration) return;
        setGattServer(server);
        setIsConnecting(false);
        setConnectMessage({ msg: 'Ready to proceed. Click Begin Upgrade.', type: 'success' });
      }, GATT_SETTLE_MS);
    } catch (error) {
      setIsConnecting(false);
      setConnectMessage({ msg: `Error: ${failureMessage(error)}.`, type: 'error' });
    }
  };

  // One notification is one reply; pieces of several are never joined.
  const handleCredentialsReply = useCallback((event: Event) => {
    const characteristic = event.target as GattCharacteristic | null;
    const value = characteristic?.value;
    if (!value) return;
    const text = new TextDecoder('utf-8').decode(value);
    const reply = readCredentialsReply(text);
    if (reply.kind === 'ignored') return;
    if (reply.kind === 'invalid') {
      setConnectMessage({ msg: 'Failed to parse WiFi credentials from device.', type: 'error' });
      return;
    }
    setWifiInfo(reply.wifiInfo);
    setConnectMessage({ msg: 'Success! WiFi credentials received.', type: 'success' });
    setActiveStep(3);
    setTimeout(() => {
      // Not awaited; a failure to stop changes nothing for the user.
      characteristic!.stopNotifications().catch(() => {});
    }, STOP_NOTIFICATIONS_DELAY_MS);
  }, []);

  const handleBeginUpgrade = async () => {
    if (!gattServer) {
      setConnectMessage({ msg: 'GATT Server not available.', type: 'error' });
      return;
    }
    setConnectMessage({ msg: 'Accessing OTA service...', type: 'info' });
    let otaWrite: GattCharacteristic;
    try {
      const service = await gattServer.getPrimaryService(OTA_SERVICE_UUID);
      const otaNotify = await service.getCharacteristic(OTA_NOTIFY_UUID);
      otaWrite = await service.getCharacteristic(OTA_WRITE_UUID);
      setWriteCharacteristic(otaWrite);
      await otaNotify.startNotifications();
      // The same function each time, so a second Begin Upgrade adds no second listener.
      otaNotify.addEventListener('characteristicvaluechanged', handleCredentialsReply);
    } catch (error) {
      setConnectMessage({ msg: `Error: ${failureMessage(error)}.`, type: 'error' });
      return;
    }
    setConnectMessage({ msg: 'Requesting WiFi credentials from glasses...', type: 'info' });
    setTimeout(() => {
      otaWrite.writeValue(START_OTA).catch((error: unknown) => {
        setConnectMessage({
          msg: `Error sending OTA command: ${failureMessage(error)}.`,
          type: 'error',
        });
      });
    }, START_OTA_DELAY_MS);
  };

  const handleCancelOta = async () => {
    if (!writeCharacteristic) {
      setConnectMessage({ msg: 'Cannot cancel: No active write characteristic.', type: 'error' });
      return;
    }
    setConnectMessage({ msg: 'Sending Cancel OTA command...', type: 'info' });
    try {
      await writeCharacteristic.writeValue(CANCEL_OTA);
      setConnectMessage({
        msg: 'OTA process cancelled successfully. Please restart the process.',
        type: 'success',
      });
      setIsFlashing(false);
      setWifiJoined(false);
      setActiveStep(2);
    } catch (error) {
      setConnectMessage({ msg: `Error cancelling OTA: ${failureMessage(error)}`, type: 'error' });
    }
  };

  // ---- Screens ---------------------------------------------------------------

  if (!bluetoothSupported) return <UnsupportedPage />;

  const flashBusy = isFlashing || isInstalling;

  const stepContent: ReactNode[] = [
    // 0: Download Firmware
    <>
      <Typography variant="body1">
        The firmware will be downloaded and prepared for the update.
      </Typography>
      <TextField
        fullWidth
        variant="outlined"
        margin="normal"
        label="Firmware URL"
        value={firmwareUrl}
        onChange={(event) => setFirmwareUrl(event.target.value)}
      />
      <Box sx={{ mt: 2 }}>
        <Button
          variant="contained"
          onClick={handleDownload}
          disabled={isDownloading}
          startIcon={isDownloading ? <CircularProgress size={20} /> : <FileDownloadIcon />}
        >
          {isDownloading ? 'Downloading...' : 'Download'}
        </Button>
      </Box>
      {downloadMessage && (
        <Alert severity={downloadMessage.type} sx={{ mt: 2 }}>
          {downloadMessage.msg}
        </Alert>
      )}
    </>,

    // 1: Pair with your Computer
    <>
      <Alert severity="info" sx={{ mb: 2 }}>
        <strong>Important:</strong> Please disable Bluetooth on your mobile phone to prevent the
        glasses from connecting to it accidentally. Once disabled, restart your glasses.
      </Alert>
      <Typography variant="body1">
        Once the glasses restart, pair them with your computer using the system&apos;s Bluetooth
        settings.
      </Typography>
      {hostPlatform === 'windows' && <WindowsPairingInstructions />}
      {hostPlatform === 'mac' && <MacPairingInstructions />}
      <Box sx={{ mt: 2 }}>
        <Button variant="contained" onClick={() => setActiveStep(2)}>
          I have Paired My Device
        </Button>
        <Button sx={{ ml: 1 }} onClick={() => setActiveStep(0)}>
          Back
        </Button>
      </Box>
    </>,

    // 2: Connect to Device
    <>
      <Typography variant="body1">
        {isMac
          ? 'Allow the browser to connect to your glasses to retrieve WiFi credentials. You will be prompted to pair your device.'
          : 'Now, allow the browser to connect to your already-paired glasses to retrieve WiFi credentials.'}
      </Typography>
      <Box sx={{ mt: 2 }}>
        {!gattServer && (
          <Button variant="contained" onClick={handleConnect} disabled={isConnecting}>
            {isConnecting ? 'Connecting...' : 'Find and Connect to Glasses'}
          </Button>
        )}
        {gattServer && !isConnecting && (
          <Box
            sx={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center', mb: 1 }}
          >
            <Typography variant="body1">
              Connected to: <strong>{bluetoothDevice?.name}</strong>
            </Typography>
            <Button size="small" variant="outlined" color="error" onClick={handleDisconnect}>
              Disconnect
            </Button>
          </Box>
        )}
        {connectMessage && (
          <Alert
            severity={connectMessage.type}
            sx={{ mt: 2 }}
            icon={isConnecting ? <CircularProgress size={20} /> : undefined}
          >
            {connectMessage.msg}
          </Alert>
        )}
        <Box sx={{ mt: 2 }}>
          <Button onClick={() => setActiveStep(isMac ? 0 : 1)} disabled={isConnecting}>
            Back
          </Button>
          {gattServer && !isConnecting && (
            <Button
              variant="contained"
              color="primary"
              sx={{ ml: 1 }}
              onClick={handleBeginUpgrade}
            >
              Begin Upgrade
            </Button>
          )}
        </Box>
      </Box>
    </>,

    // 3: Connect to Glasses WiFi
    <>
      <Typography variant="body1">
        Connect your computer to the glasses&apos; WiFi hotspot. It may take up to 30 seconds for
        the network to appear in your list of available networks. You may need to click a link to
        change to password entry.
      </Typography>
      <CredentialsBox>
        <Typography variant="body1">
          <strong>Network Name (SSID):</strong> {wifiInfo.ssid}
        </Typography>
        <Typography variant="body1">
          <strong>Password:</strong> {wifiInfo.password}
        </Typography>
      </CredentialsBox>
      {isPollingWifi && (
        <Box sx={{ display: 'flex', alignItems: 'center', mt: 2 }}>
          <CircularProgress size={24} sx={{ mr: 2 }} />
          <Typography variant="body1">Waiting for connection...</Typography>
        </Box>
      )}
      <Box sx={{ mt: 2 }}>
        <Button onClick={() => setActiveStep(2)} disabled={flashBusy}>
          Back
        </Button>
        <Button
          variant="outlined"
          color="warning"
          sx={{ ml: 1 }}
          onClick={handleCancelOta}
          disabled={flashBusy}
        >
          Cancel OTA
        </Button>
      </Box>
    </>,

    // 4: Flash Firmware & Finish
    <>
      {!updateComplete && decompressSeconds === 0 && !isInstalling && (
        <>
          <Typography variant="body1">
            The prepared firmware file will now be sent to your glasses. Ensure you are still
            connected to the glasses&apos; WiFi.
          </Typography>
          <Box sx={{ mt: 2 }}>
            {flashFailed ? (
              <Button
                variant="contained"
                color="primary"
                startIcon={<ReplayIcon />}
                onClick={handleRetry}
                disabled={flashBusy}
              >
                Retry
              </Button>
            ) : (
              <Button
                variant="contained"
                color="secondary"
                onClick={handleFlash}
                disabled={flashBusy}
              >
                Flash Firmware
              </Button>
            )}
            <Button sx={{ ml: 1 }} onClick={handleBackFromFlash} disabled={flashBusy}>
              Back
            </Button>
            <Button
              variant="outlined"
              color="warning"
              sx={{ ml: 1 }}
              onClick={handleCancelOta}
              disabled={flashBusy}
            >
              Cancel OTA
            </Button>
          </Box>
        </>
      )}
      {updateComplete && (
        <Box sx={{ mt: 2 }}>
          <Button variant="contained" onClick={handleStartOver}>
            Start Over
          </Button>
        </Box>
      )}
      {flashMessage && (isFlashing || isInstalling || updateComplete || flashFailed) && (
        <Alert severity={flashMessage.type} sx={{ mt: 2 }}>
          {flashMessage.msg}
        </Alert>
      )}
      {decompressSeconds > 0 && (
        <CountdownBlock
          title="Decompressing Update"
          text="Please wait while the device applies the update. Do not unplug or turn it off."
          seconds={decompressSeconds}
          total={DECOMPRESS_SECONDS}
          notice="Your glasses will display 'Upgrade package downloading'. Please wait for the file transfer to complete. Your glasses will reboot automatically once the transfer is finished."
        />
      )}
      {isInstalling && (
        <CountdownBlock
          title="Installing Update"
          text="The glasses have rebooted and are now installing the update internally. Please keep them powered on."
          seconds={installSeconds}
          total={INSTALL_SECONDS}
          notice="The update is complete when the glasses automatically turn back on. If they haven't rebooted after 10 minutes, please contact support."
        />
      )}
    </>,
  ];

  return (
    <Container maxWidth="lg" sx={{ my: 4 }}>
      <Paper elevation={3} sx={{ p: 4, width: '70vw', maxWidth: '960px' }}>
        <PageHeader />
        <Divider sx={{ my: 3 }} />
        {bluetoothError && (
          <Alert severity="error" sx={{ mb: 4 }}>
            {bluetoothError}
          </Alert>
        )}
        <Stepper activeStep={activeStep} orientation="vertical">
          {STEP_LABELS.map((label, index) => {
            const Icon = STEP_ICONS[index];
            const macSkipped = index === 1 && isMac;
            return (
              <Step key={label} disabled={macSkipped || undefined}>
                <StepLabel
                  icon={<Icon color={index <= activeStep && !macSkipped ? 'primary' : 'disabled'} />}
                >
                  {macSkipped ? (
                    <Tooltip title={MAC_PAIRING_HINT}>
                      <Box component="span" sx={{ color: 'text.disabled', fontStyle: 'italic' }}>
                        {label}
                      </Box>
                    </Tooltip>
                  ) : (
                    label
                  )}
                </StepLabel>
                <StepContent>{stepContent[index]}</StepContent>
              </Step>
            );
          })}
        </Stepper>
      </Paper>
    </Container>
  );
}

function CountdownBlock(props: {
  title: string;
  text: string;
  seconds: number;
  total: number;
  notice: string;
}) {
  const { title, text, seconds, total, notice } = props;
  return (
    <Box sx={{ mt: 2 }}>
      <Typography variant="h6" gutterBottom>
        {title}
      </Typography>
      <Typography variant="body1">{text}</Typography>
      <Box sx={{ display: 'flex', alignItems: 'center', mt: 2 }}>
        <Box sx={{ width: '100%', mr: 1 }}>
          <LinearProgress variant="determinate" value={((total - seconds) / total) * 100} />
        </Box>
        <Box sx={{ minWidth: 35 }}>
          <Typography variant="body2" color="text.secondary">{`${seconds}s`}</Typography>
        </Box>
      </Box>
      <Alert severity="info" sx={{ mt: 2 }}>
        {notice}
      </Alert>
    </Box>
  );
}
