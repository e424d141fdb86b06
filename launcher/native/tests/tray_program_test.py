#!/usr/bin/python3
"""The real launcher's tray icon and menu, under a private Xvfb with openbox and a fake
StatusNotifierWatcher on a private session bus.

    tray_program_test.py --launcher PROGRAM --damaged-update PROGRAM --damaged-tray PROGRAM
                         --exit-host PROGRAM --late-connection MODULE --icons FOLDER
                         [unittest arguments]

--damaged-update and --damaged-tray are the launcher built with a damaged update.png or
tray.png in place of its own; --exit-host a shell program with a tray icon whose exit
request comes after its event loop has ended (tray_exit_host.cpp); --late-connection a
module preloaded into the launcher that makes the tray indicator's own bus connection
come late (tray/late_connection.cpp). Every run gets its own working folder with its
appsettings.json, XDG folders, TMPDIR, session bus and watcher. The configured program
is a copy of `sleep` under a name made for the run; pages and the update feed are
served on loopback only.
"""
import argparse
import http.server
import json
import os
import pathlib
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[2] / "tests" / "support"))
import desktop  # noqa: E402
import tray  # noqa: E402

parser = argparse.ArgumentParser(add_help=False)
parser.add_argument("--launcher", required=True)
parser.add_argument("--damaged-update", required=True)
parser.add_argument("--damaged-tray", required=True)
parser.add_argument("--exit-host", required=True)
parser.add_argument("--late-connection", required=True)
parser.add_argument("--icons", required=True)
ARGS, REST = parser.parse_known_args()
sys.argv[1:] = REST
for _name in ("launcher", "damaged_update", "damaged_tray", "exit_host", "late_connection", "icons"):
    setattr(ARGS, _name, os.path.abspath(getattr(ARGS, _name)))

ICONS = pathlib.Path(ARGS.icons)
START_LINE = "Launcher set-up started: building the tray menu."
TRAY_BUILT = "Tray icon built successfully."
NO_TRAY = "System tray creation skipped based on configuration."
NO_HOST = ("The notification area's host is missing (no org.kde.StatusNotifierWatcher on the session bus); "
           "the tray icon appears when one starts.")
NO_BUS = "The notification area's host is missing (no session bus: "
LOST_RACE = "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed"

desktop.become_subreaper()

