'''A BlueZ for tests (python3-dbusmock template).

One powered adapter hci0. StartDiscovery makes a phone and then the glasses appear; their
GATT objects (the update service with its notify and write characteristics) appear on
Connect, followed by ServicesResolved. Writing the start command to the write
characteristic makes the notify characteristic send the credentials reply; the cancel
command is accepted. org.freedesktop.DBus.Mock.DropLink on "/" drops the link.

Parameters (JSON, -p): "DeviceName" (default "GLASSES-1234"), "Reply" (the text
notified after the start command), "Powered" (default true).
'''

import dbus
from gi.repository import GLib

from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.bluez'
MAIN_OBJ = '/'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

ADAPTER_IFACE = 'org.bluez.Adapter1'
DEVICE_IFACE = 'org.bluez.Device1'
SERVICE_IFACE = 'org.bluez.GattService1'
CHAR_IFACE = 'org.bluez.GattCharacteristic1'

ADAPTER = '/org/bluez/hci0'
DEVICE = ADAPTER + '/dev_C0_FF_EE_12_34_56'
PHONE = ADAPTER + '/dev_AA_BB_CC_DD_EE_FF'  # found first; no filter of the page lets it through
SERVICE = DEVICE + '/service0010'
NOTIFY = SERVICE + '/char0011'
WRITE = SERVICE + '/char0014'

UUID_PREFIX = '5e0c9a41-27b3-4d6e-8f15-a3c7d94b'
SERVICE_UUID = UUID_PREFIX + '0000'
NOTIFY_UUID = UUID_PREFIX + '0001'
WRITE_UUID = UUID_PREFIX + '0002'

START_OTA = [0x01, 0x01, 0x01, 0x02, 0x13, 0x01, 0x00, 0x00]
CANCEL_OTA = [0x01, 0x01, 0x01, 0x02, 0x14, 0x01, 0x00, 0x00]
REPLY = 'OK{"ssid0":"GLASSES-1234","pwd":"secret-pass","http0":"http://192.168.4.1/update"}\n'

PHONE_MS = 100     # discovery finds the phone after this long
APPEAR_MS = 300    # and the glasses after this long
RESOLVE_MS = 150   # services resolved this long after Connect
REPLY_MS = 200     # the reply follows the start command after this long

settings = {}


def strings(items):
    return dbus.Array(items, signature='s')


def byte_array(data):
    return dbus.Array([dbus.Byte(b) for b in data], signature='y')


def add(mock, path, iface, props, methods):
    mock.AddObject(path, iface, props, methods)
    mock.object_manager_emit_added(path)


def load(mock, parameters):
    settings['name'] = parameters.get('DeviceName', 'GLASSES-1234')
    settings['reply'] = parameters.get('Reply', REPLY)
    settings['mock'] = mock
    add(mock, ADAPTER, ADAPTER_IFACE, {
        'Address': dbus.String('00:11:22:33:44:55'),
        'AddressType': dbus.String('public'),
        'Name': dbus.String('fake-hci0'),
        'Alias': dbus.String('fake-hci0'),
        'Powered': dbus.Boolean(parameters.get('Powered', True)),
        'Discoverable': dbus.Boolean(False),
        'Pairable': dbus.Boolean(True),
        'Discovering': dbus.Boolean(False),
        'UUIDs': strings([]),
    }, [
        ('SetDiscoveryFilter', 'a{sv}', '', ''),
        ('StartDiscovery', '', '', start_discovery),
        ('StopDiscovery', '', '', stop_discovery),
        ('RemoveDevice', 'o', '', ''),
    ])


def start_discovery(adapter):
    adapter.UpdateProperties(ADAPTER_IFACE, {'Discovering': dbus.Boolean(True)})
    GLib.timeout_add(PHONE_MS, phone_appears)
    GLib.timeout_add(APPEAR_MS, device_appears)


def stop_discovery(adapter):
    adapter.UpdateProperties(ADAPTER_IFACE, {'Discovering': dbus.Boolean(False)})


