import type { Dispatch } from 'react';
import Alert from '@mui/material/Alert';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import CircularProgress from '@mui/material/CircularProgress';
import TextField from '@mui/material/TextField';
import Typography from '@mui/material/Typography';
import FileDownloadIcon from '@mui/icons-material/FileDownload';
import { invokeCommand } from '../invokeCommand';
import type { WizardEvent, WizardState } from '../wizardModel';

export function DownloadStep({
  state,
  dispatch,
}: {
  state: WizardState;
  dispatch: Dispatch<WizardEvent>;
}) {
  const { firmwareUrl, isDownloading, downloadMessage } = state;

  const handleDownload = async () => {
    // Only a field without any character is refused here; blanks go to the back end.
    if (firmwareUrl === '') {
      dispatch({ type: 'urlMissing' });
      return;
    }
    dispatch({ type: 'downloadStarted' });
    try {
      await invokeCommand('download_firmware', { firmwareUrl });
      dispatch({ type: 'downloadDone' });
    } catch (error) {
      dispatch({ type: 'downloadFailed', reason: String(error) });
    }
  };

  return (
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
        onChange={(event) => dispatch({ type: 'urlEdited', firmwareUrl: event.target.value })}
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
    </>
  );
}