# The page that "Launch" opens: it tries the shell's bridge, its global script and
# Bluetooth, and posts what happened back to the server.
PROBE_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>probe</title></head><body>
<script>
function timeout(promise, ms) {
  return Promise.race([promise, new Promise((_, no) => setTimeout(() => no('no answer'), ms))]);
}
async function attempt(fn) {
  try { return 'allowed: ' + JSON.stringify(await timeout(Promise.resolve().then(fn), 3000)); }
  catch (e) { return 'refused: ' + (e && e.name ? e.name + ': ' + e.message : String(e)); }
}
(async () => {
  const out = {internals: typeof window.__SHELL_INTERNALS__, global: typeof window.__SHELL__};
  const commands = [
    ['plugin:event|listen', {event: 'update-status', target: {kind: 'Any'}, handler: 1}],
    ['plugin:event|emit', {event: 'update-status', payload: {}}],
    ['plugin:app|version', {}],
    ['plugin:window|title', {}],
    ['plugin:window|show', {}],
    ['plugin:webview|create_webview_window', {}],
    ['plugin:tray|new', {}],
    ['plugin:menu|new', {}],
    ['launcher_command', {}],
  ];
  out.commands = {};
  for (const [cmd, args] of commands)
    out.commands[cmd] = await attempt(() => window.__SHELL_INTERNALS__.invoke(cmd, args));
  out.listen = await attempt(() => window.__SHELL__.event.listen('update-status', () => {}));
  out.version = await attempt(() => window.__SHELL__.app.getVersion());
  out.keyless = await attempt(() => window.webkit.messageHandlers.shellIpc.postMessage(
      {cmd: 'plugin:app|version', json: '{}'}));
  out.bluetooth = await attempt(() => navigator.bluetooth.requestDevice({acceptAllDevices: true}));
  await fetch('/report', {method: 'POST', body: JSON.stringify(out)});
})();
</script></body></html>
"""


class Server:
    """Loopback pages: /page (the probe), /report (its answer); counts every request."""

    def __init__(self):
        self.hits = {}
        self.reports = queue.Queue()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                path = self.path.split("?")[0]
                owner.hits[path] = owner.hits.get(path, 0) + 1
                if path == "/page":
                    body = PROBE_PAGE.encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "text/html; charset=utf-8")
                    self.send_header("Cache-Control", "no-store")
                else:
                    body = b"not here"
                    self.send_response(404)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                data = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                if self.path == "/report":
                    owner.reports.put(json.loads(data))
                self.send_response(204)
                self.end_headers()

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.httpd.server_port}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def rgba_of(png_bytes):
    """The pixels of a PNG as ImageMagick reads them: 8-bit RGBA rows."""
    return subprocess.run(["convert", "png:-", "-depth", "8", "rgba:-"], input=png_bytes, capture_output=True,
                          check=True).stdout


def xprop(env, *args):
    return subprocess.run(["xprop", *args], env=env, capture_output=True, text=True).stdout


def client_windows(env):
    ids = re.findall(r"0x[0-9a-f]+", xprop(env, "-root", "_NET_CLIENT_LIST").split("#")[-1])
    return [int(i, 16) for i in ids]


def windows_titled(env, title):
    found = []
    for w in client_windows(env):
        m = re.search(r'= "(.*)"', xprop(env, "-id", hex(w), "_NET_WM_NAME"))
        if m and m.group(1) == title:
            found.append(w)
    return found


def window_facts(env, w):
    state = xprop(env, "-id", hex(w), "_NET_WM_STATE")
    extents = [int(n) for n in re.findall(r"\d+", xprop(env, "-id", hex(w), "_NET_FRAME_EXTENTS").split("=")[-1])]
    active = re.findall(r"0x[0-9a-f]+", xprop(env, "-root", "_NET_ACTIVE_WINDOW"))
    width = re.search(r"Width: (\d+)", subprocess.run(["xwininfo", "-id", hex(w)], env=env, capture_output=True,
                                                      text=True).stdout)
    return {
        "maximised": "_NET_WM_STATE_MAXIMIZED_VERT" in state and "_NET_WM_STATE_MAXIMIZED_HORZ" in state,
        "framed": len(extents) == 4 and extents[2] > 0,
        "focused": bool(active) and int(active[0], 16) == w,
        "width": int(width.group(1)) if width else 0,
    }


class Run:
    """One launcher process with a working folder, session bus and watcher of its own
    (the watcher left to the test with watcher=False); `env` is added to its environment."""

    def __init__(self, case, program, settings, display, watcher=True, **env):
        self.folder = tempfile.mkdtemp(prefix="launcher-tray-")
        case.addCleanup(shutil.rmtree, self.folder, True)
        self.bus = tray.SessionBus(os.path.join(self.folder, "bus"))
        case.addCleanup(self.bus.stop)
        self.watcher = None
        if watcher:
            self.start_watcher(case)
        work = os.path.join(self.folder, "work")
        self.bin = os.path.join(self.folder, "bin")
        self.tmp = os.path.join(self.folder, "tmp")
        for d in (work, self.bin, self.tmp):
            os.makedirs(d)
        with open(os.path.join(work, "appsettings.json"), "w") as f:
            json.dump(settings, f)
        env = dict(dict(DBUS_SESSION_BUS_ADDRESS=self.bus.address, GSETTINGS_BACKEND="memory", TMPDIR=self.tmp,
                        PATH=self.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin")), **env)
        self.env = desktop.session_env(display, self.folder, **env)
        self.out, self.err = [], []
        self.proc = subprocess.Popen([program], cwd=work, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        case.addCleanup(self.end)
        self.readers = [threading.Thread(target=self._read, args=(stream, lines), daemon=True)
                        for stream, lines in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for reader in self.readers:
            reader.start()

    def start_watcher(self, case):
        self.watcher = tray.Watcher(self.bus)
        case.addCleanup(self.watcher.stop)

    @staticmethod
    def _read(stream, lines):
        for line in stream:
            lines.append(line.rstrip("\n"))

    def wait_line(self, line, timeout=20, stream=None):
        lines = self.out if stream is None else stream
        return tray.wait_until(lambda: line in lines, timeout)

    def wait_exit(self, timeout=20):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def end(self):
        if self.proc.poll() is None:
            desktop.stop(self.proc)
        desktop.reap(keep=KEEP)
        for reader in self.readers:
            reader.join(10)
        self.proc.stdout.close()
        self.proc.stderr.close()

    def exename(self):
        with open(os.path.join(self.folder, "work", "appsettings.json")) as f:
            return json.load(f)["exename"]

    def log(self):
        return "\nstdout:\n" + "\n".join(self.out) + "\nstderr:\n" + "\n".join(self.err)


def settings(url="http://127.0.0.1:9/", exename=None, update_url="http://127.0.0.1:9/feed/", **extra):
    value = {"url": url, "exename": exename or "quvex-tray-test-" + uuid.uuid4().hex[:12], "update_url": update_url}
    value.update(extra)
    return value


class TrayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.xvfb, cls.display = desktop.start_xvfb()
        cls.desktop_env = desktop.session_env(cls.display, tempfile.mkdtemp(prefix="launcher-tray-wm-"))
        cls.openbox = desktop.start_openbox(cls.desktop_env)
        global KEEP
        KEEP = (cls.xvfb.pid, cls.openbox.pid)
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        desktop.stop(cls.openbox)
        desktop.stop(cls.xvfb)
        desktop.reap()

    def start(self, program=None, watcher=True, env=None, **kw):
        return Run(self, program or ARGS.launcher, settings(**kw), self.display, watcher, **(env or {}))

    def click(self, run, item, label):
        entry = next(e for e in tray.menu_items(run.bus, item) if e["label"] == label)
        tray.click(run.bus, item, entry["id"])

    def test_tray_icon_menu_and_its_three_items(self):
        url = self.server.base + "/page"
        run = self.start(url=url, update_url=self.server.base + "/feed/")
        item = run.watcher.wait_for_item(20)
        self.assertIsNotNone(item, "no tray item registered" + run.log())
        self.assertTrue(run.wait_line(TRAY_BUILT), run.log())
        self.assertEqual(run.out[run.out.index(START_LINE) + 1], TRAY_BUILT)

        # The icon: the tray picture, written where the item says.
        props = tray.item_properties(run.bus, item)
        self.assertEqual(props["Id"], "tray")
        self.assertEqual(props["Status"], "Active")
        icon = pathlib.Path(props["IconThemePath"]) / (props["IconName"] + ".png")
        self.assertTrue(str(icon).startswith(run.tmp), icon)
        self.assertEqual(rgba_of(icon.read_bytes()), rgba_of((ICONS / "tray.png").read_bytes()))
        self.assertEqual(os.stat(icon.parent).st_mode & 0o777, 0o700)

        # The menu: three icon items in order, enabled, without shortcuts.
        entries = tray.menu_items(run.bus, item)
        self.assertEqual([e["label"] for e in entries], ["Launch", "Update", "Quit"])
        for entry, name in zip(entries, ("launch", "update", "quit")):
            with self.subTest(item=name):
                self.assertEqual(rgba_of(entry["icon-data"]), rgba_of((ICONS / f"{name}.png").read_bytes()))
                self.assertNotIn("shortcut", entry)
                self.assertTrue(entry.get("enabled", True))
                self.assertTrue(entry.get("visible", True))
                self.assertEqual(entry.get("type", "standard"), "standard")

        # Launch: window "browser" on the page, maximised, framed, titled, focused.
        self.click(run, item, "Launch")
        self.assertTrue(run.wait_line("Launch requested. Opening URL: " + url), run.log())
        self.assertEqual(run.out[run.out.index("Launch requested. Opening URL: " + url) - 1],
                         "Tray menu event received: launch")
        first = tray.wait_until(lambda: windows_titled(run.env, "Quvex"), 20)
        self.assertEqual(len(first), 1, run.log())
        facts = tray.wait_until(lambda: (lambda f: f if f["maximised"] and f["focused"] else None)(
            window_facts(run.env, first[0])), 20) or window_facts(run.env, first[0])
        self.assertTrue(facts["maximised"], facts)
        self.assertTrue(facts["framed"], facts)
        self.assertTrue(facts["focused"], facts)
        self.assertGreater(facts["width"], 1000, facts)

        # The outside page reaches nothing of the shell.
        report = self.server.reports.get(timeout=30)
        for cmd, result in report["commands"].items():
            with self.subTest(command=cmd):
                self.assertTrue(result.startswith("refused"), result)
                if report["internals"] != "undefined" and cmd.startswith("plugin:"):
                    self.assertEqual(result, f"refused: Command {cmd} not allowed by ACL")
        for key in ("listen", "version", "bluetooth"):
            with self.subTest(call=key):
                self.assertTrue(report[key].startswith("refused"), report[key])
        # A message without the bridge's key gets no answer that carries a result.
        keyless = report["keyless"]
        if keyless.startswith("allowed: ") and keyless != "allowed: undefined":
            self.assertFalse(json.loads(json.loads(keyless[len("allowed: "):]))["ok"], keyless)
        self.assertEqual(self.server.hits.get("/page"), 1)

        # Launch again: the same window loads the page again.
        self.click(run, item, "Launch")
        self.assertTrue(tray.wait_until(lambda: self.server.hits.get("/page") == 2, 20), self.server.hits)
        self.server.reports.get(timeout=30)
        self.assertEqual(windows_titled(run.env, "Quvex"), first)
        self.assertEqual(run.out.count("Tray menu event received: launch"), 2)

        # Closed by the user, then launched: a new window, maximised again.
        x11 = desktop.X11(self.display)
        x11.close_window(first[0])
        x11.shut()
        self.assertTrue(tray.wait_until(lambda: not windows_titled(run.env, "Quvex"), 20), "window did not close")
        self.assertIsNone(run.proc.poll(), "the launcher ended with its window \"browser\"" + run.log())
        self.click(run, item, "Launch")
        second = tray.wait_until(lambda: windows_titled(run.env, "Quvex"), 20)
        self.assertEqual(len(second), 1, run.log())
        self.assertNotEqual(second, first)
        self.assertTrue(tray.wait_until(lambda: window_facts(run.env, second[0])["maximised"], 20))

        # Update: the handler's line; the check runs in the background.
        self.click(run, item, "Update")
        self.assertTrue(run.wait_line("Update requested."), run.log())
        self.assertEqual(run.out[run.out.index("Update requested.") - 1], "Tray menu event received: update")

        # Quit: the configured program (a copy started by this test) is stopped and the
        # launcher ends with 0.
        program = os.path.join(run.bin, run.exename())
        shutil.copy(shutil.which("sleep"), program)
        owned = subprocess.Popen([program, "600"], stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: owned.poll() is None and (owned.kill(), owned.wait()))
        time.sleep(0.2)
        self.click(run, item, "Quit")
        self.assertEqual(run.wait_exit(), 0, run.log())
        self.assertEqual(owned.wait(10), -9)
        quit_at = run.out.index("Tray menu event received: quit")
        self.assertEqual(run.out[quit_at + 1], "Quit requested. Killing process and exiting.")
        self.assertEqual(os.listdir(run.tmp), [], "the tray icon's folder was left behind")

    def test_launch_with_a_url_that_does_not_parse_opens_no_window(self):
        for url in ("", "example.com"):
            with self.subTest(url=url):
                run = self.start(url=url)
                item = run.watcher.wait_for_item(20)
                self.assertIsNotNone(item, run.log())
                self.click(run, item, "Launch")
                line = f"Failed to parse URL '{url}': relative URL without a base"
                self.assertTrue(run.wait_line(line, stream=run.err), run.log())
                # Standard output has a reader of its own: its line may come in later.
                self.assertTrue(run.wait_line("Launch requested. Opening URL: " + url), run.log())
                time.sleep(1)
                self.assertEqual(windows_titled(run.env, "Quvex"), [])
                self.click(run, item, "Quit")
                self.assertEqual(run.wait_exit(), 0, run.log())

    def test_without_a_tray(self):
        # The damaged tray picture does not matter here: it is not decoded without a tray.
        for program in (ARGS.launcher, ARGS.damaged_tray):
            with self.subTest(program=os.path.basename(program)):
                run = self.start(program, create_system_tray=False, update_url=self.server.base + "/feed/")
                self.assertEqual(run.wait_exit(30), 0, run.log())
                self.assertIsNone(run.watcher.wait_for_item(0.5))
                at = run.out.index(START_LINE)
                self.assertEqual(run.out[at + 1], NO_TRAY, run.log())
                self.assertNotIn(TRAY_BUILT, run.out)
                # No failure of the set-up, nor of a picture.
                for line in run.err:
                    self.assertNotRegex(line, "icon|panicked|Failed to setup app", run.log())

    def test_a_damaged_picture_ends_start_up(self):
        cases = [(ARGS.damaged_update, {}, "failed to load update icon: "),
                 (ARGS.damaged_update, {"create_system_tray": False}, "failed to load update icon: "),
                 (ARGS.damaged_tray, {"create_system_tray": True}, "failed to load icon: ")]
        for program, extra, message in cases:
            with self.subTest(program=os.path.basename(program), **extra):
                run = self.start(program, **extra)
                self.assertEqual(run.wait_exit(30), 101, run.log())
                self.assertIn(message + "unexpected end of data", run.err, run.log())
                self.assertIsNone(run.watcher.wait_for_item(0.5))
                self.assertNotIn(TRAY_BUILT, run.out)
                self.assertNotIn(NO_TRAY, run.out)

    def test_without_a_host_the_user_is_told_and_the_item_comes_with_the_host(self):
        run = self.start(watcher=False)
        self.assertTrue(run.wait_line(TRAY_BUILT), run.log())
        self.assertTrue(run.wait_line(NO_HOST, stream=run.err), run.log())
        # Meanwhile the indicator shows an icon of its own, which is looked up in the icon
        # folder; the launcher lives on.
        time.sleep(1)
        self.assertIsNone(run.proc.poll(), run.log())
        run.start_watcher(self)
        item = run.watcher.wait_for_item(20)
        self.assertIsNotNone(item, "no tray item once the host came" + run.log())
        self.assertEqual([e["label"] for e in tray.menu_items(run.bus, item)], ["Launch", "Update", "Quit"])
        self.assertEqual(run.err.count(NO_HOST), 1, run.log())
        self.click(run, item, "Quit")
        self.assertEqual(run.wait_exit(), 0, run.log())
        self.assertEqual(os.listdir(run.tmp), [], "the tray icon's folder was left behind")

    def test_without_a_session_bus_the_user_is_told(self):
        run = self.start(env={"DBUS_SESSION_BUS_ADDRESS": "disabled:"})
        self.assertTrue(run.wait_line(TRAY_BUILT), run.log())
        self.assertTrue(tray.wait_until(lambda: any(l.startswith(NO_BUS) for l in run.err), 20), run.log())
        self.assertNotIn(NO_HOST, run.err)
        # The indicator's own icon in place of an item, shown from the icon folder.
        time.sleep(2)
        self.assertIsNone(run.proc.poll(), run.log())
        self.assertEqual(len(os.listdir(run.tmp)), 1, "the tray icon's folder")

    def test_an_indicator_whose_connection_comes_after_the_host_still_registers(self):
        # The host's answer is handled before the indicator has its connection: the
        # library's proxy for the host fails, and the item is built anew.
        run = self.start(env={"LD_PRELOAD": ARGS.late_connection, "LATE_CONNECTION_MS": "500",
                              "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"})
        item = run.watcher.wait_for_item(30)
        self.assertIsNotNone(item, "no tray item registered" + run.log())
        self.assertTrue(tray.wait_until(lambda: any(LOST_RACE in l for l in run.err), 5),
                        "the indicator's connection did not come late" + run.log())
        props = tray.item_properties(run.bus, item)
        self.assertEqual((props["Id"], props["Status"]), ("tray", "Active"))
        self.assertEqual([e["label"] for e in tray.menu_items(run.bus, item)], ["Launch", "Update", "Quit"])
        self.click(run, item, "Update")
        self.assertTrue(run.wait_line("Update requested."), run.log())
        self.assertIsNone(run.watcher.wait_for_item(1), "a second item")
        self.click(run, item, "Quit")
        self.assertEqual(run.wait_exit(), 0, run.log())
        self.assertEqual(os.listdir(run.tmp), [], "the tray icon's folder was left behind")

    def test_an_exit_request_after_the_event_loop_cleans_up_and_ends_with_its_code(self):
        run = Run(self, ARGS.exit_host, settings(), self.display)
        item = run.watcher.wait_for_item(20)
        self.assertIsNotNone(item, run.log())
        self.assertTrue(run.wait_line("tray ready"), run.log())
        self.assertEqual(len(os.listdir(run.tmp)), 1, "the tray icon's folder")
        self.click(run, item, "Leave")
        self.assertEqual(run.wait_exit(), 7, run.log())
        self.assertEqual(os.listdir(run.tmp), [], "the tray icon's folder was left behind")


    def test_a_left_click_that_the_host_leaves_to_the_item_opens_the_same_menu(self):
        run = self.start()
        item = run.watcher.wait_for_item(20)
        self.assertIsNotNone(item, run.log())
        # As lxqt-panel does on a left click: Activate with the pointer's place.
        tray.activate(run.bus, item, 200, 150)
        menu = tray.wait_until(lambda: popup_menus(run.env, run.proc.pid), 20)
        self.assertEqual(len(menu or []), 1, "no menu popped up" + run.log())
        x, y, width, height = menu[0]
        self.assertEqual((x, y), (200, 150))
        # Its third entry is "Quit": chosen there, it ends the launcher as from the host's menu.
        subprocess.run(["xdotool", "mousemove", str(x + width // 2), str(y + height * 5 // 6), "click", "1"],
                       env=run.env, check=True)
        self.assertEqual(run.wait_exit(), 0, run.log())
        self.assertIn("Tray menu event received: quit", run.out)

    def test_a_host_that_answers_late_gets_one_item_and_no_critical_warning(self):
        # The host holds every answer for longer than the grace time for a registration.
        run = self.start(watcher=False)
        run.watcher = tray.Watcher(run.bus, hold=12)
        self.addCleanup(run.watcher.stop)
        item = run.watcher.wait_for_item(60)
        self.assertIsNotNone(item, run.log())
        # Answers to whatever was asked meanwhile would come now.
        self.assertIsNone(run.watcher.wait_for_item(20), "a second item" + run.log())
        self.assertEqual([e["label"] for e in tray.menu_items(run.bus, item)], ["Launch", "Update", "Quit"])
        self.click(run, item, "Quit")
        self.assertEqual(run.wait_exit(), 0, run.log())
        self.assertEqual([l for l in run.err if "CRITICAL" in l], [], run.log())

    def staying_program(self):
        """The configured program: a script on PATH that notes its process id and goes on
        running; its name, the launcher's environment for it, and the file of its id."""
        folder = tempfile.mkdtemp(prefix="launcher-tray-program-")
        self.addCleanup(shutil.rmtree, folder, True)
        name = "quvex-tray-test-" + uuid.uuid4().hex[:12]
        pid_file = os.path.join(folder, "program.pid")
        with open(os.path.join(folder, name), "w") as f:
            f.write(f'#!/bin/sh\necho $$ >"{pid_file}.new"\nmv "{pid_file}.new" "{pid_file}"\nexec sleep 600\n')
        os.chmod(os.path.join(folder, name), 0o755)
        return name, {"PATH": folder + ":" + os.environ.get("PATH", "/usr/bin:/bin")}, pid_file

    def assert_left_running(self, pid_file, run):
        self.assertTrue(tray.wait_until(lambda: os.path.exists(pid_file), 20), "the program did not start" + run.log())
        with open(pid_file) as f:
            pid = int(f.read())
        try:
            with open(f"/proc/{pid}/stat") as f:
                alive = f.read().rsplit(") ", 1)[1][0] != "Z"
        except FileNotFoundError:
            alive = False
        if alive:
            os.kill(pid, signal.SIGKILL)
        self.assertTrue(alive, "the configured program was stopped")

    def test_a_signal_to_stop_ends_cleanly_with_its_status(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                name, env, pid_file = self.staying_program()
                run = self.start(exename=name, env=env)
                item = run.watcher.wait_for_item(20)
                self.assertIsNotNone(item, run.log())
                self.assertEqual(tray_folders(run), 1)
                run.proc.send_signal(sig)
                self.assertEqual(run.wait_exit(), 128 + sig, run.log())
                self.assertEqual(tray_folders(run), 0, "the tray icon's folder was left behind")
                self.assert_left_running(pid_file, run)

    def test_the_display_going_away_ends_cleanly(self):
        xvfb, display = desktop.start_xvfb()
        self.addCleanup(lambda: xvfb.poll() is None and desktop.stop(xvfb))
        run = Run(self, ARGS.launcher, settings(), display)
        item = run.watcher.wait_for_item(20)
        self.assertIsNotNone(item, run.log())
        self.assertEqual(tray_folders(run), 1)
        xvfb.kill()
        xvfb.wait()
        self.assertEqual(run.wait_exit(30), 1, run.log())
        self.assertIn("The connection to the display was lost; ending.", run.err)
        self.assertEqual(tray_folders(run), 0, "the tray icon's folder was left behind")


def tray_folders(run):
    return len([n for n in os.listdir(run.tmp) if n.startswith("shell-tray-")])


def popup_menus(env, pid):
    """(x, y, width, height) of each popup menu that process `pid` shows."""
    found = []
    tree = subprocess.run(["xwininfo", "-root", "-children"], env=env, capture_output=True, text=True).stdout
    for w in re.findall(r"^\s+(0x[0-9a-f]+)", tree, re.M):
        if "_NET_WM_WINDOW_TYPE_POPUP_MENU" not in xprop(env, "-id", w, "_NET_WM_WINDOW_TYPE"):
            continue
        if f"= {pid}" not in xprop(env, "-id", w, "_NET_WM_PID"):
            continue
        info = subprocess.run(["xwininfo", "-id", w], env=env, capture_output=True, text=True).stdout
        if "IsViewable" not in info:
            continue
        field = lambda name: int(re.search(name + r":\s+(-?\d+)", info).group(1))
        found.append((field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")))
    return found


KEEP = ()

if __name__ == "__main__":
    unittest.main()
