#!/usr/bin/python3
"""The launcher's tray icon on real notification-area hosts, where they are installed:
xfce4-panel (its systray plugin) and lxqt-panel (its statusnotifier plugin), each under a
private Xvfb with openbox and a private session bus. A right click and a left click on
the icon both open the launcher's menu, and "Quit" chosen in it ends the launcher.

    tray_real_hosts_test.py --launcher PROGRAM [unittest arguments]

A host that is not installed is skipped with a line that says so (CI need not have them).
"""
import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
import uuid
import json

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[2] / "tests" / "support"))
import desktop  # noqa: E402
import tray  # noqa: E402

parser = argparse.ArgumentParser(add_help=False)
parser.add_argument("--launcher", required=True)
ARGS, REST = parser.parse_known_args()
sys.argv[1:] = REST
ARGS.launcher = os.path.abspath(ARGS.launcher)

desktop.become_subreaper()

XFCE_PANEL = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""

LXQT_PANEL = """[General]
panels=panel1

[panel1]
plugins=statusnotifier
position=Top
panelSize=32
alignment=-1

[statusnotifier]
type=statusnotifier
"""


def screen_strip(env, height=48):
    """The top `height` rows of the screen as RGB bytes, and the screen's width."""
    size = subprocess.run(["xwininfo", "-root"], env=env, capture_output=True, text=True, check=True).stdout
    width = int(size.split("Width:")[1].split()[0])
    raw = subprocess.run(["import", "-display", env["DISPLAY"], "-window", "root", "-crop",
                          f"{width}x{height}+0+0", "-depth", "8", "rgb:-"],
                         env=env, capture_output=True, check=True, timeout=60).stdout
    return raw, width


def changed_box(before, after, width):
    """The bounding box (x0, y0, x1, y1) of the pixels that differ, or None."""
    xs, ys = [], []
    for i in range(0, min(len(before), len(after)), 3):
        if before[i:i + 3] != after[i:i + 3]:
            xs.append((i // 3) % width)
            ys.append((i // 3) // width)
    return (min(xs), min(ys), max(xs), max(ys)) if xs else None


def popup_menus(env):
    """(x, y, width, height) of each popup menu shown on the display."""
    found = []
    tree = subprocess.run(["xwininfo", "-root", "-children"], env=env, capture_output=True, text=True).stdout
    for w in re.findall(r"^\s+(0x[0-9a-f]+)", tree, re.M):
        kind = subprocess.run(["xprop", "-id", w, "_NET_WM_WINDOW_TYPE"], env=env, capture_output=True,
                              text=True).stdout
        if "_NET_WM_WINDOW_TYPE_POPUP_MENU" not in kind:
            continue
        info = subprocess.run(["xwininfo", "-id", w], env=env, capture_output=True, text=True).stdout
        if "IsViewable" not in info:
            continue
        field = lambda name: int(re.search(name + r":\s+(-?\d+)", info).group(1))
        found.append((field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")))
    return found


def registered_items(bus):
    import dbus
    try:
        watcher = bus.connection().get_object(tray.WATCHER_NAME, tray.WATCHER_PATH, introspect=False)
        return list(watcher.Get(tray.WATCHER_NAME, "RegisteredStatusNotifierItems",
                                dbus_interface="org.freedesktop.DBus.Properties"))
    except dbus.exceptions.DBusException:
        return None


class RealHosts(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="launcher-real-host-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.addCleanup(desktop.reap)
        self.xvfb, display = desktop.start_xvfb()
        self.addCleanup(desktop.stop, self.xvfb)
        self.bus = tray.SessionBus(os.path.join(self.folder, "bus"))
        self.addCleanup(self.bus.stop)
        self.env = desktop.session_env(display, self.folder, DBUS_SESSION_BUS_ADDRESS=self.bus.address,
                                       GSETTINGS_BACKEND="memory", HOME=self.folder)
        self.openbox = desktop.start_openbox(self.env)
        self.addCleanup(desktop.stop, self.openbox)

    def start(self, args):
        proc = subprocess.Popen(args, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(desktop.stop, proc)
        return proc

    def click_and_quit_through_the_menu(self):
        """The launcher on the host: a right click opens its menu (closed again with
        Escape), a left click opens it too, and its "Quit" ends the launcher with 0."""
        self.assertIsNotNone(tray.wait_until(lambda: registered_items(self.bus) is not None, 60),
                             "the host did not take the watcher's name")
        before, width = screen_strip(self.env)
        work = os.path.join(self.folder, "work")
        os.makedirs(work)
        with open(os.path.join(work, "appsettings.json"), "w") as f:
            json.dump({"url": "http://127.0.0.1:9/", "exename": "quvex-real-host-" + uuid.uuid4().hex[:12],
                       "update_url": "http://127.0.0.1:9/feed/"}, f)
        tmp = os.path.join(self.folder, "tmp")
        os.makedirs(tmp)
        launcher = desktop.Program([ARGS.launcher], dict(self.env, TMPDIR=tmp), work)
        self.addCleanup(launcher.stop)
        self.assertTrue(tray.wait_until(lambda: registered_items(self.bus), 60), launcher.context())
        # The icon: what the host drew anew in its panel.
        box = tray.wait_until(lambda: changed_box(before, screen_strip(self.env)[0], width), 30)
        self.assertIsNotNone(box, "no icon drawn in the panel")
        x, y = (box[0] + box[2]) // 2, (box[1] + box[3]) // 2

        for button in ("3", "1"):
            with self.subTest(button=button):
                self.assertEqual(popup_menus(self.env), [])
                subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", button], env=self.env, check=True)
                menu = tray.wait_until(lambda: popup_menus(self.env), 20)
                self.assertEqual(len(menu or []), 1, f"no menu on button {button}; " + launcher.context())
                if button == "3":
                    subprocess.run(["xdotool", "key", "Escape"], env=self.env, check=True)
                    self.assertTrue(tray.wait_until(lambda: not popup_menus(self.env), 20), "the menu stayed open")
        mx, my, mw, mh = menu[0]
        subprocess.run(["xdotool", "mousemove", str(mx + mw // 2), str(my + mh * 5 // 6), "click", "1"],
                       env=self.env, check=True)
        self.assertEqual(launcher.wait(30), 0, launcher.context())
        self.assertIn("Tray menu event received: quit", launcher.out)
        self.assertEqual(os.listdir(tmp), [])

    def test_xfce4_panel(self):
        if not shutil.which("xfce4-panel"):
            self.skipTest("xfce4-panel is not installed: the clicks on this real host are not tried here")
        xfconfd = "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd"
        if not os.path.exists(xfconfd):
            self.skipTest("xfconfd is not installed: xfce4-panel cannot start without it")
        channel = pathlib.Path(self.env["XDG_CONFIG_HOME"], "xfce4", "xfconf", "xfce-perchannel-xml")
        channel.mkdir(parents=True)
        (channel / "xfce4-panel.xml").write_text(XFCE_PANEL)
        self.start([xfconfd])
        self.start(["xfce4-panel", "--disable-wm-check"])
        self.click_and_quit_through_the_menu()

    def test_lxqt_panel(self):
        if not shutil.which("lxqt-panel"):
            self.skipTest("lxqt-panel is not installed: the clicks on this real host are not tried here")
        config = pathlib.Path(self.env["XDG_CONFIG_HOME"], "lxqt")
        config.mkdir(parents=True)
        (config / "panel.conf").write_text(LXQT_PANEL)
        self.start(["lxqt-panel"])
        self.click_and_quit_through_the_menu()


if __name__ == "__main__":
    unittest.main(verbosity=2)
