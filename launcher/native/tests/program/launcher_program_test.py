#!/usr/bin/python3
"""The real launcher program, and its start-up with test hooks, under a private Xvfb.

    launcher_program_test.py --launcher PROGRAM --host PROGRAM --failing PROGRAM [unittest arguments]

--launcher is quvex-launcher itself; --host its start-up with a way to show window
"main" and to load test pages (pages/) in its place; --failing its start-up with a
configuration build that fails. Each run gets its own working folders, XDG folders and
TMPDIR, and the session bus is disabled. The configured program is a name that no
program carries (it has a random part), so nothing is ever stopped or started.
"""
import argparse
import http.server
import json
import os
import pathlib
import queue
import sys
import tempfile
import threading
import time
import unittest
import uuid

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[3] / "tests" / "support"))
import desktop  # noqa: E402
import tray  # noqa: E402
from desktop import reap  # noqa: E402

parser = argparse.ArgumentParser(add_help=False)
parser.add_argument("--launcher", required=True)
parser.add_argument("--host", required=True)
parser.add_argument("--failing", required=True)
ARGS, REST = parser.parse_known_args()
sys.argv[1:] = REST

TITLE = "Quvex Platform Updater"
SCREEN = (1280, 1024)
HEAD = ["Application starting...", "Running the update framework's start-up handling...",
        "Update framework start-up handling completed.", "Starting the application shell...",
        "QuvexLauncher lib starting...", "Attempting to load appsettings.json..."]
CRITICAL = "CRITICAL ERROR: Failed to load appsettings.json. Make sure it exists in the working directory."

desktop.become_subreaper()


class X11(desktop.X11):
    """Besides desktop.X11, the window manager's maximise switch."""

    def unmaximize(self, window):
        self.client_message(window, b"_NET_WM_STATE",
                            [0,  # _NET_WM_STATE_REMOVE
                             self.atom(b"_NET_WM_STATE_MAXIMIZED_VERT"), self.atom(b"_NET_WM_STATE_MAXIMIZED_HORZ"),
                             1],  # from an application
                            to=self.root, mask=(1 << 19) | (1 << 20))


