import { useEffect, useReducer, type ReactNode } from 'react';
import Alert from '@mui/material/Alert';
import Box from '@mui/material/Box';
import Container from '@mui/material/Container';
import Divider from '@mui/material/Divider';
import Paper from '@mui/material/Paper';
import Step from '@mui/material/Step';
import StepContent from '@mui/material/StepContent';
import StepLabel from '@mui/material/StepLabel';
import Stepper from '@mui/material/Stepper';
import Tooltip from '@mui/material/Tooltip';
import FileDownloadIcon from '@mui/icons-material/FileDownload';
import UsbIcon from '@mui/icons-material/Usb';
import BluetoothIcon from '@mui/icons-material/Bluetooth';
import WifiIcon from '@mui/icons-material/Wifi';
import CloudUploadIcon from '@mui/icons-material/CloudUpload';
import { PageHeader, UnsupportedPage } from './pieces';
import { ConnectStep } from './steps/ConnectStep';
import { DownloadStep } from './steps/DownloadStep';
import { FlashStep } from './steps/FlashStep';
import { PairStep } from './steps/PairStep';
import { WifiStep } from './steps/WifiStep';
import { useBluetoothLink } from './useBluetoothLink';
import { useCountdown } from './useCountdown';
import { useOtaService } from './useOtaService';
import { useWifiPoll } from './useWifiPoll';
import {
  STEP_LABELS,
  WIZARD_STEPS,
  initialWizardState,
  isWifiPollActive,
  stepIndex,
  wizardReducer,
  type WizardStep,
} from './wizardModel';

const STEP_ICONS: Record<WizardStep, typeof FileDownloadIcon> = {
  download: FileDownloadIcon,
  pair: UsbIcon,
  connect: BluetoothIcon,
  wifi: WifiIcon,
  flash: CloudUploadIcon,
};

const MAC_PAIRING_HINT =
  'On macOS, pairing is handled when you connect to the device in the next step.';

export default function UpdaterWizard() {
  // Start-up: whether Web Bluetooth is offered, and the host platform.
  const [state, dispatch] = useReducer(wizardReducer, undefined, () =>
    initialWizardState(Boolean(navigator.bluetooth), navigator.platform || ''),
  );

  // Start-up: is an adapter available? Not awaited; the answer only decides
  // the notice above the steps.
  useEffect(() => {
    const bluetooth = navigator.bluetooth;
    if (!bluetooth) return;
    Promise.resolve()
      .then(() => bluetooth.getAvailability())
      .then(
        (available) => dispatch({ type: 'availabilityChecked', available }),
        () => dispatch({ type: 'availabilityUnknown' }),
      );
  }, []);

  const { handleConnect, handleDisconnect } = useBluetoothLink(dispatch);
  const { handleBeginUpgrade, handleCancelOta } = useOtaService(
    state.gattServer,
    state.writeCharacteristic,
    dispatch,
  );
  useWifiPoll(
    isWifiPollActive(state),
    state.wifiInfo.ip,
    () => dispatch({ type: 'pollStarted' }),
    () => dispatch({ type: 'wifiAnswered' }),
  );
  useCountdown(state.decompressSeconds, () => dispatch({ type: 'decompressTicked' }));
  useCountdown(state.installSeconds, () => dispatch({ type: 'installTicked' }));

  if (!state.bluetoothSupported) return <UnsupportedPage />;

  const isMac = state.hostPlatform === 'mac';
  const activeIndex = stepIndex(state.activeStep);
  const stepContent: Record<WizardStep, ReactNode> = {
    download: <DownloadStep state={state} dispatch={dispatch} />,
    pair: <PairStep state={state} dispatch={dispatch} />,
    connect: (
      <ConnectStep
        state={state}
        dispatch={dispatch}
        onConnect={handleConnect}
        onDisconnect={handleDisconnect}
        onBeginUpgrade={handleBeginUpgrade}
      />
    ),
    wifi: <WifiStep state={state} dispatch={dispatch} onCancelOta={handleCancelOta} />,
    flash: <FlashStep state={state} dispatch={dispatch} onCancelOta={handleCancelOta} />,
  };

  return (
    <Container maxWidth="lg" sx={{ my: 4 }}>
      <Paper elevation={3} sx={{ p: 4, width: '70vw', maxWidth: '960px' }}>
        <PageHeader />
        <Divider sx={{ my: 3 }} />
        {state.bluetoothError && (
          <Alert severity="error" sx={{ mb: 4 }}>
            {state.bluetoothError}
          </Alert>
        )}
        <Stepper activeStep={activeIndex} orientation="vertical">
          {WIZARD_STEPS.map((step, index) => {
            const Icon = STEP_ICONS[step];
            const label = STEP_LABELS[index];
            const macSkipped = step === 'pair' && isMac;
            return (
              <Step key={label} disabled={macSkipped || undefined}>
                <StepLabel
                  icon={<Icon color={index <= activeIndex && !macSkipped ? 'primary' : 'disabled'} />}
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
                <StepContent>{stepContent[step]}</StepContent>
              </Step>
            );
          })}
        </Stepper>
      </Paper>
    </Container>
  );
}
