// flash_device's error text carries the device's raw answer; it must reach the page
// character for character.
import { invoke, params, run, settle } from './common.js';

const TRICKY = 'HTTP/1.1 500 "Internal" Error\r\nX-Path: C:\\firmware\\new\r\n\r\nsaid "no"\n\ttab \u00e9 \u2028 end\\';

run(async (expect) => {
  expect('download first', await settle(invoke('download_firmware', { firmwareUrl: params.get('files') + '/firmware.bin' })),
         { s: 'resolved', v: 'Download complete.' });
  expect('raw answer unchanged', await settle(invoke('flash_device', { ip: '127.0.0.1', endpoint: '/update' })),
         { s: 'rejected', v: 'Flash failed. No success response received. Response: ' + TRICKY });
});
