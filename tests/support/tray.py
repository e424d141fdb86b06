"""A notification area for test scripts: a private session bus, a fake
StatusNotifierWatcher on it, and what a tray host does with an item (its properties,
its dbusmenu layout, clicks on its menu items).

    bus = tray.SessionBus(folder)          # dbus-daemon of its own, no service activation
    watcher = tray.Watcher(bus)            # owns org.kde.StatusNotifierWatcher
    item = watcher.wait_for_item(10)       # (bus name, object path) of a registered item
    props = tray.item_properties(bus, item)
    items = tray.menu_items(bus, item)     # [{"id", "label", "icon-data", ...}] top to bottom
    tray.click(bus, item, items[0]["id"])
    tray.activate(bus, item, x, y)         # a left click where the host needs the item's help

The watcher runs as a child process (this file run as a script) so that the test's own
calls need no main loop. Run with /usr/bin/python3 (python3-dbus).
"""
import os
import queue
import subprocess
import sys
import threading

from desktop import wait_until  # noqa: F401  (callers reach it as tray.wait_until)

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class SessionBus:
    """A dbus-daemon in `folder` that starts no services of its own."""

    def __init__(self, folder, preexec_fn=None):
        os.makedirs(folder, exist_ok=True)
        config = os.path.join(folder, "session.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(socket=os.path.join(folder, "bus")))
        self.proc = subprocess.Popen(["dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + config],
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     text=True, preexec_fn=preexec_fn)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("dbus-daemon did not start")
        self._conn = None

    def connection(self):
        import dbus
        if self._conn is None:
            self._conn = dbus.bus.BusConnection(self.address)
        return self._conn

    def stop(self):
        if self._conn is not None:
            self._conn.close()
            self._conn = None
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


class Watcher:
    """The fake watcher; every registration arrives as (bus name, object path). With
    `hold`, each of its answers is held back that many seconds, as a busy host's."""

    def __init__(self, bus, preexec_fn=None, hold=0):
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.abspath(__file__), bus.address, str(hold)],
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
                                     preexec_fn=preexec_fn)
        self.items = queue.Queue()
        ready = self.proc.stdout.readline().strip()
        if ready != "ready":
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("the fake watcher did not start")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            kind, name, path = line.split()
            if kind == "item":
                self.items.put((name, path))

    def wait_for_item(self, timeout):
        try:
            return self.items.get(timeout=timeout)
        except queue.Empty:
            return None

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.reader.join(10)
        self.proc.stdout.close()


def item_properties(bus, item):
    import dbus
    obj = bus.connection().get_object(item[0], item[1], introspect=False)
    props = obj.GetAll(ITEM_IFACE, dbus_interface="org.freedesktop.DBus.Properties")
    return {str(k): v for k, v in props.items()}


def _menu(bus, item):
    path = item_properties(bus, item)["Menu"]
    return bus.connection().get_object(item[0], path, introspect=False)


def menu_items(bus, item):
    """The top-level entries of the item's menu, top to bottom, with their properties
    (bytes for icon-data) and their dbusmenu "id"."""
    import dbus
    _revision, layout = _menu(bus, item).GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU_IFACE)
    entries = []
    for child in layout[2]:
        ident, props, _children = child
        entry = {str(k): (bytes(v) if k == "icon-data" else v) for k, v in props.items()}
        entry["id"] = int(ident)
        entries.append(entry)
    return entries


def click(bus, item, ident):
    """What a host sends when the user chooses a menu entry. An entry that ends the
    program ("Quit") may take it away before the call is answered; that is no failure."""
    import dbus
    try:
        _menu(bus, item).Event(dbus.Int32(ident), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                               dbus_interface=MENU_IFACE)
    except dbus.exceptions.DBusException as e:
        if e.get_dbus_name() != "org.freedesktop.DBus.Error.NoReply":
            raise


def activate(bus, item, x, y):
    """What a host that leaves a left click to the item sends (lxqt-panel does)."""
    import dbus
    bus.connection().get_object(item[0], item[1], introspect=False).Activate(
        dbus.Int32(x), dbus.Int32(y), dbus_interface=ITEM_IFACE)


def _serve(address, hold):
    """The watcher process: registers items and reports them on standard output."""
    import dbus
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    conn = dbus.bus.BusConnection(address)

    def later(answer):
        if hold <= 0:
            answer()
        else:
            GLib.timeout_add(int(hold * 1000), lambda: answer() and False)

    class FakeWatcher(dbus.service.Object):
        def __init__(self):
            super().__init__(conn, WATCHER_PATH)
            self.registered = []

        @dbus.service.method(WATCHER_NAME, in_signature="s", out_signature="", sender_keyword="sender",
                             async_callbacks=("answer", "fail"))
        def RegisterStatusNotifierItem(self, service, sender=None, answer=None, fail=None):
            def register():
                # The item names its object path; its bus name is the caller's.
                path = service if service.startswith("/") else "/StatusNotifierItem"
                name = sender if service.startswith("/") else service
                self.registered.append(name + path)
                print("item", name, path, flush=True)
                answer()
                self.StatusNotifierItemRegistered(name + path)
            later(register)

        @dbus.service.method(WATCHER_NAME, in_signature="s", out_signature="")
        def RegisterStatusNotifierHost(self, service):
            pass

        @dbus.service.signal(WATCHER_NAME, signature="s")
        def StatusNotifierItemRegistered(self, service):
            pass

        def properties(self):
            return {"ProtocolVersion": dbus.Int32(0), "IsStatusNotifierHostRegistered": True,
                    "RegisteredStatusNotifierItems": dbus.Array(self.registered, signature="s")}

        @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v",
                             async_callbacks=("answer", "fail"))
        def Get(self, interface, prop, answer=None, fail=None):
            later(lambda: answer(self.properties()[prop]))

        @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="s", out_signature="a{sv}",
                             async_callbacks=("answer", "fail"))
        def GetAll(self, interface, answer=None, fail=None):
            later(lambda: answer(self.properties()))

    watcher = FakeWatcher()
    owned = dbus.service.BusName(WATCHER_NAME, conn)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    # Ends with the test, or with its bus.
    conn.call_on_disconnection(lambda _c: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()
    del watcher, owned


if __name__ == "__main__":
    _serve(sys.argv[1], float(sys.argv[2]))
