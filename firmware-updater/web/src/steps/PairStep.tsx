import type { Dispatch } from 'react';
import Alert from '@mui/material/Alert';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Typography from '@mui/material/Typography';
import { MacPairingInstructions, WindowsPairingInstructions } from '../pieces';
import type { WizardEvent, WizardState } from '../wizardModel';

/** Help only: the user pairs the glasses in the system's settings. */
export function PairStep({
  state,
  dispatch,
}: {
  state: WizardState;
  dispatch: Dispatch<WizardEvent>;
}) {
  const { hostPlatform } = state;
  return (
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
        <Button variant="contained" onClick={() => dispatch({ type: 'pairingConfirmed' })}>
          I have Paired My Device
        </Button>
        <Button sx={{ ml: 1 }} onClick={() => dispatch({ type: 'backPressed', from: 'pair' })}>
          Back
        </Button>
      </Box>
    </>
  );
}
