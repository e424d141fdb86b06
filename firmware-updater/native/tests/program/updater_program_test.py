#!/usr/bin/python3
"""The real updater program, and its start-up with test pages, under a private Xvfb.

    updater_program_test.py --updater PROGRAM --failing PROGRAM --host PROGRAM [unittest arguments]

--updater is quvex-firmware-updater itself; --failing its start-up with a configuration
build that fails; --host its start-up, configuration and command handler with the test
pages of pages/ in place of the wizard. Each run gets its own XDG folders and TMPDIR, the
system bus is a private one with the fake BlueZ (the wizard asks for Bluetooth at once),
and the session bus is disabled.

The script runs itself in a private network namespace when it can make one: fixed ports
(5041, 5042, 80) are then free, and the device address 192.168.4.1 is a loopback address
of that namespace alone. Without one, those checks run only where the port is free and
the device address is never contacted.
"""
import argparse
import errno
import http.server
import json
import os
import pathlib
import queue
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[3] / "tests" / "support"))
import desktop  # noqa: E402
import fake_bluez  # noqa: E402
from desktop import reap  # noqa: E402

parser = argparse.ArgumentParser(add_help=False)
parser.add_argument("--updater", required=True)
parser.add_argument("--failing", required=True)
parser.add_argument("--host", required=True)
ARGS, REST = parser.parse_known_args()
sys.argv[1:] = REST

# Into a network namespace of our own, before anything is started. The marker holds
# the namespace we came from, so only a namespace that this script made counts.
NET = os.readlink("/proc/self/ns/net")
if "UPDATER_TEST_OUTER_NET" not in os.environ:
    os.environ["UPDATER_TEST_OUTER_NET"] = NET
    if (shutil.which("unshare") and shutil.which("ip")
            and subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode == 0):
        os.execvp("unshare", ["unshare", "--net", "/usr/bin/python3", os.path.abspath(__file__),
                              "--updater", ARGS.updater, "--failing", ARGS.failing, "--host", ARGS.host, *REST])
PRIVATE_NET = os.environ["UPDATER_TEST_OUTER_NET"] != NET
if PRIVATE_NET:
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "addr", "add", "192.168.4.1/32", "dev", "lo"], check=True)

ARTIFACTS = os.environ.get("UPDATER_TEST_ARTIFACTS") or tempfile.mkdtemp(prefix="updater-artifacts-")
TITLE = "Quvex Firmware Updater"
NAVY = (0x19, 0x19, 0x69)
WHITE = (0xFF, 0xFF, 0xFF)
FIRMWARE = bytes(range(256)) * 64 + b"end of image"
# The device's answer in the flash test; flash.js holds the same text.
TRICKY = 'HTTP/1.1 500 "Internal" Error\r\nX-Path: C:\\firmware\\new\r\n\r\nsaid "no"\n\ttab \u00e9 \u2028 end\\'

desktop.become_subreaper()


