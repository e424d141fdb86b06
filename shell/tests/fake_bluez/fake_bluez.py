#!/usr/bin/python3
'''Starts a private "system" bus (dbus-daemon) with the fake BlueZ on it.

As a module: start(folder) gives a FakeBluez with .address (for DBUS_SYSTEM_BUS_ADDRESS),
.bus (a dbus-python connection), .object(path) and .stop().
As a program: prints DBUS_SYSTEM_BUS_ADDRESS=... and runs until SIGINT or SIGTERM, e.g.
    /usr/bin/python3 fake_bluez.py
The machine's own system bus is never used.
'''

import json
import os
import pathlib
import signal
import subprocess
import tempfile
import time

import dbus

HERE = pathlib.Path(__file__).resolve().parent
TEMPLATE = HERE / 'bluez_template.py'

BUS_CONFIG = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
'''


class FakeBluez:
    def __init__(self, folder, parameters=None):
        folder = pathlib.Path(folder)
        config = folder / 'system-bus.conf'
        config.write_text(BUS_CONFIG.format(socket=folder / 'system_bus_socket'))
        self.processes = []
        self.daemon = subprocess.Popen(
            ['dbus-daemon', '--nofork', '--config-file=' + str(config), '--print-address=1'],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        self.processes.append(self.daemon)
        self.address = self.daemon.stdout.readline().strip()
        if not self.address:
            self.stop()
            raise RuntimeError('dbus-daemon gave no address')
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        env.pop('DBUS_SESSION_BUS_ADDRESS', None)
        args = ['/usr/bin/python3', '-m', 'dbusmock', '--system', '-t', str(TEMPLATE),
                '-l', str(folder / 'fake-bluez.log')]
        if parameters:
            args += ['-p', json.dumps(parameters)]
        self.mock = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL)
        self.processes.append(self.mock)
        self.bus = dbus.bus.BusConnection(self.address)
        deadline = time.monotonic() + 15
        while not self.bus.name_has_owner('org.bluez'):
            if self.mock.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError('the fake BlueZ did not start')
            time.sleep(0.05)

    def object(self, path):
        '''The org.freedesktop.DBus.Mock interface of one fake object.'''
        return dbus.Interface(self.bus.get_object('org.bluez', path), 'org.freedesktop.DBus.Mock')

    def calls(self, path, method):
        '''The argument lists of every call of `method` on `path`.'''
        return [list(args) for _, args in self.object(path).GetMethodCalls(method)]

    def stop(self):
        for p in reversed(self.processes):
            if p.poll() is None:
                p.terminate()
        for p in reversed(self.processes):
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if self.daemon.stdout:
            self.daemon.stdout.close()
        self.processes = []


def start(folder, parameters=None):
    return FakeBluez(folder, parameters)


def interrupt(*_):
    raise KeyboardInterrupt


def main():
    signal.signal(signal.SIGTERM, interrupt)
    with tempfile.TemporaryDirectory(prefix='fake-bluez-') as folder:
        fake = start(folder)
        print('DBUS_SYSTEM_BUS_ADDRESS=' + fake.address, flush=True)
        try:
            while True:
                signal.pause()
        except KeyboardInterrupt:
            pass
        finally:
            fake.stop()


if __name__ == '__main__':
    main()
