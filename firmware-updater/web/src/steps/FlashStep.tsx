import type { Dispatch } from 'react';
import Alert from '@mui/material/Alert';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import LinearProgress from '@mui/material/LinearProgress';
import Typography from '@mui/material/Typography';
import ReplayIcon from '@mui/icons-material/Replay';
import { invokeCommand } from '../invokeCommand';
import {
  DECOMPRESS_SECONDS,
  INSTALL_SECONDS,
  isFlashBusy,
  type WizardEvent,
  type WizardState,
} from '../wizardModel';

/** Sends the firmware, then counts down while the glasses unpack, reboot and install. */
export function FlashStep({
  state,
  dispatch,
  onCancelOta,
}: {
  state: WizardState;
  dispatch: Dispatch<WizardEvent>;
  onCancelOta: () => void;
}) {
  const {
    wifiInfo,
    flashMessage,
    isFlashing,
    flashFailed,
    decompressSeconds,
    isInstalling,
    installSeconds,
    updateComplete,
  } = state;
  const flashBusy = isFlashBusy(state);

  const handleFlash = async () => {
    dispatch({ type: 'flashStarted' });
    try {
      await invokeCommand('flash_device', { ip: wifiInfo.ip, endpoint: wifiInfo.endpoint });
      dispatch({ type: 'flashDone' });
    } catch (error) {
      dispatch({ type: 'flashFailed', reason: String(error) });
    }
  };

  return (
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
                onClick={() => dispatch({ type: 'retryPressed' })}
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
            <Button
              sx={{ ml: 1 }}
              onClick={() => dispatch({ type: 'backPressed', from: 'flash' })}
              disabled={flashBusy}
            >
              Back
            </Button>
            <Button
              variant="outlined"
              color="warning"
              sx={{ ml: 1 }}
              onClick={onCancelOta}
              disabled={flashBusy}
            >
              Cancel OTA
            </Button>
          </Box>
        </>
      )}
      {updateComplete && (
        <Box sx={{ mt: 2 }}>
          <Button variant="contained" onClick={() => dispatch({ type: 'startOverPressed' })}>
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
    </>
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