def phone_appears():
    if PHONE not in mockobject.objects:
        add(settings['mock'], PHONE, DEVICE_IFACE, {
            'Address': dbus.String('AA:BB:CC:DD:EE:FF'),
            'AddressType': dbus.String('public'),
            'Name': dbus.String('PHONE-5678'),
            'Alias': dbus.String('PHONE-5678'),
            'Adapter': dbus.ObjectPath(ADAPTER),
            'Paired': dbus.Boolean(False),
            'Connected': dbus.Boolean(False),
            'ServicesResolved': dbus.Boolean(False),
            'UUIDs': strings([]),
            'RSSI': dbus.Int16(-60),
        }, [('Connect', '', '', ''), ('Disconnect', '', '', '')])
    return False


def device_appears():
    if DEVICE not in mockobject.objects:
        add(settings['mock'], DEVICE, DEVICE_IFACE, {
            'Address': dbus.String('C0:FF:EE:12:34:56'),
            'AddressType': dbus.String('random'),
            'Name': dbus.String(settings['name']),
            'Alias': dbus.String(settings['name']),
            'Adapter': dbus.ObjectPath(ADAPTER),
            'Paired': dbus.Boolean(False),
            'Trusted': dbus.Boolean(False),
            'Connected': dbus.Boolean(False),
            'ServicesResolved': dbus.Boolean(False),
            'UUIDs': strings([SERVICE_UUID]),
            'RSSI': dbus.Int16(-48),
        }, [
            ('Connect', '', '', connect),
            ('Disconnect', '', '', lambda device: drop_link()),
        ])
    return False


def connect(device):
    device.UpdateProperties(DEVICE_IFACE, {'Connected': dbus.Boolean(True)})
    GLib.timeout_add(RESOLVE_MS, resolve_services)


def resolve_services():
    mock = settings['mock']
    if SERVICE not in mockobject.objects:
        add(mock, SERVICE, SERVICE_IFACE, {
            'UUID': dbus.String(SERVICE_UUID),
            'Primary': dbus.Boolean(True),
            'Device': dbus.ObjectPath(DEVICE),
            'Includes': dbus.Array([], signature='o'),
        }, [])
        add(mock, NOTIFY, CHAR_IFACE, {
            'UUID': dbus.String(NOTIFY_UUID),
            'Service': dbus.ObjectPath(SERVICE),
            'Value': byte_array([]),
            'Notifying': dbus.Boolean(False),
            'Flags': strings(['notify']),
        }, [
            ('StartNotify', '', '', lambda c: c.UpdateProperties(CHAR_IFACE, {'Notifying': dbus.Boolean(True)})),
            ('StopNotify', '', '', lambda c: c.UpdateProperties(CHAR_IFACE, {'Notifying': dbus.Boolean(False)})),
            ('ReadValue', 'a{sv}', 'ay', lambda c, options: c.props[CHAR_IFACE]['Value']),
        ])
        add(mock, WRITE, CHAR_IFACE, {
            'UUID': dbus.String(WRITE_UUID),
            'Service': dbus.ObjectPath(SERVICE),
            'Value': byte_array([]),
            'Notifying': dbus.Boolean(False),
            'Flags': strings(['write']),
        }, [
            ('WriteValue', 'aya{sv}', '', write_value),
        ])
    device = mockobject.objects.get(DEVICE)
    if device and device.props[DEVICE_IFACE]['Connected']:
        device.UpdateProperties(DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(True)})
    return False


def write_value(characteristic, value, options):
    if not mockobject.objects[DEVICE].props[DEVICE_IFACE]['Connected']:
        raise dbus.exceptions.DBusException('Not connected', name='org.bluez.Error.Failed')
    if [int(b) for b in value] == START_OTA:
        GLib.timeout_add(REPLY_MS, send_reply)


def send_reply():
    notify = mockobject.objects.get(NOTIFY)
    if notify and notify.props[CHAR_IFACE]['Notifying']:
        notify.UpdateProperties(CHAR_IFACE, {'Value': byte_array(settings['reply'].encode('utf-8'))})
    return False


def drop_link():
    device = mockobject.objects.get(DEVICE)
    if not device:
        return
    for path in (NOTIFY, WRITE):
        if path in mockobject.objects and mockobject.objects[path].props[CHAR_IFACE]['Notifying']:
            mockobject.objects[path].UpdateProperties(CHAR_IFACE, {'Notifying': dbus.Boolean(False)})
    device.UpdateProperties(DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(False),
                                           'Connected': dbus.Boolean(False)})


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def DropLink(self):
    '''The glasses go away: the link drops as when they reboot.'''
    drop_link()
