#!/usr/bin/python3
"""The launcher's start-up handling and update checks on real temporary installations.

    update_check_test.py --host PROGRAM --probe PROGRAM --pack PROGRAM --install PROGRAM [unittest arguments]

--host is the launcher's start-up with its update-status events written to standard
output (launcher-update-host); it is packed with the pack tool and installed with the
install command into temporary roots, as the launcher is. Feeds are served from a
loopback server. Each installation's updater program is replaced by a script that only
records how it was started, so that nothing is swapped and no new version starts. The
configured program is a copy of a harmless probe under a name with a random part.
"""
import argparse
import http.server
import json
import os
import pathlib
import shutil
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
from desktop import wait_until  # noqa: E402

parser = argparse.ArgumentParser(add_help=False)
for name in ("--host", "--probe", "--pack", "--install"):
    parser.add_argument(name, required=True)
ARGS, REST = parser.parse_known_args()
sys.argv[1:] = REST
for name in ("host", "probe", "pack", "install"):
    setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))

ID = "com.quvex.launcher.updatetest"
HEAD = ["Application starting...", "Running the update framework's start-up handling..."]
COMPLETED = "Update framework start-up handling completed."
LIB_START = "QuvexLauncher lib starting..."
NO_TRAY_END = "No tray mode. Update check finished (no update applied). Exiting."
CLIENT_WARNING = "Warning: the update client could not be initialised. Error: "
CHECK_RUNNING = "An update check is already running; this request is ignored."
CHECK_FAILURES = ("Error checking for updates: ", "Failed to download updates: ", "Failed to apply updates: ",
                  CLIENT_WARNING)
MARKERS = ("QUVEX_UPDATE_FIRSTRUN", "QUVEX_UPDATE_RESTARTED")
PROXY_VARS = desktop.PROXY_VARS + ("QUVEX_UPDATE_DEBUG",) + MARKERS
# Records its working folder and arguments, one a line, then ends.
RECORDER = """#!/bin/sh
out="$(dirname "$0")/updater.args"
{ pwd; for a in "$@"; do printf '%s\\n' "$a"; done; } > "$out.part" && mv "$out.part" "$out"
"""

desktop.become_subreaper()


class Program(desktop.Program):
    """One run; stdout and stderr collected as they come; lines to its stdin."""

    out_tail = 40

    def __init__(self, args, env, cwd):
        super().__init__(args, env, cwd, stdin=subprocess.PIPE)

    def errors(self):
        """Its standard error without the line of a configured program that is not there."""
        return [l for l in self.err if not l.startswith("Failed to start qvx-upd-absent-")]

    def check_errors(self):
        """Its lines on standard error that update checks wrote: the tray's own (no host on
        the bus, the library's warnings) come when they come."""
        return [l for l in self.err if l.startswith(CHECK_FAILURES)]

    def lines(self):
        """Its own lines, without the status records."""
        return [l for l in self.out if not l.startswith("STATUS ")]

    def statuses(self):
        """(window "main" visible, payload) of each update-status event, in order."""
        return [(l[7] == "1", json.loads(l[9:])) for l in self.out if l.startswith("STATUS ")]


class Feeds:
    """A loopback server of the folder `root`; remembers each request's path and can hold
    the feed's answers back for a while."""

    def __init__(self, root):
        feeds = self
        self.requests = []
        self.delay = 0.0

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **kw):
                super().__init__(*a, directory=str(root), **kw)

            def do_GET(self):
                feeds.requests.append(self.path)
                hostile = HOSTILE.get(self.path.split("/")[1])
                if hostile:
                    self.close_connection = True
                    try:
                        hostile(self)
                    except OSError:  # the client hung up, as it should
                        pass
                    return
                if ".json" in self.path:
                    time.sleep(feeds.delay)
                super().do_GET()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def stream(handler, length, first, piece, pause=0.0, limit=None):
    """A 200 answer (of announced `length`, else close-delimited) whose body is `first`,
    then `piece` again and again, `pause` seconds apart, until `limit` bytes or the
    client hangs up."""
    handler.send_response(200)
    if length is not None:
        handler.send_header("Content-Length", str(length))
    handler.end_headers()
    handler.wfile.write(first)
    sent = len(first)
    while limit is None or sent < limit:
        handler.wfile.write(piece)
        handler.wfile.flush()
        sent += len(piece)
        time.sleep(pause)


