#!/usr/bin/python3
'''The shell's navigator.bluetooth in a real web view, against the fake BlueZ.

Starts Xvfb, a private system bus with the fake BlueZ and the test host; the page
(bluetooth_page/flow.js) reports each step on the host's standard output. This script
answers the device chooser with real key presses and drops the link when the page has
cancelled; at the end it checks the page's reports and what BlueZ was asked. A last run
closes the window while the chooser is open and checks that the program ends.

    bluetooth_webview_test.py HOST PAGE_FOLDER
'''

import json
import os
import pathlib
import queue
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / 'tests' / 'support'))
import desktop  # noqa: E402
import fake_bluez  # noqa: E402

CHOOSER_TITLE = 'Choose a Bluetooth Device'
MAIN_TITLE = 'Bluetooth test page'
# The fake's object layout and commands, as its template defines them.
from bluez_template import ADAPTER, DEVICE, PHONE, NOTIFY, WRITE, START_OTA, CANCEL_OTA, REPLY  # noqa: E402
OTA = '5e0c9a41-27b3-4d6e-8f15-a3c7d94b'
UUID_TIP = ("It must be a valid UUID alias (e.g. 0x1234), UUID (lowercase hex characters e.g. "
            "'00001234-0000-1000-8000-00805f9b34fb'), or recognized standard name from "
            "https://www.bluetooth.com/specifications/gatt/services e.g. 'alert_notification'.")


def error(name, message):
    return {'name': name, 'message': message}


DISALLOWED = error('SecurityError', 'Access to the feature "bluetooth" is disallowed by permissions policy.')

# What the page must report, label by label.
EXPECTED = {
    # Frames inside the application's page reach the handler but have no key: refused,
    # whether sandboxed with an opaque origin or of another origin.
    'frame-sandboxed': {'api': False, 'direct': {'error': DISALLOWED}},
    'frame-other': {'api': False, 'direct': {'error': DISALLOWED}},
    'availability': True,
    'bad-options': {
        'empty': error('TypeError', "Failed to execute 'requestDevice' on 'Bluetooth': Either 'filters' should be "
                                    "present or 'acceptAllDevices' should be true, but not both."),
        'noFilters': error('TypeError', "Failed to execute 'requestDevice' on 'Bluetooth': 'filters' member must be "
                                        "non-empty to find any devices."),
        'emptyPrefix': error('TypeError', "Failed to execute 'requestDevice' on 'Bluetooth': 'namePrefix', if present, "
                                          "must be non-empty."),
        'badUuid': error('TypeError', "Failed to execute 'requestDevice' on 'Bluetooth': Invalid Service name: "
                                      "'NOT-A-UUID'. " + UUID_TIP),
        # Posted by a page script itself, without the key that only the shell's script has.
        'garbage': {'error': DISALLOWED},
    },
    'device': {'name': 'GLASSES-1234', 'idIsText': True},
    'connected': {'connected': True, 'same': True},
    'service-errors': {
        'notAllowed': error('SecurityError', "Origin is not allowed to access the service. Tip: Add the service UUID "
                                             "to 'optionalServices' in requestDevice() options. https://goo.gl/HxfxSQ"),
        'absent': error('NotFoundError', 'No Services matching UUID 0000180f-0000-1000-8000-00805f9b34fb found in '
                                         'Device.'),
    },
    'attributes': {'service': OTA + '0000', 'sameService': True, 'notify': OTA + '0001', 'notifyProps': True,
                   'write': OTA + '0002', 'writeProps': True},
    'characteristic-errors': {
        'absent': error('NotFoundError', f'No Characteristics matching UUID {OTA}0003 found in Service with UUID '
                                         f'{OTA}0000.'),
        'writeToNotify': error('NotSupportedError', 'GATT operation not permitted.'),
        'notifyOnWrite': error('NotSupportedError', 'GATT operation not permitted.'),
        'notBytes': error('TypeError', "Failed to execute 'writeValue' on 'BluetoothRemoteGATTCharacteristic': The "
                                       "provided value is not of type '(ArrayBuffer or ArrayBufferView)'."),
        'tooLong': error('InvalidModificationError', "Value can't exceed 512 bytes."),
    },
    'subscribed': True,
    'reply': {'text': REPLY, 'dataView': True, 'target': True},
    'cancel-written': True,
    'disconnected': {'type': 'gattserverdisconnected', 'target': True, 'connected': False},
    'after-disconnect': error('NetworkError', 'GATT Server is disconnected. Cannot retrieve characteristics. '
                                              '(Re)connect first with `device.gatt.connect`.'),
    'reconnected': {'connected': True, 'oldService': OTA + '0001', 'fresh': True},
    'cancelled': error('NotFoundError', 'User cancelled the requestDevice() chooser.'),
    'other-availability': error('SecurityError', 'Access to the feature "bluetooth" is disallowed by permissions '
                                                 'policy.'),
    'other-direct': {'error': error('SecurityError', 'Access to the feature "bluetooth" is disallowed by permissions '
                                                     'policy.')},
}


