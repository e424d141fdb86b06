// The updater's commands called from a real page through the shell's bridge.
// Query: the ports of the test's report and firmware servers (report, files).
import { invoke, run, server, settle } from './common.js';

const files = server('files');
const DONE = { s: 'resolved', v: 'Download complete.' };
const wrap = (key, cmd, cause) => `invalid args \`${key}\` for command \`${cmd}\`: ${cause}`;
const missing = (cmd, key) => wrap(key, cmd, `command ${cmd} missing required key ${key}`);
const badType = (cmd, key, found) => wrap(key, cmd, `invalid type: ${found}, expected a string`);
const bytes = (cmd, key) =>
  wrap(key, cmd, `command ${cmd} expected a value for key ${key} but the IPC call used a bytes payload`);

run(async (expect) => {
  // A new run knows no firmware, though the test left a firmware.bin from "an earlier run".
  expect('flash before any download', await settle(invoke('flash_device', { ip: '127.0.0.1', endpoint: '/update' })),
         { s: 'rejected', v: 'No firmware has been downloaded.' });

  expect('known command', await settle(invoke('download_firmware', { firmwareUrl: `${files}/firmware.bin` })), DONE);
  expect('extra keys ignored',
         await settle(invoke('download_firmware', { state: { firmware_path: '/etc/passwd' }, firmware_url: 5,
                                                    firmwareUrl: `${files}/firmware.bin?extra`, more: [1] })),
         DONE);

  for (const name of ['Download_firmware', 'download_firmwarE', 'download_firmware ', ' download_firmware',
                      'FLASH_DEVICE', 'flash_device ', 'flash', 'download_firmware\u0000', '']) {
    expect(`not found: ${JSON.stringify(name)}`, await settle(invoke(name, { firmwareUrl: `${files}/wrong-name` })),
           { s: 'rejected', v: `Command ${name} not found` });
  }

  const D = 'download_firmware';
  const F = 'flash_device';
  const invalid = [
    ['key in snake case', D, { firmware_url: `${files}/bad` }, missing(D, 'firmwareUrl')],
    ['key in other case', D, { firmwareURL: `${files}/bad` }, missing(D, 'firmwareUrl')],
    ['no argument object', D, undefined, missing(D, 'firmwareUrl')],
    ['null in place of the object', D, null, missing(D, 'firmwareUrl')],
    ['text in place of the object', D, `${files}/bad`, missing(D, 'firmwareUrl')],
    ['bytes in place of the object', D, new Uint8Array([104, 116]), bytes(D, 'firmwareUrl')],
    ['plain array in place of the object', F, [1, 2], bytes(F, 'ip')],
    ['url as integer', D, { firmwareUrl: 1 }, badType(D, 'firmwareUrl', 'integer `1`')],
    ['empty object names ip only', F, {}, missing(F, 'ip')],
    ['ip alone', F, { ip: '127.0.0.1' }, missing(F, 'endpoint')],
    ['endpoint alone', F, { endpoint: '/update' }, missing(F, 'ip')],
    ['ip integer', F, { ip: 5, endpoint: '/update' }, badType(F, 'ip', 'integer `5`')],
    ['ip negative integer', F, { ip: -7, endpoint: '/update' }, badType(F, 'ip', 'integer `-7`')],
    ['ip null', F, { ip: null, endpoint: '/update' }, badType(F, 'ip', 'null')],
    ['ip boolean', F, { ip: true, endpoint: '/update' }, badType(F, 'ip', 'boolean `true`')],
    ['ip floating point', F, { ip: 1.5, endpoint: '/update' }, badType(F, 'ip', 'floating point `1.5`')],
    ['ip sequence', F, { ip: ['127.0.0.1'], endpoint: '/update' }, badType(F, 'ip', 'sequence')],
    ['ip map', F, { ip: {}, endpoint: '/update' }, badType(F, 'ip', 'map')],
    ['first failing key decides', F, { ip: false }, badType(F, 'ip', 'boolean `false`')],
    ['endpoint integer', F, { ip: '127.0.0.1', endpoint: 80 }, badType(F, 'endpoint', 'integer `80`')],
  ];
  for (const [name, cmd, args, text] of invalid) {
    expect(`invalid args: ${name}`, await settle(invoke(cmd, args)), { s: 'rejected', v: text });
  }
  // Accepted here; the command body then fails by its own rules.
  expect('empty url reaches the body', await settle(invoke(D, { firmwareUrl: '' })),
         { s: 'rejected', v: 'Failed to request firmware: builder error' });

  // The first download is held by the server until the second has arrived.
  const both = await settle(Promise.allSettled([invoke(D, { firmwareUrl: `${files}/slow` }),
                                                invoke(D, { firmwareUrl: `${files}/missing` })]));
  expect('overlapping calls both answered', both, {
    s: 'resolved', v: [{ status: 'fulfilled', value: 'Download complete.' },
                       { status: 'rejected', reason: 'Request failed with status: 404 Not Found' }],
  });

  // The updater's configuration as a page sees it, and what its permission set refuses.
  const queries = [
    ['plugin:app|name', { s: 'resolved', v: 'Quvex Firmware Updater' }],
    ['plugin:app|version', { s: 'resolved', v: '0.1.0' }],
    ['plugin:app|identifier', { s: 'resolved', v: 'com.quvex.firmwareupdater' }],
    ['plugin:window|title', { s: 'resolved', v: 'Quvex Firmware Updater' }],
    ['plugin:window|inner_size', { s: 'resolved', v: { width: 800, height: 600 } }],
    ['plugin:log|log', { s: 'rejected', v: 'Command plugin:log|log not allowed by ACL' }],
    ['plugin:tray|new', { s: 'rejected', v: 'plugin tray not found' }],
  ];
  for (const [name, want] of queries) expect(`shell: ${name}`, await settle(invoke(name, {})), want);
  expect('no global script object', typeof window.__SHELL__, 'undefined');

  // Calls without the page's invoke key reach nothing and the shell answers none; it
  // keeps no reply either, so the web engine settles each with undefined at once.
  const channel = window.webkit.messageHandlers.shellIpc;
  const args = JSON.stringify({ firmwareUrl: `${files}/keyless` });
  const keyless = [
    channel.postMessage({ cmd: D, json: args }),
    channel.postMessage({ key: '0'.repeat(32), cmd: D, json: args }),
  ];
  expect('calls without the key get no answer', await Promise.all(keyless.map((p) => settle(p, 2000))),
         [{ s: 'resolved' }, { s: 'resolved' }]);

  // A missing page file: the shell's fallback records go to the log.
  expect('missing asset answered', (await fetch('./no-such-asset')).status, 200);
});