BIG = 50 << 20
LONG_NUMBER = b'{"Assets": [{"Size": ' + b"9" * ((8 << 20) - 1024) + b"}]}"
OPEN_TOKEN = b'{"Assets": ["'
# Feeds of hostile servers, by the first part of their path.
HOSTILE = {
    # Spaces without end.
    "spaces": lambda h: stream(h, None, b"", b" " * 65536),
    # A 50 MB string token that never closes, announced and not.
    "token-announced": lambda h: stream(h, BIG, OPEN_TOKEN, b"a" * 65536, limit=BIG),
    "token": lambda h: stream(h, None, OPEN_TOKEN, b"a" * 65536, limit=BIG),
    # The same within the size limit: the reader's text quotes its start only.
    "short-token": lambda h: stream(h, len(OPEN_TOKEN) + (1 << 20), OPEN_TOKEN, b"a" * (1 << 20),
                                    limit=len(OPEN_TOKEN) + (1 << 20)),
    # A number of nearly 8 MiB digits, within the size limit: quoted by its start only.
    "long-number": lambda h: stream(h, len(LONG_NUMBER), LONG_NUMBER, b"", limit=len(LONG_NUMBER)),
    # Two bytes a second, for at most two minutes.
    "drip": lambda h: stream(h, 1000, b"", b"  ", pause=1.0, limit=240),
}
FEED_LIMIT = 8 << 20


def peak_memory_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def status_only(statuses, *names):
    return [(v, s) for v, s in statuses if s["status"] in names]


def kill_own_child(pid):
    """Ends a probe the launcher started: once the launcher is gone it is this script's
    child, which is checked before anything is signalled."""
    if pid in desktop.children():
        os.kill(pid, 9)


class UpdateCheckTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="quvex-update-check-"))
        cls.xvfb, cls.display = desktop.start_xvfb()
        # The configured program: a name no other program carries.
        cls.bin = cls.tmp / "bin"
        cls.bin.mkdir()
        cls.probe_name = "qvx-upd-probe-" + uuid.uuid4().hex[:10]
        shutil.copy(ARGS.probe, cls.bin / cls.probe_name)
        cls.absent_name = "qvx-upd-absent-" + uuid.uuid4().hex[:10]

        # Version 1.0.0: the launcher itself; 2.0.0: anything of the same id.
        feeds = cls.tmp / "feeds"
        app = cls.tmp / "app-1"
        app.mkdir()
        shutil.copy(ARGS.host, app / "quvex-launcher")
        cls.v1 = cls.tmp / f"{ID}-1.0.0-full.zip"
        cls.pack(app, "1.0.0", cls.v1, feeds / "current" / "releases.stable.json")
        newer = cls.tmp / "app-2"
        newer.mkdir()
        (newer / "quvex-launcher").write_text("#!/bin/sh\n")
        (newer / "quvex-launcher").chmod(0o755)
        cls.v2_name = f"{ID}-2.0.0-full.zip"
        cls.pack(newer, "2.0.0", feeds / "newer" / cls.v2_name, feeds / "newer" / "releases.stable.json")
        (feeds / "empty").mkdir()
        (feeds / "empty" / "releases.stable.json").write_text('{"Assets": []}')
        # A feed whose checksum does not fit its package.
        shutil.copytree(feeds / "newer", feeds / "badsum")
        bad = json.loads((feeds / "badsum" / "releases.stable.json").read_text())
        bad["Assets"][0]["SHA256"] = "0" * 64
        (feeds / "badsum" / "releases.stable.json").write_text(json.dumps(bad))
        cls.feeds_dir = feeds
        cls.feeds = Feeds(feeds)

    @classmethod
    def tearDownClass(cls):
        cls.feeds.stop()
        desktop.end_session(cls.xvfb, folder=cls.tmp)

    def reap(self):
        """What the runs left behind, the display kept."""
        desktop.reap(keep=(self.xvfb.pid,))

    @classmethod
    def pack(cls, folder, version, output, feed):
        for f in (output, feed):
            f.parent.mkdir(parents=True, exist_ok=True)
        done = subprocess.run([ARGS.pack, "--input", str(folder), "--id", ID, "--version", version, "--channel",
                               "stable", "--main", "quvex-launcher", "--output", str(output), "--feed", str(feed)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError("packing failed: " + done.stderr)

    def env(self, display=True, **extra):
        folder = tempfile.mkdtemp(dir=self.tmp, prefix="session-")
        env = desktop.session_env(self.display, folder, PATH=f"{self.bin}:{os.environ.get('PATH', '/usr/bin:/bin')}",
                                  TMPDIR=folder, **extra)
        for name in PROXY_VARS:
            if name not in extra:
                env.pop(name, None)
        if not display:
            env.pop("DISPLAY")
        return env

    def install(self, name):
        """A fresh installation of 1.0.0 with the recording updater; its main program."""
        root = self.tmp / name
        done = subprocess.run([ARGS.install, str(self.v1), "--root", str(root)], env=self.env(display=False),
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        # The install hook ended the launcher at once, before anything was read.
        self.assertEqual(done.stderr, "")
        self.assertEqual([l for l in done.stdout.splitlines() if not l.startswith("installed ")], HEAD)
        (root / "quvex-update").unlink()
        self.restore_updater(root)
        return root, root / "current" / "quvex-launcher"

    @staticmethod
    def break_updater(root):
        """An updater program that is there but cannot be started."""
        (root / "quvex-update").write_text("#!/nonexistent/interpreter\n")

    @staticmethod
    def restore_updater(root):
        (root / "quvex-update").write_text(RECORDER)
        (root / "quvex-update").chmod(0o755)

    def workdir(self, settings=None):
        """A working folder, with appsettings.json when given (its parent never has one)."""
        folder = pathlib.Path(tempfile.mkdtemp(dir=self.tmp, prefix="work-")) / "run"
        folder.mkdir()
        if settings is not None:
            (folder / "appsettings.json").write_text(json.dumps(settings))
        return folder

    def settings(self, update_url, tray=False, exename=None):
        return {"url": "http://127.0.0.1:9/", "exename": exename or self.absent_name, "update_url": update_url,
                "create_system_tray": tray}

    def run_to_end(self, program, args=(), cwd=None, env=None, timeout=60):
        p = Program([str(program), *args], env or self.env(display=False), cwd or self.workdir())
        try:
            rc = p.wait(timeout)
        finally:
            p.stop()
            self.reap()
        return rc, p

    # -----------------------------------------------------------------------
    # Start-up handling (no display: a start that goes on ends at the settings or the
    # shell, long after the handling)

    def test_hook_arguments(self):
        _, launcher = self.install("hooks")
        ends = [["--quvex-hook-install", "1.0.0"], ["--QUVEX-HOOK-UPDATED", "1.0.0"],
                ["--quvex-hook-Obsolete", "x", "y"], ["--quvex-hook-uninstall", ""]]
        for args in ends:
            with self.subTest(args=args):
                rc, p = self.run_to_end(launcher, args)
                self.assertEqual((rc, p.out, p.err), (0, HEAD, []))
        invalid = {k.encode(): v.encode() for k, v in self.env(display=False).items()}
        invalid[b"QUVEX_UPDATE_DEBUG"] = b"\xff\xfe"
        rc, p = self.run_to_end(launcher, ["--quvex-hook-install", "1.0.0"], env=invalid)
        self.assertEqual((rc, p.out), (0, HEAD), "not Unicode: as if unset")
        # Alone, or with the debug variable set: an ordinary start (no settings here: 101).
        goes_on = [(["--quvex-hook-install"], {}), (["--quvex-hook-install", "1.0.0"], {"QUVEX_UPDATE_DEBUG": ""}),
                   (["--quvex-hook-updated", "1.0.0"], {"QUVEX_UPDATE_DEBUG": "ja"}), (["install", "1.0.0"], {})]
        for args, extra in goes_on:
            with self.subTest(args=args, env=extra):
                rc, p = self.run_to_end(launcher, args, env=self.env(display=False, **extra))
                self.assertEqual(rc, 101)
                self.assertEqual(p.out[:5], HEAD + [COMPLETED, "Starting the application shell...", LIB_START])

    def test_markers_removed_inside_an_installation_only(self):
        _, launcher = self.install("markers")
        for program, inside in ((launcher, True), (ARGS.host, False)):
            with self.subTest(inside=inside):
                report = self.tmp / f"probe-report-{inside}"
                env = self.env(display=False, QUVEX_UPDATE_FIRSTRUN="1", QUVEX_UPDATE_RESTARTED="yes",
                               QVX_PROBE_REPORT=str(report))
                settings = self.settings(self.feeds.url + "/current", exename=self.probe_name)
                # No display: the probe is started, then the shell cannot come up.
                p = Program([str(program)], env, self.workdir(settings))
                self.assertTrue(wait_until(report.exists, 20), p.context())
                pid = int(dict(l.split("=", 1) for l in report.read_text().splitlines())["pid"])
                environ = pathlib.Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
                rc = p.proc.wait(60)
                kill_own_child(pid)  # it holds the launcher's output pipes
                p.stop()
                self.reap()
                self.assertEqual(rc, 101, p.context())
                self.assertIn(COMPLETED, p.out)
                seen = {e.split(b"=", 1)[0].decode() for e in environ if b"=" in e}
                if inside:
                    self.assertFalse(seen & set(MARKERS))
                else:
                    self.assertTrue(set(MARKERS) <= seen, "outside an installation nothing is touched")

    def test_pending_package_at_startup(self):
        root, launcher = self.install("pending")
        package = root / "packages" / self.v2_name
        shutil.copy(self.feeds_dir / "newer" / self.v2_name, package)
        for args in ([], ["--minimized", "two words", ""]):
            with self.subTest(args=args):
                record = root / "updater.args"
                record.unlink(missing_ok=True)
                p = Program([str(launcher), *args], self.env(display=False), self.workdir())
                rc = p.wait()
                p.stop()
                self.assertEqual((rc, p.out, p.err), (0, HEAD, []))
                self.assertTrue(wait_until(record.exists, 20))
                expected = [str(root), "apply", "--package", str(package), "--waitPid", str(p.proc.pid)]
                if args:
                    expected += ["--", *args]
                self.assertEqual(record.read_text().split("\n")[:-1], expected)
                self.reap()
        # Not newer than the installed version, or not a package of its own: left alone.
        package.unlink()
        shutil.copy(self.v1, root / "packages" / "again-1.0.0.zip")
        (root / "packages" / "broken.zip").write_text("not a zip")
        (root / "updater.args").unlink()
        rc, p = self.run_to_end(launcher)
        self.assertEqual(rc, 101)
        self.assertIn(LIB_START, p.out)
        self.assertFalse((root / "updater.args").exists())

    # -----------------------------------------------------------------------
    # The start-up check without a tray: one check, then the application ends

    def startup_check(self, program, update_url):
        p = Program([str(program)], self.env(), self.workdir(self.settings(update_url)))
        try:
            rc = p.wait(90)
        finally:
            p.stop()
            self.reap()
        self.assertEqual(rc, 0, p.context())
        self.assertEqual(p.lines()[-1], NO_TRAY_END, p.context())
        return p

    def test_startup_check_roads(self):
        root, launcher = self.install("roads")
        staging = (root / "staging-id").read_text().strip()

        with self.subTest("nothing newer"):
            before = len(self.feeds.requests)
            p = self.startup_check(launcher, self.feeds.url + "/current///")
            self.assertEqual(p.statuses(), [(False, {"status": "checking", "message": None, "progress": None,
                                                     "version": None}),
                                            (False, {"status": "uptodate", "message": None, "progress": None,
                                                     "version": None})])
            lines = p.lines()
            start = lines.index("Performing startup update check...")
            self.assertEqual(lines[start:], ["Performing startup update check...",
                                             "Checking for updates from: " + self.feeds.url + "/current///",
                                             "No updates found", NO_TRAY_END])
            self.assertEqual(self.feeds.requests[before:],
                             [f"/current/releases.stable.json?localVersion=1.0.0&id={ID}&stagingId={staging}"])

        with self.subTest("empty feed"):
            p = self.startup_check(launcher, self.feeds.url + "/empty")
            self.assertIn("Remote is empty", p.lines())
            self.assertEqual([s for _, s in p.statuses()][1:],
                             [{"status": "uptodate", "message": "Remote is empty", "progress": None, "version": None}])

        with self.subTest("feed address not absolute"):
            p = self.startup_check(launcher, "feeds/current")
            self.assertEqual(len(p.errors()), 1, p.context())
            self.assertTrue(p.errors()[0].startswith("Error checking for updates: "), p.err)
            self.assertEqual([s["status"] for _, s in p.statuses()], ["checking", "error"])
            self.assertEqual(p.statuses()[-1][1]["message"], p.errors()[0])

        with self.subTest("download fails"):
            p = self.startup_check(launcher, self.feeds.url + "/badsum")
            self.assertEqual(len(p.errors()), 1, p.context())
            self.assertTrue(p.errors()[0].startswith("Failed to download updates: Checksum did not match for "), p.err)
            main = status_only(p.statuses(), "checking", "available", "installing", "error")
            self.assertEqual([(v, s["status"]) for v, s in main],
                             [(False, "checking"), (True, "available"), (True, "error")])
            self.assertEqual(main[1][1]["version"], "2.0.0")
            self.assertEqual(main[2][1]["message"], p.errors()[0])
            self.assertEqual([f for f in (root / "packages").iterdir() if not f.name.startswith(".")], [])

        with self.subTest("outside an installation"):
            before = len(self.feeds.requests)
            p = self.startup_check(ARGS.host, self.feeds.url + "/newer")
            self.assertEqual(len(p.errors()), 1, p.context())
            self.assertTrue(p.errors()[0].startswith(CLIENT_WARNING + "This application is not properly installed: "),
                            p.err)
            self.assertEqual([s["status"] for _, s in p.statuses()], ["checking", "error"])
            self.assertEqual(p.statuses()[-1][1]["message"], p.errors()[0])
            self.assertEqual(self.feeds.requests[before:], [])

    # -----------------------------------------------------------------------
    # Checks from the tray's "Update" (through the host's input), up to the apply

    def test_tray_checks_and_apply(self):
        root, launcher = self.install("tray")
        live = self.feeds_dir / "live"
        shutil.copytree(self.feeds_dir / "current", live)
        url = self.feeds.url + "/live"
        report = self.tmp / "probe-report-tray"
        env = self.env(QVX_PROBE_REPORT=str(report))
        settings = self.settings(url, tray=True, exename=self.probe_name)
        p = Program([str(launcher)], env, self.workdir(settings))
        try:
            # The start-up check finds nothing: "main" stays hidden.
            p.wait_for_line(lambda l: l == "No updates found")
            wait_until(lambda: len(p.statuses()) == 2, 20)
            self.assertEqual([(v, s["status"]) for v, s in p.statuses()], [(False, "checking"), (False, "uptodate")])

            # A newer release, and no updater program: the download happens, the apply fails.
            shutil.copy(self.feeds_dir / "newer" / "releases.stable.json", live / "releases.stable.json")
            shutil.copy(self.feeds_dir / "newer" / self.v2_name, live / self.v2_name)
            self.break_updater(root)
            package = root / "packages" / self.v2_name
            missing = "Failed to apply updates: IO error: No such file or directory (os error 2)"

            def tray_check(command="tray-check"):
                start = len(p.statuses())
                errors = len(p.check_errors())
                self.request_check(p, url, command)
                self.assertTrue(wait_until(lambda: len(p.check_errors()) > errors, 20), p.context())
                wait_until(lambda: any(s["status"] == "error" for _, s in p.statuses()[start:]), 20)
                return p.check_errors()[errors:], p.statuses()[start:]

            err, statuses = tray_check()
            self.assertEqual(err, [missing])
            main = status_only(statuses, "checking", "available", "installing", "error")
            self.assertEqual([(v, s["status"]) for v, s in main],
                             [(True, "checking"), (True, "available"), (True, "installing"), (True, "error")])
            self.assertEqual(main[-1][1]["message"], missing)
            self.assertTrue(status_only(statuses, "downloading"), "progress came through the relay")
            self.assertTrue(package.exists())

            # The package already there: no download, "installing" right after "available".
            err, statuses = tray_check()
            self.assertEqual(err, [missing])
            self.assertEqual([s["status"] for _, s in statuses], ["checking", "available", "installing", "error"])

            # The package gone between download and apply.
            err, statuses = tray_check("check-removing")
            self.assertEqual(err, ["Failed to apply updates: File does not exist: " + str(package)])
            self.assertEqual([s["status"] for _, s in statuses], ["checking", "available", "installing", "error"])
            self.assertEqual(statuses[-1][1]["message"], err[0])

            # Two requests while the feed is slow: the second is refused; the first
            # downloads again and applies, which ends the launcher with code 0.
            self.restore_updater(root)
            self.assertTrue(wait_until(report.exists, 20))
            probe = int(dict(l.split("=", 1) for l in report.read_text().splitlines())["pid"])
            self.feeds.delay = 1.5
            start = len(p.statuses())
            self.request_check(p, url)
            refused = p.lines().count(CHECK_RUNNING)
            p.send(f"tray-check {url}")
            rc = p.proc.wait(60)
            self.feeds.delay = 0
            # The configured program was left running.
            self.assertTrue(pathlib.Path(f"/proc/{probe}").exists())
            self.assertNotEqual(pathlib.Path(f"/proc/{probe}/stat").read_text().rsplit(")", 1)[1].split()[0], "Z")
            kill_own_child(probe)  # it holds the launcher's output pipes
            p.wait()
            self.assertEqual(rc, 0, p.context())
            lines = p.lines()
            self.assertEqual(lines.count(CHECK_RUNNING), refused + 1)
            self.assertEqual(lines[-1], "Download complete. Restarting to apply update...")
            statuses = p.statuses()[start:]
            main = status_only(statuses, "checking", "available", "installing", "error")
            # The process ends right after "installing" is emitted, and events still waiting
            # for the main thread go with it (under load "available" and the progress too);
            # what came is in order and no error is among it. The line before the apply
            # (above) is always there, and the rows before showed the relay's progress.
            seen = [s["status"] for _, s in main]
            self.assertTrue(seen, p.context())
            self.assertEqual(seen, ["checking", "available", "installing"][:len(seen)], p.context())
            record = root / "updater.args"
            self.assertTrue(wait_until(record.exists, 20))
            self.assertEqual(record.read_text().split("\n")[:-1],
                             [str(root), "apply", "--package", str(package), "--waitPid", str(p.proc.pid)])
        finally:
            self.feeds.delay = 0
            p.stop()
            self.reap()

    def request_check(self, p, url, command="tray-check"):
        """Asks for one check and waits until it has begun. The check before lets its slot
        go just after its last status, so a request sent on seeing that status can still
        be refused (with its line); such a request is sent again, for 10 s at most."""
        begun = "Checking for updates from: " + url
        deadline = time.monotonic() + 10
        while True:
            checks, refused = p.lines().count(begun), p.lines().count(CHECK_RUNNING)
            p.send(f"{command} {url}")
            self.assertTrue(wait_until(lambda: p.lines().count(begun) > checks
                                       or p.lines().count(CHECK_RUNNING) > refused, 20), p.context())
            if p.lines().count(begun) > checks:
                return
            self.assertLess(time.monotonic(), deadline, "the slot of the check before was never let go")
            time.sleep(0.05)

    def tray_launcher(self, name, update_url, **env):
        """A launcher with a tray whose start-up check has found nothing newer."""
        root, launcher = self.install(name)
        p = Program([str(launcher)], self.env(**env), self.workdir(self.settings(update_url, tray=True)))
        p.wait_for_line(lambda l: l == "No updates found")
        return p

    def tray_check_error(self, p, url, timeout=30):
        """Runs one check from the tray that must fail; its line on standard error and
        the status that carried it."""
        start, errors = len(p.statuses()), len(p.check_errors())
        self.request_check(p, url)
        self.assertTrue(wait_until(lambda: len(p.check_errors()) > errors, timeout), p.context())
        self.assertTrue(wait_until(lambda: any(s["status"] == "error" for _, s in p.statuses()[start:]), 20))
        self.assertEqual(len(p.check_errors()), errors + 1, p.context())
        return p.check_errors()[-1], [s for _, s in p.statuses()[start:] if s["status"] == "error"][0]

    def test_hostile_feeds_leave_memory_and_texts_bounded(self):
        # Under the sanitizers freed blocks wait in a quarantine and stay resident; without
        # it the peak counts only what the launcher holds at once.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
        p = self.tray_launcher("hostile", self.feeds.url + "/current", ASAN_OPTIONS=asan)
        try:
            peak = peak_memory_kib(p.proc.pid)
            too_large = f"Error checking for updates: Network error: answer larger than {FEED_LIMIT} bytes for url ("
            overflow = "Error checking for updates: Json error: number overflow parsing '" + "9" * 200 + "\u2026'"
            rows = [("spaces", too_large), ("token-announced", too_large), ("token", too_large),
                    ("short-token", "Error checking for updates: Json error: parse error at line 1, column ")]
            for path, start in rows:
                with self.subTest(path):
                    line, status = self.tray_check_error(p, f"{self.feeds.url}/{path}")
                    self.assertTrue(line.startswith(start), line[:300])
                    self.assertLess(len(line), 600)
                    self.assertEqual(status["message"], line)
            self.assertTrue(p.check_errors()[-1].endswith("last read: '\"" + "a" * 199 + "\u2026'"), p.err[-1][-300:])
            # At most the feed limit (twice, while the text grows) and the reader's copy of it.
            self.assertLess(peak_memory_kib(p.proc.pid) - peak, 64 << 10)
            # The JSON reader copies a number's token several times to report its overflow,
            # so its memory is not bounded as above; its line and status are.
            line, status = self.tray_check_error(p, f"{self.feeds.url}/long-number")
            self.assertEqual(line, overflow)
            self.assertEqual(status["message"], line)
        finally:
            p.stop()
            self.reap()

    def test_a_dripping_feed_ends_within_its_time_limit(self):
        p = self.tray_launcher("drip", self.feeds.url + "/current", QVX_HOST_FEED_TIME_LIMIT_MS="2000")
        try:
            started = time.monotonic()
            line, status = self.tray_check_error(p, self.feeds.url + "/drip")
            # The feed drips for minutes; the rest is room for a loaded machine.
            self.assertLess(time.monotonic() - started, 20)
            self.assertTrue(line.startswith("Error checking for updates: Network error: Operation timed out after 2"),
                            line)
            # The check slot is free again: the next "Update" is a new check.
            checks = p.lines().count("No updates found")
            self.request_check(p, self.feeds.url + "/current")
            self.assertTrue(wait_until(lambda: p.lines().count("No updates found") > checks, 20), p.context())
        finally:
            p.stop()
            self.reap()

    def test_no_tray_end_after_a_failed_apply(self):
        root, launcher = self.install("notray-apply")
        self.break_updater(root)
        p = self.startup_check(launcher, self.feeds.url + "/newer")
        self.assertEqual(p.errors(), ["Failed to apply updates: IO error: No such file or directory (os error 2)"])
        self.assertEqual(p.lines()[-2:], ["Download complete. Restarting to apply update...", NO_TRAY_END])


if __name__ == "__main__":
    unittest.main(verbosity=2)
