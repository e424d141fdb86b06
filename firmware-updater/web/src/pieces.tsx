import type { ReactNode } from 'react';
import Alert from '@mui/material/Alert';
import Box from '@mui/material/Box';
import Container from '@mui/material/Container';
import Divider from '@mui/material/Divider';
import List from '@mui/material/List';
import ListItem from '@mui/material/ListItem';
import ListItemIcon from '@mui/material/ListItemIcon';
import ListItemText from '@mui/material/ListItemText';
import Paper, { type PaperProps } from '@mui/material/Paper';
import Typography from '@mui/material/Typography';
import { styled } from '@mui/material/styles';
import BluetoothIcon from '@mui/icons-material/Bluetooth';
import AddIcon from '@mui/icons-material/Add';
import CheckCircleIcon from '@mui/icons-material/CheckCircle';
import SettingsIcon from '@mui/icons-material/Settings';

export const CredentialsBox = styled(Box)(({ theme }) => ({
  backgroundColor: '#f5f5f5',
  border: '1px solid #e0e0e0',
  padding: 16,
  borderRadius: theme.shape.borderRadius,
  marginTop: 16,
  marginBottom: 16,
}));

export const InstructionsPanel = styled((props: PaperProps) => <Paper elevation={2} {...props} />)({
  padding: 16,
  marginTop: 16,
  backgroundColor: '#fafafa',
});

export function PageHeader({ subtitle = true }: { subtitle?: boolean }) {
  return (
    <Box sx={{ textAlign: 'center', mb: 2 }}>
      <img src="/logo.svg" alt="Quvex Logo" style={{ width: '60px', marginBottom: '8px' }} />
      <Typography variant="h5" component="h1" gutterBottom>
        Firmware Updater
      </Typography>
      {subtitle && (
        <Typography variant="body2" color="text.secondary">
          Apply the latest software to your Quvex Orvel glasses
        </Typography>
      )}
    </Box>
  );
}

function InstructionItem({ icon, children }: { icon: ReactNode; children: ReactNode }) {
  return (
    <ListItem>
      <ListItemIcon>{icon}</ListItemIcon>
      <ListItemText primary={children} />
    </ListItem>
  );
}

export function WindowsPairingInstructions() {
  return (
    <InstructionsPanel>
      <Typography variant="h6" gutterBottom>
        Windows Pairing Instructions
      </Typography>
      <List>
        <InstructionItem icon={<SettingsIcon />}>
          Press <strong>Win + A</strong> to open Quick Settings, then click the arrow next to the
          Bluetooth icon. Alternatively, open <strong>Settings</strong> &gt;{' '}
          <strong>Bluetooth &amp; devices</strong>.
        </InstructionItem>
        <InstructionItem icon={<AddIcon />}>
          Click <strong>Add device</strong> and then select <strong>Bluetooth</strong>.
        </InstructionItem>
        <InstructionItem icon={<BluetoothIcon />}>
          Choose your glasses (e.g., `GLASSES-1234`) from the list to pair.
        </InstructionItem>
        <InstructionItem icon={<CheckCircleIcon />}>Once paired, click the button below.</InstructionItem>
      </List>
    </InstructionsPanel>
  );
}

export function MacPairingInstructions() {
  return (
    <InstructionsPanel>
      <Typography variant="h6" gutterBottom>
        macOS Pairing Instructions
      </Typography>
      <List>
        <InstructionItem icon={<SettingsIcon />}>
          Open <strong>System Settings</strong> &gt; <strong>Bluetooth</strong>.
        </InstructionItem>
        <InstructionItem icon={<BluetoothIcon />}>
          With your glasses in pairing mode, they will appear in the <strong>Nearby Devices</strong>{' '}
          list.
        </InstructionItem>
        <InstructionItem icon={<CheckCircleIcon />}>
          Click <strong>Connect</strong> next to your glasses&apos; name. Once paired, click the
          button below.
        </InstructionItem>
      </List>
    </InstructionsPanel>
  );
}

/** Shown in place of the wizard when the web view has no Web Bluetooth. */
export function UnsupportedPage() {
  return (
    <Container maxWidth="md" sx={{ my: 4 }}>
      <Paper elevation={3} sx={{ p: 4 }}>
        <PageHeader subtitle={false} />
        <Divider sx={{ my: 3 }} />
        <Alert severity="error">
          <Typography variant="h6">Browser Not Supported</Typography>
          <Typography variant="body1" sx={{ mt: 1 }}>
            This application requires Web Bluetooth, which is not available in your current
            browser. For the best experience, please use a desktop version of{' '}
            <strong>Google Chrome</strong>, <strong>Microsoft Edge</strong>, or{' '}
            <strong>Opera</strong>.
          </Typography>
        </Alert>
      </Paper>
    </Container>
  );
}
