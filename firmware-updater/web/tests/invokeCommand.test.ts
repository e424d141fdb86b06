import { expect, test, vi } from 'vitest';
import { invokeCommand } from '../src/invokeCommand';

test('hands name, arguments and options to the shell and returns its promise as it is', () => {
  const promise = Promise.resolve('done');
  const invoke = vi.fn(() => promise);
  window.__SHELL_INTERNALS__ = { invoke };

  expect(invokeCommand('flash_device', { ip: '192.168.4.1', endpoint: '/update' })).toBe(promise);
  expect(invokeCommand('download_firmware')).toBe(promise);
  invokeCommand('x', {}, { headers: {} });
  expect(invoke.mock.calls).toEqual([
    ['flash_device', { ip: '192.168.4.1', endpoint: '/update' }, undefined],
    ['download_firmware', {}, undefined],
    ['x', {}, { headers: {} }],
  ]);
});
