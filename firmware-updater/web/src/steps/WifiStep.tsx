import type { Dispatch } from 'react';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import CircularProgress from '@mui/material/CircularProgress';
import Typography from '@mui/material/Typography';
import { CredentialsBox } from '../pieces';
import { isFlashBusy, type WizardEvent, type WizardState } from '../wizardModel';

/** The user joins the glasses' hotspot while the wizard polls their address. */
export function WifiStep({
  state,
  dispatch,
  onCancelOta,
}: {
  state: WizardState;
  dispatch: Dispatch<WizardEvent>;
  onCancelOta: () => void;
}) {
  const { wifiInfo, isPollingWifi } = state;
  const flashBusy = isFlashBusy(state);
  return (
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
        <Button
          onClick={() => dispatch({ type: 'backPressed', from: 'wifi' })}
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
  );
}
