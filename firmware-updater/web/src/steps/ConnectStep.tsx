import type { Dispatch } from 'react';
import Alert from '@mui/material/Alert';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import CircularProgress from '@mui/material/CircularProgress';
import Typography from '@mui/material/Typography';
import type { WizardEvent, WizardState } from '../wizardModel';

export function ConnectStep({
  state,
  dispatch,
  onConnect,
  onDisconnect,
  onBeginUpgrade,
}: {
  state: WizardState;
  dispatch: Dispatch<WizardEvent>;
  onConnect: () => void;
  onDisconnect: () => void;
  onBeginUpgrade: () => void;
}) {
  const { hostPlatform, gattServer, isConnecting, bluetoothDevice, connectMessage } = state;
  const ready = gattServer !== null && !isConnecting;
  return (
    <>
      <Typography variant="body1">
        {hostPlatform === 'mac'
          ? 'Allow the browser to connect to your glasses to retrieve WiFi credentials. You will be prompted to pair your device.'
          : 'Now, allow the browser to connect to your already-paired glasses to retrieve WiFi credentials.'}
      </Typography>
      <Box sx={{ mt: 2 }}>
        {!gattServer && (
          <Button variant="contained" onClick={onConnect} disabled={isConnecting}>
            {isConnecting ? 'Connecting...' : 'Find and Connect to Glasses'}
          </Button>
        )}
        {ready && (
          <Box
            sx={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center', mb: 1 }}
          >
            <Typography variant="body1">
              Connected to: <strong>{bluetoothDevice?.name}</strong>
            </Typography>
            <Button size="small" variant="outlined" color="error" onClick={onDisconnect}>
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
          <Button
            onClick={() => dispatch({ type: 'backPressed', from: 'connect' })}
            disabled={isConnecting}
          >
            Back
          </Button>
          {ready && (
            <Button variant="contained" color="primary" sx={{ ml: 1 }} onClick={onBeginUpgrade}>
              Begin Upgrade
            </Button>
          )}
        </Box>
      </Box>
    </>
  );
}
