#!/usr/bin/python3
"""The demo command, scripts/run.sh, started and ended with "Quit" as a user would.

    demo_test.py --build BUILD_FOLDER

run.sh stops every quvex-firmware-updater that it can see, so this script first moves
itself into new PID, mount and network namespaces (unshare --pid --fork --mount-proc
--net) and refuses to start anything unless it is process 1 of a PID namespace that it
made, with a /proc of its own that shows nothing else: a stop by name there reaches
only what was started inside, and loopback is the namespace's own. HOME, the XDG folders
and TMPDIR are a temporary folder; the display is a private Xvfb with openbox, the
session bus a private one with a fake StatusNotifierWatcher, the system bus a private
one with the fake BlueZ (the wizard asks for Bluetooth at once). run.sh takes the programs of
BUILD_FOLDER (QUVEX_DEMO_BUILD) and does not build; it checks the packages as always,
with an npm and an apt-get of this test's first on PATH that only note being called.

Exit code 77 (skipped) where no such namespaces can be made.
"""
import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(REPO / "tests" / "support"))
import desktop  # noqa: E402
import fake_bluez  # noqa: E402
import tray  # noqa: E402

parser = argparse.ArgumentParser(add_help=False)
parser.add_argument("--build", required=True)
ARGS, REST = parser.parse_known_args()
ARGS.build = os.path.abspath(ARGS.build)
sys.argv[1:] = REST