class Reports:
    """A loopback server that collects the JSON bodies posted to /report."""

    def __init__(self):
        self.bodies = queue.Queue()
        reports = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                reports.bodies.put(json.loads(body))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def next(self, program, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                return self.bodies.get(timeout=0.2)
            except queue.Empty:
                if program.proc.poll() is not None:
                    break
        raise AssertionError("the page reported nothing; " + program.context())

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class LauncherProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.xvfb = cls.openbox = cls.x11 = None
        cls.tmp = tempfile.mkdtemp(prefix="launcher-program-")
        try:
            cls.xvfb, cls.display = desktop.start_xvfb(f"{SCREEN[0]}x{SCREEN[1]}x24")
            cls.xenv = dict(os.environ, DISPLAY=cls.display, DBUS_SESSION_BUS_ADDRESS="disabled:")
            cls.openbox = desktop.start_openbox(cls.xenv)
            cls.x11 = X11(cls.display, watch=True)
            # openbox makes windows of its own for a moment after it took the screen.
            quiet_since = time.monotonic()
            while time.monotonic() - quiet_since < 1:
                if cls.x11.windows_created():
                    quiet_since = time.monotonic()
                time.sleep(0.1)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.x11:
            cls.x11.shut()
        desktop.end_session(cls.openbox, cls.xvfb, folder=cls.tmp)

    def setUp(self):
        self.programs = []
        self.home = tempfile.mkdtemp(prefix="run-", dir=self.tmp)
        names = desktop.XDG_DIRS + ("TMPDIR", "HOME")
        self.env = desktop.session_env(self.display, self.home, names,
                                       base={k: v for k, v in os.environ.items() if k not in desktop.PROXY_VARS})
        # The working directory and its parent, both ours.
        self.parent = pathlib.Path(self.home, "install")
        self.work = self.parent / "work"
        self.work.mkdir(parents=True)
        self.exename = "quvex-absent-" + uuid.uuid4().hex
        port = desktop.free_port()
        self.settings = {"url": f"http://127.0.0.1:{port}/", "exename": self.exename,
                         "update_url": f"http://127.0.0.1:{port}/feed", "create_system_tray": True}
        self.x11.windows_created()

    def tearDown(self):
        for p in self.programs:
            p.stop()
        reap(keep=[self.xvfb.pid, self.openbox.pid])

    def start(self, *args):
        p = desktop.Program(list(args), self.env, self.work)
        self.programs.append(p)
        return p

    def windows_of(self, program, *options):
        return desktop.windows(self.xenv, TITLE, *options, pid=program.proc.pid)

    def main_window(self, program, timeout=60):
        return desktop.wait_window(self.xenv, TITLE, "--onlyvisible", program=program, timeout=timeout)

    def wait_geometry(self, window, want, timeout=20):
        """The fields of `want` once they are as wanted, or as they are after `timeout`."""
        deadline = time.monotonic() + timeout
        while True:
            got = {k: v for k, v in desktop.geometry(self.xenv, window).items() if k in want}
            if got == want or time.monotonic() > deadline:
                return got
            time.sleep(0.1)

    def prop(self, window, *args):
        return desktop.prop(self.xenv, window, *args)

    def write(self, folder, content):
        path = folder / "appsettings.json"
        if callable(content):
            content(path)
        elif isinstance(content, bytes):
            path.write_bytes(content)
        elif content == "directory":
            path.mkdir()
        else:
            path.write_text(content, encoding="utf-8")

    def valid(self):
        return json.dumps(self.settings)

    def shown(self):
        return ("AppSettings { url: " + json.dumps(self.settings["url"]) + ", exename: "
                + json.dumps(self.exename) + ", update_url: " + json.dumps(self.settings["update_url"])
                + ", create_system_tray: Some(true) }")

    # -- the settings file ---------------------------------------------------------

    def test_settings_lines_for_each_place(self):
        cur = "Loaded appsettings.json from current directory."
        cur_failed = "Failed to read appsettings.json from current directory."
        par = "Loaded appsettings.json from parent directory."
        par_failed = "Failed to read appsettings.json from parent directory."
        unparsable = ("{", "", "  \n", "\ufeff" + self.valid())
        unreadable = (None, "directory", "\ufeff".encode("utf-16-le") + self.valid().encode("utf-16-le"))
        valid = self.valid()

        def mode(bits):
            def make(path):
                path.write_text(valid)
                path.chmod(bits)
            return make

        def of_another_user(path):
            if os.geteuid() != 0:
                self.skipTest("a file of another user needs root to make (chown); not checked")
            path.write_text(valid)
            os.chown(path, 65534, 65534)  # nobody

        elsewhere = pathlib.Path(self.home, "elsewhere.json")
        elsewhere.write_text(valid)
        # Places that may not be taken for the user's own: read-failure line, next place.
        untrusted = (("a FIFO", os.mkfifo), ("a link to /dev/zero", lambda path: path.symlink_to("/dev/zero")),
                     ("writable by others", mode(0o646)), ("a file of another user", of_another_user))
        # (case, working-directory file, parent file, lines after the head, loads)
        rows = [("valid here", self.valid(), None, [cur], True),
                # A file that is read and does not parse is fatal; the valid parent is never tried.
                *[(f"unparsable here {i}", bad, self.valid(), [cur], False) for i, bad in enumerate(unparsable)],
                *[(f"unreadable here {i}, valid parent", bad, self.valid(), [cur_failed, par], True)
                  for i, bad in enumerate(unreadable)],
                *[(f"{what} here, valid parent", make, self.valid(), [cur_failed, par], True)
                  for what, make in untrusted],
                ("a file of another user in the parent", None, of_another_user, [cur_failed, par_failed], False),
                ("a link to a file of the user's own here", lambda path: path.symlink_to(elsewhere), None, [cur],
                 True),
                ("unreadable here, unparsable parent", None, '["u","e","f"]', [cur_failed, par], False),
                ("unreadable in both places", "directory", None, [cur_failed, par_failed], False)]
        for name, here, parent, lines, loads in rows:
            with self.subTest(name):
                for path in (self.work / "appsettings.json", self.parent / "appsettings.json"):
                    if path.is_dir() and not path.is_symlink():
                        path.rmdir()
                    elif os.path.lexists(path):
                        path.unlink()
                if here is not None:
                    self.write(self.work, here)
                if parent is not None:
                    self.write(self.parent, parent)
                self.x11.windows_created()  # forget the windows of earlier rows
                p = self.start(ARGS.launcher)
                if not loads:
                    self.assertEqual(p.wait(), 101, p.context())
                    self.assertEqual(p.out, HEAD + lines, p.context())
                    self.assertEqual(p.err[0], CRITICAL, p.context())
                    self.assertRegex(p.err[1], r"^thread 'main' panicked at launcher/native/src/lib/settings\.cpp:\d+")
                    self.assertIn("Failed to load appsettings.json", p.err[2:3], p.context())
                    self.assertEqual(self.x11.windows_created(), 0, "a window was created")
                else:
                    p.wait_for_line("Setting up the application builder...")
                    self.assertEqual(p.out[:len(HEAD) + len(lines) + 1],
                                     HEAD + lines + ["Settings loaded successfully: " + self.shown()])
                    # The configured program is looked for only after the settings.
                    self.assertIn(f"Scanning processes to kill: {self.exename}", p.out)
                    self.assertLess(p.out.index(f"Scanning processes to kill: {self.exename}"),
                                    p.out.index("Setting up the application builder..."))
                    p.stop()
                    self.programs.remove(p)

    def test_valid_settings_bring_up_window_main_hidden(self):
        self.write(self.work, self.valid())
        p = self.start(ARGS.launcher)
        p.wait_for_line("Setting up the application builder...")
        # Give the shell time to make its window and load the page; nothing may show.
        time.sleep(4)
        self.assertIsNone(p.proc.poll(), p.context())
        self.assertEqual(self.windows_of(p, "--onlyvisible"), [], "window main is visible")
        self.assertFalse(any("panicked" in line for line in p.err), p.context())
        # The configured program does not exist; start-up went on all the same.
        self.assertTrue(any(line.startswith(f"Failed to start {self.exename}: ") for line in p.err), p.context())

    def test_failing_context_ends_with_101_and_no_window(self):
        self.write(self.work, self.valid())
        p = self.start(ARGS.failing)
        self.assertEqual(p.wait(), 101, p.context())
        self.assertIn("the generated application context failed during its creation: "
                      "the configuration could not be made", p.err)
        self.assertEqual(p.out[-1], "Setting up the application builder...")
        self.assertEqual(self.x11.windows_created(), 0, "a window was created")

    # -- closed standard streams -------------------------------------------------------

    def test_closed_standard_streams_become_dev_null_and_the_tray_item_registers(self):
        # As some session managers and desktop entries start programs. Were the display
        # connection or an event descriptor to take number 1 or 2, the progress lines
        # would be written into it and no tray item would appear.
        self.write(self.work, self.valid())
        for closed in ("1>&- 2>&-", "0<&- 1>&- 2>&-"):
            with self.subTest(closed=closed):
                folder = tempfile.mkdtemp(prefix="bus-", dir=self.home)
                bus = tray.SessionBus(folder)
                self.addCleanup(bus.stop)
                watcher = tray.Watcher(bus)
                self.addCleanup(watcher.stop)
                env = dict(self.env, DBUS_SESSION_BUS_ADDRESS=bus.address, GSETTINGS_BACKEND="memory")
                p = desktop.Program(["/bin/sh", "-c", f'exec {closed}; exec "$0"', ARGS.launcher], env, self.work)
                self.programs.append(p)
                item = watcher.wait_for_item(60)
                self.assertIsNotNone(item, "no tray item registered; " + p.context())
                self.assertEqual(tray.item_properties(bus, item)["Id"], "tray")
                self.assertEqual(desktop.standard_streams(p.proc.pid), ["/dev/null"] * 3)
                self.assertEqual(tray.menu_items(bus, item)[0]["label"], "Launch")
                self.assertIsNone(p.proc.poll(), p.context())
                p.stop()

    # -- window "main" once shown ------------------------------------------------------

    def test_shown_main_is_maximised_undecorated_on_top_and_closing_it_ends_with_0(self):
        self.write(self.work, self.valid())
        p = self.start(ARGS.host, "--show")
        window = self.main_window(p)
        screen = {"x": 0, "y": 0, "width": SCREEN[0], "height": SCREEN[1]}
        self.assertEqual(self.wait_geometry(window, screen), screen)
        state = self.prop(window, "_NET_WM_STATE")
        for flag in ("MAXIMIZED_VERT", "MAXIMIZED_HORZ", "ABOVE"):
            self.assertIn("_NET_WM_STATE_" + flag, state)
        self.assertRegex(self.prop(window, "_MOTIF_WM_HINTS"), r"= 0x2, 0x0, 0x0")  # no decorations
        self.assertIn(f'= "{TITLE}"', self.prop(window, "_NET_WM_NAME"))
        # The default window icon: 16 x 16.
        icon = self.prop(window, "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON")
        self.assertRegex(icon, r"= 16, 16, ")

        # Restored: the configured 800 x 600, centred, still undecorated and on top.
        self.x11.unmaximize(window)
        want = {"x": (SCREEN[0] - 800) // 2, "y": (SCREEN[1] - 600) // 2, "width": 800, "height": 600}
        self.assertEqual(self.wait_geometry(window, want), want)
        self.assertIn("_NET_WM_STATE_ABOVE", self.prop(window, "_NET_WM_STATE"))

        self.x11.close_window(window)
        self.assertEqual(p.wait(), 0, p.context())

    # -- what the page may call --------------------------------------------------------

    def test_page_in_main_may_listen_and_query_but_not_change_windows(self):
        self.write(self.work, self.valid())
        reports = Reports()
        self.addCleanup(reports.stop)
        p = self.start(ARGS.host, f"acl.html?report={reports.port}")
        got = reports.next(p)
        refused = lambda command: {"s": "rejected", "v": f"Command {command} not allowed by ACL"}
        self.assertEqual(got, {
            "globalApi": "function",
            "listen": "function",
            "received": [{"status": "checking"}],
            "name": {"s": "resolved", "v": "QuvexLauncher"},
            "version": {"s": "resolved", "v": "0.1.0"},
            "isDecorated": {"s": "resolved", "v": False},
            "setSize": refused("plugin:window|set_size"),
            "show": refused("plugin:window|show"),
            "createWebview": refused("plugin:webview|create_webview_window"),
            "appShow": refused("plugin:app|app_show"),
        }, p.context())
        # No effect: window "main" is still hidden and no other window was made.
        self.assertIsNone(p.proc.poll(), p.context())
        self.assertEqual(self.windows_of(p, "--onlyvisible"), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