class Loopback:
    """HTTP servers on one port of one or more addresses, sharing a log of requests.
    `answer(handler, path)` answers one request (the default: 200 "ok")."""

    def __init__(self, port=0, hosts=("127.0.0.1",), answer=None):
        self.requests = []  # (method, path, body)
        self.reports = queue.Queue()
        self.servers = []
        loopback = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def handle_one(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                loopback.requests.append((self.command, self.path, body))
                if self.command == "POST" and self.path.startswith("/report"):
                    loopback.reports.put(json.loads(body))
                (answer or Loopback.ok)(self, self.path)

            do_GET = do_POST = handle_one

            def log_message(self, *args):
                pass

        for host in hosts:
            family = socket.AF_INET6 if ":" in host else socket.AF_INET
            server_class = type("Server", (http.server.ThreadingHTTPServer,),
                                {"address_family": family, "daemon_threads": True})
            try:
                server = server_class((host, port), Handler)
            except OSError as e:
                if e.errno in (errno.EADDRNOTAVAIL, errno.EAFNOSUPPORT) and self.servers:
                    continue  # no IPv6 loopback here
                self.stop()
                raise
            port = server.server_address[1]
            self.servers.append(server)
            threading.Thread(target=server.serve_forever, daemon=True).start()
        self.port = port

    @staticmethod
    def ok(handler, path):
        send(handler, 200, b"ok")

    def paths(self):
        return [path for _, path, _ in self.requests if not path.startswith("/report")]

    def report(self, program, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                return self.reports.get(timeout=0.2)
            except queue.Empty:
                if program.proc.poll() is not None:
                    break
        raise AssertionError("the page sent no report; " + program.context())

    def stop(self):
        for s in self.servers:
            s.shutdown()
            s.server_close()
        self.servers = []


def send(handler, status, body, content_type="application/octet-stream"):
    handler.send_response(status)
    handler.send_header("Content-Type", content_type)
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


def fixed_port(port, hosts=("127.0.0.1", "::1"), answer=None):
    """A server on a port that the page or the program cannot be told about; in the
    machine's own network namespace someone else may hold it."""
    try:
        return Loopback(port, hosts, answer)
    except OSError as e:
        if e.errno == errno.EADDRINUSE and not PRIVATE_NET:
            raise unittest.SkipTest(f"port {port} is in use and no private network namespace can be made")
        raise


class Device:
    """The glasses' upload side on 127.0.0.1:80: takes a whole request, answers `answer`
    and closes the connection."""

    def __init__(self, answer):
        self.answer = answer
        self.uploads = []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self.sock.bind(("127.0.0.1", 80))
        except OSError as e:
            self.sock.close()
            if e.errno == errno.EADDRINUSE and not PRIVATE_NET:
                raise unittest.SkipTest("port 80 is in use and no private network namespace can be made")
            raise
        self.sock.listen(4)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                head, _, body = data.partition(b"\r\n\r\n")
                m = re.search(rb"\r\nContent-Length: (\d+)", head)
                while m and len(body) < int(m.group(1)):
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    body += chunk
                self.uploads.append((head, body))
                conn.sendall(self.answer)

    def stop(self):
        self.sock.close()
        self.thread.join(5)


def read_ppm(data):
    """Width, height and RGB bytes of a binary PPM."""
    parts = data.split(maxsplit=4)
    if parts[0] != b"P6" or parts[3] != b"255":
        raise ValueError("not an 8-bit PPM")
    return int(parts[1]), int(parts[2]), parts[4]


def write_png(path, width, height, rgb):
    rows = b"".join(b"\0" + rgb[y * width * 3:(y + 1) * width * 3] for y in range(height))

    def chunk(kind, payload):
        return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class UpdaterProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.xvfb = cls.openbox = cls.x11 = cls.bluez = None
        cls.tmp = tempfile.mkdtemp(prefix="updater-program-")
        try:
            cls.start_display()
            cls.bluez = fake_bluez.FakeBluez(cls.tmp)
            os.makedirs(ARTIFACTS, exist_ok=True)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_display(cls):
        cls.xvfb, cls.display = desktop.start_xvfb()
        cls.xenv = dict(os.environ, DISPLAY=cls.display, DBUS_SESSION_BUS_ADDRESS="disabled:")
        cls.openbox = desktop.start_openbox(cls.xenv)
        cls.x11 = desktop.X11(cls.display, watch=True)

    @classmethod
    def tearDownClass(cls):
        if cls.x11:
            cls.x11.shut()
        if cls.bluez:
            cls.bluez.stop()
        desktop.end_session(cls.openbox, cls.xvfb, folder=cls.tmp)

    def setUp(self):
        self.programs = []
        self.servers = []
        self.home = tempfile.mkdtemp(prefix="run-", dir=self.tmp)
        names = desktop.XDG_DIRS + ("TMPDIR", "HOME")
        self.env = desktop.session_env(self.display, self.home, names,
                                       base={k: v for k, v in os.environ.items() if k not in desktop.PROXY_VARS},
                                       DBUS_SYSTEM_BUS_ADDRESS=self.bluez.address)
        self.dirs = {n: self.env[n] for n in names}
        self.log_file = pathlib.Path(self.dirs["XDG_DATA_HOME"], "com.quvex.firmwareupdater", "logs",
                                     "Quvex Firmware Updater.log")
        self.x11.windows_created()

    def tearDown(self):
        for p in self.programs:
            p.stop()
        for s in self.servers:
            s.stop()
        keep = [self.xvfb.pid, self.openbox.pid] + [p.pid for p in self.bluez.processes]
        reap(keep=keep)

    def start(self, *args):
        p = desktop.Program(list(args), self.env, timeout_text=desktop.Program.stderr_tail)
        self.programs.append(p)
        return p

    def serve(self, server):
        self.servers.append(server)
        return server

    def main_window(self, program, timeout=60):
        return desktop.wait_window(self.xenv, TITLE, "--all", program=program, timeout=timeout)

    def geometry(self, window):
        return desktop.geometry(self.xenv, window)

    def prop(self, window, *args):
        return desktop.prop(self.xenv, window, *args)

    def close(self, program, window):
        self.x11.close_window(window)
        self.assertEqual(program.wait(), 0, program.context())

    def assert_passed(self, results):
        self.assertTrue(results, "the page reported nothing")
        failed = {k: v for k, v in results.items() if not v.get("pass")}
        self.assertFalse(failed, json.dumps(failed, indent=1, ensure_ascii=False))

    def assert_fatal_without_window(self, program):
        self.assertEqual(program.wait(), 101, program.context())
        self.assertEqual(self.x11.windows_created(), 0, "a window was created")
        self.assertEqual(program.out, [])

    # -- the real program ------------------------------------------------------------

    def test_main_window_shows_the_wizard_and_closing_it_ends_with_0(self):
        try:
            dev_server = self.serve(Loopback(5041, ("127.0.0.1", "::1")))
        except OSError:
            dev_server = None  # someone else's; the program must not ask it either way
        p = self.start(ARGS.updater)
        window = self.main_window(p)

        # The page rendered: the navy page background beside the white card, on screen.
        navy_points = [(20, 20), (60, 300), (740, 300), (20, 580), (760, 580)]
        white_points = [(130, 100), (670, 100), (130, 500), (670, 500)]
        deadline = time.monotonic() + 90
        while True:
            g = self.geometry(window)
            shot = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], env=self.xenv,
                                  capture_output=True, timeout=60, check=True).stdout
            width, height, rgb = read_ppm(shot)
            pixel = lambda x, y: tuple(rgb[((g["y"] + y) * width + g["x"] + x) * 3:][:3])
            seen = {pt: pixel(*pt) for pt in navy_points + white_points}
            close = lambda got, want: all(abs(a - b) <= 3 for a, b in zip(got, want))
            rendered = (all(close(seen[pt], NAVY) for pt in navy_points)
                        and all(close(seen[pt], WHITE) for pt in white_points))
            if rendered or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        write_png(os.path.join(ARTIFACTS, "main-window.png"), width, height, rgb)
        self.assertTrue(rendered, f"not the wizard's colours: {seen}; " + p.context())

        self.assertEqual((g["width"], g["height"], g["map"]), (800, 600, "IsViewable"))
        self.assertIn(f'= "{TITLE}"', self.prop(window, "_NET_WM_NAME"))
        state = self.prop(window, "_NET_WM_STATE")
        for flag in ("MAXIMIZED", "FULLSCREEN", "ABOVE", "SKIP_TASKBAR", "HIDDEN"):
            self.assertNotIn(flag, state)
        hints = self.prop(window, "WM_NORMAL_HINTS")
        self.assertNotIn("maximum size", hints)  # resizable
        self.assertNotIn("specified location", hints)  # placed by the window manager, not centred by us
        actions = self.prop(window, "_NET_WM_ALLOWED_ACTIONS")
        for action in ("RESIZE", "MAXIMIZE_HORZ", "MAXIMIZE_VERT", "MINIMIZE", "CLOSE"):
            self.assertIn("_NET_WM_ACTION_" + action, actions)
        self.assertNotRegex(self.prop(window, "_MOTIF_WM_HINTS"), r"= 0x2, 0x0, 0x0")  # decorated

        # The default window icon: 256 x 256, the navy mark on a transparent ground.
        icon = [int(v) for v in re.findall(r"\d+", self.prop(window, "-f", "_NET_WM_ICON", "32c",
                                                             "_NET_WM_ICON").split("=", 1)[1])]
        self.assertEqual(icon[:2], [256, 256])
        pixels = icon[2:2 + 256 * 256]
        self.assertEqual(pixels[0] >> 24, 0, "the corner is not transparent")
        self.assertIn(0xFF191969, pixels)

        self.close(p, window)
        if dev_server:
            self.assertEqual(dev_server.paths(), [], "the program asked the development server")

    def test_closed_standard_streams_become_dev_null_and_the_window_shows(self):
        # As some session managers and desktop entries start programs. Were the display
        # connection to take number 1 or 2, the log lines would be written into it.
        p = desktop.Program(["/bin/sh", "-c", 'exec 1>&- 2>&-; exec "$0"', ARGS.updater], self.env,
                            timeout_text=desktop.Program.stderr_tail)
        self.programs.append(p)
        window = desktop.wait_window(self.xenv, TITLE, "--onlyvisible", program=p)
        loaded = 'window "main" loaded app://localhost/'
        in_log = lambda: self.log_file.exists() and loaded in self.log_file.read_text()
        self.assertTrue(desktop.wait_until(in_log, 90), "the page did not load")
        self.assertEqual(desktop.standard_streams(p.proc.pid), ["/dev/null"] * 3)
        self.assertEqual(p.out, [])
        self.close(p, window)

    def test_first_close_under_cpu_load_ends_with_0_every_time(self):
        # One busy loop per processor, bounded in time and ended here; each start is
        # closed once, 1 to 5 s after its page has loaded (the wizard asks for Bluetooth
        # at once), and must end with 0 without a second close.
        starts = 20
        loaded_line = 'window "main" loaded app://localhost/'
        busy = "import time\nend = time.monotonic() + 600\nwhile time.monotonic() < end: pass\n"
        load = [subprocess.Popen(["/usr/bin/python3", "-c", busy], stdin=subprocess.DEVNULL)
                for _ in range(len(os.sched_getaffinity(0)))]
        failures = []
        try:
            for i in range(starts):
                p = self.start(ARGS.updater)
                window = self.main_window(p, timeout=90)
                deadline = time.monotonic() + 90
                while not any(loaded_line in l for l in p.out) and p.proc.poll() is None \
                        and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertTrue(any(loaded_line in l for l in p.out), "the page did not load; " + p.context())
                time.sleep(1 + i % 5)
                self.x11.close_window(window)
                try:
                    rc = p.proc.wait(30)
                except subprocess.TimeoutExpired:
                    rc = "still running 30 s after the close"
                if rc != 0:
                    failures.append(f"start {i}: {rc}; " + p.context())
                p.stop()
                self.programs.remove(p)
                reap(keep=[self.xvfb.pid, self.openbox.pid] + [b.pid for b in self.bluez.processes]
                     + [q.pid for q in load], timeout=10)
        finally:
            for q in load:
                q.kill()
                q.wait()
        self.assertEqual(failures, [], "\n".join(failures))

    def test_directory_at_the_log_file_path_ends_with_101_and_no_window(self):
        self.log_file.mkdir(parents=True)
        p = self.start(ARGS.updater)
        self.assert_fatal_without_window(p)
        self.assertEqual(len(p.err), 1, p.err)
        self.assertTrue(p.err[0].endswith("plugin log: Is a directory (os error 21)"), p.err)
        self.assertTrue(self.log_file.is_dir())

    # -- the start-up with a failing configuration build -----------------------------

    def test_failing_configuration_build_ends_with_101_and_no_window(self):
        p = self.start(ARGS.failing)
        self.assert_fatal_without_window(p)
        self.assertEqual(len(p.err), 2, p.err)
        self.assertIn("the configuration could not be made", p.err[0])  # the thread's own message
        self.assertEqual(p.err[1], "the generated configuration failed during its creation")
        self.assertEqual(os.listdir(self.dirs["XDG_DATA_HOME"]), [])  # the application was never built

    # -- test pages on the updater's start-up, configuration and command handler ------

    def host(self, page, **query):
        reports = self.serve(Loopback())
        query = "&".join(f"{k}={v}" for k, v in dict(report=reports.port, **query).items())
        p = self.start(ARGS.host, f"{page}?{query}")
        return p, reports

    def firmware_server(self):
        missing_seen = threading.Event()
        self.overlapped = None

        def answer(handler, path):
            if path.startswith("/firmware.bin"):
                send(handler, 200, FIRMWARE)
            elif path == "/slow":
                self.overlapped = missing_seen.wait(20)
                send(handler, 200, FIRMWARE)
            else:
                missing_seen.set()
                send(handler, 404, b"no such file", "text/plain")

        return self.serve(Loopback(answer=answer))

    def test_commands_from_a_real_page(self):
        files = self.firmware_server()
        firmware = pathlib.Path(self.dirs["TMPDIR"], "firmware.bin")
        firmware.write_bytes(b"left by an earlier run")
        base = f"http://127.0.0.1:{files.port}"
        p, reports = self.host("bridge.html", files=files.port)
        self.assert_passed(reports.report(p))
        self.close(p, self.main_window(p))

        # Only the calls that reached a command body asked the server and printed lines.
        self.assertEqual(sorted(files.paths()), ["/firmware.bin", "/firmware.bin?extra", "/missing", "/slow"])
        self.assertTrue(self.overlapped, "the second download did not start while the first was running")
        self.assertEqual(firmware.read_bytes(), FIRMWARE)
        progress = sorted(l for l in p.out if l.startswith(("Downloading", "Firmware", "Starting", "Connecting")))
        saved = f'Firmware downloaded to: "{firmware}"'
        self.assertEqual(progress, sorted([
            "Starting flash process for device at 127.0.0.1",
            f"Downloading firmware from: {base}/firmware.bin", saved,
            f"Downloading firmware from: {base}/firmware.bin?extra", saved,
            "Downloading firmware from: ",
            f"Downloading firmware from: {base}/slow", saved,
            f"Downloading firmware from: {base}/missing",
        ]))
        refused = [l for l in p.err if "refused a page call without the invoke key" in l]
        self.assertEqual(len(refused), 2, p.err)

        # The log holds the shell's records in its line format, and none of the progress lines.
        log = self.log_file.read_text().splitlines()
        fallbacks = [l for l in log if "no-such-asset" in l]
        stamp = r"\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[[^\]]+\]\[DEBUG\] "
        expected = ["Asset `no-such-asset` not found; fallback to no-such-asset.html",
                    "Asset `no-such-asset` not found; fallback to no-such-asset/index.html",
                    "Asset `no-such-asset` not found; fallback to index.html"]
        self.assertEqual(len(fallbacks), 3, log)
        for line, message in zip(fallbacks, expected):
            self.assertRegex(line, "^" + stamp + re.escape(message) + "$")
        for line in fallbacks:
            self.assertIn(line, p.out)  # the same line on standard output
        progress_in_log = [l for l in log if re.search("Downloading firmware|Firmware downloaded|Starting flash", l)]
        self.assertEqual(progress_in_log, [])

    def test_flash_error_text_reaches_the_page_unchanged(self):
        device = self.serve(Device(TRICKY.encode()))
        files = self.firmware_server()
        p, reports = self.host("flash.html", files=files.port)
        self.assert_passed(reports.report(p))
        self.close(p, self.main_window(p))
        self.assertEqual(len(device.uploads), 1)
        head, body = device.uploads[0]
        self.assertTrue(head.startswith(b"POST /update HTTP/1.1\r\n"), head)
        self.assertIn(FIRMWARE, body)

    def test_page_policy_in_the_real_web_view(self):
        # The wizard's own policy, on a test page: its only admitted loopback address is
        # the name "localhost" on port 5042, where the page also reports.
        admitted = self.serve(fixed_port(5042))
        other = self.serve(Loopback(0, ("127.0.0.1", "::1")))
        query = {"other": other.port}
        if PRIVATE_NET:
            device = self.serve(Loopback(80, ("192.168.4.1",)))
            device_other_port = self.serve(Loopback(8080, ("192.168.4.1",)))
            query["device"] = 1
        p = self.start(ARGS.host, "policy.html?" + "&".join(f"{k}={v}" for k, v in query.items()))
        outcome = admitted.report(p)
        self.close(p, self.main_window(p))

        expected = {"loopbackName": "fetched", "numericLoopback": "failed", "otherPort": "failed",
                    "ownOrigin": "fetched", "eval": "refused"}
        if PRIVATE_NET:
            expected.update(device="fetched", deviceOtherPort="failed")
        self.assertEqual(outcome, expected)
        # Refused requests never reached the network.
        self.assertEqual(admitted.paths(), ["/admitted"])
        self.assertEqual(other.paths(), [])
        if PRIVATE_NET:
            self.assertEqual(device.paths(), ["/poll"])
            self.assertEqual(device_other_port.paths(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