SKIPPED = 77
PROGRESS_BLUE = (59, 130, 246)
UNSHARE = ["unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "--net"]

# Into the namespaces before anything is started; the marker holds the PID namespace we
# came from, so that only one this script made counts.
OUTER = os.environ.get("DEMO_TEST_OUTER_PID_NS")
if OUTER is None:
    if not shutil.which("unshare") or subprocess.run(UNSHARE + ["true"], capture_output=True).returncode != 0:
        print("skipped: no private PID and network namespaces can be made here (unshare needs root); "
              "run.sh is never run outside them", flush=True)
        sys.exit(SKIPPED)
    os.environ["DEMO_TEST_OUTER_PID_NS"] = os.readlink("/proc/self/ns/pid")
    os.execvp("unshare", UNSHARE + ["/usr/bin/python3", os.path.abspath(__file__), "--build", ARGS.build, *REST])

INSIDE = (os.getpid() == 1 and os.readlink("/proc/self/ns/pid") != OUTER
          and [p for p in os.listdir("/proc") if p.isdigit()] == ["1"])
if not INSIDE:
    sys.exit("refused: not process 1 of a fresh PID namespace with its own /proc; run.sh could stop "
             "other people's programs")
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def private_display_number():
    """A display number far above those that servers choosing their own take. The X server
    keeps its lock in the /tmp that this namespace shares, and from in here every other
    server's lock looks stale (its process cannot be seen): choosing the lowest free
    number as usual, ours would take over a running display's lock and socket file."""
    while True:
        number = 2000 + int.from_bytes(os.urandom(2), "little") % 30000
        if not os.path.exists(f"/tmp/.X{number}-lock") and not os.path.exists(f"/tmp/.X11-unix/X{number}"):
            return number


def processes():
    """{pid: command line} of every process in the namespace but this one."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        if int(pid) != 1 and command:  # zombies have none
            found[int(pid)] = command
    return found


def blue_pixels(env):
    """How many pixels of the screen have the status page's progress-bar blue."""
    raw = subprocess.run(["import", "-display", env["DISPLAY"], "-window", "root", "-depth", "8", "rgb:-"],
                         env=env, capture_output=True, check=True, timeout=60).stdout
    return sum(1 for pixel in zip(raw[0::3], raw[1::3], raw[2::3]) if pixel == PROGRESS_BLUE)


def names_running():
    """The executable file names of every live process but this one."""
    names = []
    for pid in processes():
        try:
            names.append(os.path.basename(os.readlink(f"/proc/{pid}/exe")).removesuffix(" (deleted)"))
        except OSError:
            pass
    return names


class Demo(unittest.TestCase):
    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="demo-test-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.addCleanup(desktop.reap)
        self.xvfb, display = desktop.start_xvfb(number=private_display_number())
        self.addCleanup(desktop.stop, self.xvfb)
        self.bus = tray.SessionBus(self.tmp / "bus")
        self.addCleanup(self.bus.stop)
        self.watcher = tray.Watcher(self.bus)
        self.addCleanup(self.watcher.stop)
        self.bluez = fake_bluez.FakeBluez(self.tmp)
        self.addCleanup(self.bluez.stop)
        self.home = self.tmp / "home"
        names = desktop.XDG_DIRS + ("TMPDIR", "HOME")
        base = {k: v for k, v in os.environ.items() if k not in desktop.PROXY_VARS}
        # Installers that only note their calls: the demo must find everything installed.
        fake_bin, self.installs = self.tmp / "bin", self.tmp / "installs.log"
        fake_bin.mkdir()
        for name in ("npm", "apt-get"):
            (fake_bin / name).write_text(f'#!/bin/sh\necho "{name} $*" >>"{self.installs}"\nexit 1\n')
            (fake_bin / name).chmod(0o755)
        base["PATH"] = f"{fake_bin}:{base.get('PATH', '/usr/bin:/bin')}"
        self.env = desktop.session_env(display, str(self.home), names, base=base,
                                       DBUS_SESSION_BUS_ADDRESS=self.bus.address,
                                       DBUS_SYSTEM_BUS_ADDRESS=self.bluez.address, GSETTINGS_BACKEND="memory",
                                       QUVEX_DEMO_BUILD=ARGS.build, QUVEX_DEMO_DOWNLOAD_SECONDS="20")  # slack for a busy machine
        for name in ("QUVEX_UPDATE_DEBUG", "DEMO_TEST_OUTER_PID_NS"):
            self.env.pop(name, None)
        # A window manager, as on a user's desktop: it keeps the status window above the wizard.
        self.openbox = desktop.start_openbox(self.env)
        self.addCleanup(desktop.stop, self.openbox)

    def end_the_rest(self):
        """Kills whatever the demo left running (all of it ours: this is its own PID
        namespace), so that no stream of it stays open."""
        fixtures = {self.xvfb.pid, self.openbox.pid, self.bus.proc.pid, self.watcher.proc.pid} | {p.pid for p in self.bluez.processes}
        for pid in set(processes()) - fixtures:
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        desktop.reap(keep=fixtures)

    def start_demo(self):
        """run.sh, once its launcher is in the tray and the newer version in the feed;
        with the launcher's tray item."""
        self.assertNotIn("quvex-firmware-updater", names_running())
        demo = desktop.Program(["bash", str(REPO / "scripts" / "run.sh")], self.env, str(self.home))
        self.addCleanup(demo.stop)
        self.addCleanup(self.end_the_rest)  # first: what may still hold the script's output
        item = self.watcher.wait_for_item(240)
        self.assertIsNotNone(item, "the launcher registered no tray item; " + demo.context())
        demo.wait_for_line('(demo) version 0.2.0 is now in the feed: choose "Update".', 120)
        self.assertIn("quvex-firmware-updater", names_running(), "the wizard did not start")
        self.assertFalse(self.installs.exists(), "packages were installed: " + (
            self.installs.read_text() if self.installs.exists() else ""))
        self.assertFalse([l for l in demo.out if l.startswith("Installing")], demo.context())
        return demo, item

    def choose(self, item, label):
        entry = next(e for e in tray.menu_items(self.bus, item) if e["label"] == label)
        tray.click(self.bus, item, entry["id"])

    def assert_ended_by_quit(self, demo, item):
        self.choose(item, "Quit")
        self.assertEqual(demo.wait(60), 0, demo.context())
        # Every line came through, up to the launcher's last.
        self.assertIn("Quit requested. Killing process and exiting.", demo.out)
        left = lambda: [c for c in processes().values() if "quvex-" in c or "demo-feed" in c]
        self.assertTrue(desktop.wait_until(lambda: not left(), 20), f"still running after the end: {left()}")

    def test_update_then_quit_ends_the_demo_with_0(self):
        demo, item = self.start_demo()
        self.choose(item, "Update")
        # The status window's bar grows while the feed serves the package at its pace.
        bars, deadline = set(), time.monotonic() + 120
        done = "Download complete. Restarting to apply update..."
        while done not in demo.out and len(bars) < 3 and time.monotonic() < deadline:
            bars.add(blue_pixels(self.env))
        bars.discard(0)
        self.assertGreaterEqual(len(bars), 2, f"no progress seen in the status window: {bars}; " + demo.context())
        # The new version comes up in the tray; the demo goes on with it.
        item = self.watcher.wait_for_item(180)
        self.assertIsNotNone(item, "the new version registered no tray item; " + demo.context())
        self.assertIsNone(demo.proc.poll(), demo.context())
        current = os.path.realpath(pathlib.Path(self.env["XDG_DATA_HOME"], "QuvexLauncherDemo", "current"))
        self.assertTrue(os.path.basename(current).startswith("0.2.0-"), current)
        self.assert_ended_by_quit(demo, item)
        # The new version's lines came through the same way.
        at = demo.out.index("Download complete. Restarting to apply update...")
        self.assertIn("Tray icon built successfully.", demo.out[at:], demo.context())
        self.assertEqual([n for n in os.listdir(self.env["TMPDIR"]) if n.startswith("quvex-demo-")], [])

    def test_quit_ends_the_demo_with_0_and_leaves_nothing_in_the_temporary_folder(self):
        demo, item = self.start_demo()
        self.assert_ended_by_quit(demo, item)

        self.assertEqual(os.listdir(self.env["TMPDIR"]), [])
        # What stays in the user's folders: the demo installation and the two programs'
        # web data (the README tells how to remove them), and whatever the graphics
        # library caches.
        data, cache = pathlib.Path(self.env["XDG_DATA_HOME"]), pathlib.Path(self.env["XDG_CACHE_HOME"])
        self.assertTrue((data / "QuvexLauncherDemo" / "current" / "quvex-launcher").is_file())
        ours = {"QuvexLauncherDemo", "com.quvex.launcher", "com.quvex.firmwareupdater"}
        self.assertEqual({p.name for p in data.iterdir()} & ours, ours, sorted(os.listdir(data)))
        print("left in the data folder:", sorted(os.listdir(data)), "and the cache folder:", sorted(os.listdir(cache)),
              flush=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