def chooser_window(env):
    found = subprocess.run(['xdotool', 'search', '--name', CHOOSER_TITLE], env=env, capture_output=True, text=True)
    ids = found.stdout.split()
    return ids[-1] if ids else None


def main_window(env, pid):
    found = subprocess.run(['xdotool', 'search', '--all', '--pid', str(pid), '--name', f'^{MAIN_TITLE}$'], env=env,
                           capture_output=True, text=True)
    ids = found.stdout.split()
    return int(ids[0]) if ids else None


def press(env, window, *keys):
    subprocess.run(['xdotool', 'windowfocus', '--sync', window], env=env, capture_output=True, timeout=10)
    subprocess.run(['xdotool', 'key', '--clearmodifiers', *keys], env=env, capture_output=True, timeout=10)


class Run:
    def __init__(self, host, page, url, folder, fake, display, **env):
        self.env = desktop.session_env(display, folder, DBUS_SYSTEM_BUS_ADDRESS=fake.address, **env)
        self.fake = fake
        self.reports = {}
        self.lines = queue.Queue()
        self.host = subprocess.Popen([host, page, url], env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.host.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def next_report(self, timeout):
        line = self.lines.get(timeout=timeout)
        if line is None:
            return None
        print('page:', line.rstrip(), flush=True)
        return json.loads(line)

    # Presses `keys` on the chooser until the page reports `until`.
    def answer_chooser(self, keys, until):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            window = chooser_window(self.env)
            if window and (until != 'device' or self._device_listed()):
                press(self.env, window, *keys)
            try:
                report = self.next_report(timeout=0.5)
            except queue.Empty:
                continue
            if report is None:
                return None
            self.record(report)
            if report.get('label') == until:
                return report
        raise RuntimeError('the chooser was not answered: ' + until)

    def _device_listed(self):
        # The glasses exist once discovery has run a little; the host then lists them.
        return bool(self.fake.calls(ADAPTER, 'StartDiscovery')) and DEVICE in self.managed_objects()

    def managed_objects(self):
        manager = fake_bluez.dbus.Interface(self.fake.bus.get_object('org.bluez', '/'),
                                            'org.freedesktop.DBus.ObjectManager')
        return [str(p) for p in manager.GetManagedObjects()]

    def record(self, report):
        if 'label' in report:
            self.reports[report['label']] = report['value']

    def drive(self):
        while True:
            report = self.next_report(timeout=60)
            if report is None or report.get('done'):
                return
            self.record(report)
            label, value = report.get('label'), report.get('value')
            if label == 'chooser' and value == 'pick':
                # Return alone: the first row found must be the glasses, not the phone before them.
                self.answer_chooser(['Return'], until='device')
            elif label == 'chooser' and value == 'cancel':
                self.answer_chooser(['Escape'], until='cancelled')
            elif label == 'cancel-written':
                self.fake.object('/').DropLink()
            elif label == 'failed':
                return


def bytes_of(arg):
    return [int(b) for b in arg]


def check_bluez_calls(fake, failures):
    def expect(what, ok):
        if not ok:
            failures.append('BlueZ: ' + what)

    filters = fake.calls(ADAPTER, 'SetDiscoveryFilter')
    expect('SetDiscoveryFilter {Transport: le}', any(str(f[0].get('Transport')) == 'le' for f in filters))
    expect('StartDiscovery', len(fake.calls(ADAPTER, 'StartDiscovery')) >= 1)
    expect('StopDiscovery after each chooser', len(fake.calls(ADAPTER, 'StopDiscovery')) == 2)
    expect('Connect, then again after the drop', len(fake.calls(DEVICE, 'Connect')) == 2)
    expect('Disconnect when the page went away', len(fake.calls(DEVICE, 'Disconnect')) == 1)
    expect('StartNotify on the notify characteristic', len(fake.calls(NOTIFY, 'StartNotify')) == 1)
    expect('StopNotify on the notify characteristic', len(fake.calls(NOTIFY, 'StopNotify')) == 1)
    writes = [(bytes_of(args[0]), {str(k): str(v) for k, v in args[1].items()}) for args in fake.calls(WRITE, 'WriteValue')]
    expect(f'START_OTA then CANCEL_OTA as write requests, got {writes}',
           writes == [(START_OTA, {'type': 'request'}), (CANCEL_OTA, {'type': 'request'})])
    expect('no write reached the notify characteristic', not fake.calls(NOTIFY, 'WriteValue'))
    expect('the phone was left alone', not fake.calls(PHONE, 'Connect'))


# With the adapter switched off, nothing opens and the page is told so.
EXPECTED_OFF = {
    'off-availability': False,
    'off-request': error('NotFoundError', 'Bluetooth adapter not available.'),
}


def run_page(host, page, url, folder, display, parameters, expected, failures, check=None, keep=()):
    fake = run = None
    try:
        fake = fake_bluez.start(folder, parameters)
        run = Run(host, page, url, folder, fake, display)
        run.drive()
        try:
            code = run.host.wait(timeout=30)
        except subprocess.TimeoutExpired:
            code = 'still running'
        if code != 0:
            failures.append(f'{url}: host ended with {code}')
        for label, value in expected.items():
            got = run.reports.get(label, '<missing>')
            if got != value:
                failures.append(f'{label}: expected {json.dumps(value)}\n    got {json.dumps(got)}')
        if 'failed' in run.reports:
            failures.append('page failed: ' + str(run.reports['failed']))
        if check:
            check(fake, failures)
    finally:
        if run and run.host.poll() is None:
            run.host.kill()
            run.host.wait()
        if fake:
            fake.stop()
        desktop.reap(keep=set(keep), timeout=20)


# The host's code for an end without the page's "done", as when its window is closed.
CLOSED = 1
# A sanitizer's report ends with a code of its own here, never with CLOSED.
SANITIZER_CODE = 86


def sanitizer_options(name):
    return ':'.join(filter(None, [os.environ.get(name), f'exitcode={SANITIZER_CODE}']))


def run_close(host, page, folder, display, failures, keep=()):
    '''One close request for the page's window while its chooser is open (the chooser
    holds the grab) must end the program, with no second request.'''
    fake = run = None
    try:
        fake = fake_bluez.start(folder, None)
        run = Run(host, page, 'bttest://app/close.html', folder, fake, display,
                  ASAN_OPTIONS=sanitizer_options('ASAN_OPTIONS'), UBSAN_OPTIONS=sanitizer_options('UBSAN_OPTIONS'))
        report = run.next_report(timeout=60)
        if report != {'label': 'chooser', 'value': 'close'}:
            failures.append(f'close: the page reported {report}')
            return
        deadline = time.monotonic() + 30
        while not chooser_window(run.env) and time.monotonic() < deadline:
            time.sleep(0.1)
        window = main_window(run.env, run.host.pid)
        if not chooser_window(run.env) or not window:
            failures.append(f'close: chooser {chooser_window(run.env)}, main window {window}')
            return
        x11 = desktop.X11(display)
        try:
            x11.close_window(window)
        finally:
            x11.shut()
        try:
            code = run.host.wait(timeout=10)
        except subprocess.TimeoutExpired:
            code = 'still running 10 s after the close request'
        if code != CLOSED:
            failures.append(f'close: host ended with {code}, expected {CLOSED}')
    finally:
        if run and run.host.poll() is None:
            run.host.kill()
            run.host.wait()
        if fake:
            fake.stop()
        desktop.reap(keep=set(keep), timeout=20)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    host, page = sys.argv[1], sys.argv[2]
    failures = []
    desktop.become_subreaper()
    with tempfile.TemporaryDirectory(prefix='bluetooth-test-') as folder:
        xvfb, display = desktop.start_xvfb('1024x768x24')
        try:
            run_page(host, page, 'bttest://app/index.html', pathlib.Path(folder), display, None, EXPECTED, failures,
                     check_bluez_calls, keep=[xvfb.pid])
            off = pathlib.Path(folder) / 'off'
            off.mkdir()
            run_page(host, page, 'bttest://app/off.html', off, display, {'Powered': False}, EXPECTED_OFF, failures,
                     keep=[xvfb.pid])
            close = pathlib.Path(folder) / 'close'
            close.mkdir()
            run_close(host, page, close, display, failures, keep=[xvfb.pid])
        finally:
            desktop.stop(xvfb)
    for f in failures:
        print('FAIL', f)
    print('ok' if not failures else f'{len(failures)} failure(s)')
    sys.exit(1 if failures else 0)


if __name__ == '__main__':
    main()
