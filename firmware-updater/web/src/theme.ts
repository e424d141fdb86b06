import { createTheme } from '@mui/material/styles';

// Default light theme; only the page background is the brand navy.
export const theme = createTheme({
  palette: {
    background: { default: '#191969' },
  },
});
