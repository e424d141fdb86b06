// flash_device's error text carries the device's raw answer; it must reach the page
// character for character.
import { invoke, run, server, settle } from './common.js';

const TRICKY = 'HTTP/1.1 500 "Internal" Error\r\nX-Path: C:\\firmware\\new\r\n\r\nsaid "no"\n\ttab \u00e9 \u2028 end\\';

run(async (expect) => {
  const firmwareUrl = `${server('files')}/firmware.bin`;
  expect('download first', await settle(invoke('download_firmware', { firmwareUrl })),
         { s: 'resolved', v: 'Download complete.' });
  expect('raw answer unchanged', await settle(invoke('flash_device', { ip: '127.0.0.1', endpoint: '/update' })),
         { s: 'rejected', v: 'Flash failed. No success response received. Response: ' + TRICKY });
});
