#!/usr/bin/python3
"""The real launcher stopping and starting its configured program at start-up.

    program_control_test.py --launcher PROGRAM --probe PROGRAM [unittest arguments]

The launcher is copied into a temporary installation folder and run under a private
Xvfb with XDG folders, HOME and TMPDIR of its own and no session bus. The configured
program is a copy of the harmless probe program under a name with a random part (once
the launcher's own copy carries that name); the script checks that nothing else
carries that name before it starts anything, and stops and reaps everything it
started. The update feed is a loopback server that has nothing.
"""
import argparse
import http.server
import json
import os
import pathlib
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[2] / "tests" / "support"))
import desktop  # noqa: E402

parser = argparse.ArgumentParser(add_help=False)
parser.add_argument("--launcher", required=True)
parser.add_argument("--probe", required=True)
ARGS, REST = parser.parse_known_args()
sys.argv[1:] = REST

# The start-up line that follows the program control's lines.
BUILDER_LINE = "Setting up the application builder..."

desktop.become_subreaper()


def process_names():
    """(pid, name) of every process, named as the launcher lists them."""
    out = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            name = os.path.basename(os.readlink(f"/proc/{pid}/exe")).removesuffix(" (deleted)")
        except OSError:
            try:
                with open(f"/proc/{pid}/status") as f:
                    name = f.readline().partition(":")[2].strip()
            except OSError:
                continue
        out.append((int(pid), name))
    return out


def unique_name(prefix):
    name = prefix + secrets.token_hex(5)
    if any(n.lower() == name.lower() for _, n in process_names()):
        raise AssertionError(f"{name} is already running; refusing to use it")
    return name


class EmptyFeed(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_error(404)

    def log_message(self, *args):
        pass


class LauncherProgramControl(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="launcher-program-")
        cls.xvfb, cls.display = desktop.start_xvfb()
        cls.feed = http.server.ThreadingHTTPServer(("127.0.0.1", 0), EmptyFeed)
        threading.Thread(target=cls.feed.serve_forever, daemon=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.feed.shutdown()
        cls.feed.server_close()
        desktop.end_session(cls.xvfb, folder=cls.tmp)

    def setUp(self):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="run-", dir=self.tmp))
        self.install, self.work, self.on_path = (self.root / n for n in ("install", "work", "on-path"))
        for folder in (self.install, self.work, self.on_path):
            folder.mkdir()
        self.launcher = self.install / "quvex-launcher"
        shutil.copy2(ARGS.launcher, self.launcher)
        self.report = self.root / "report"
        names = desktop.XDG_DIRS + ("TMPDIR", "HOME")
        self.env = desktop.session_env(self.display, str(self.root / "home"), names,
                                       PATH=f"{self.on_path}:/usr/bin:/bin", QVX_PROBE_REPORT=str(self.report))
        self.children = []
        self.launchers = []
        self.name = None

    def tearDown(self):
        for program in self.launchers:
            desktop.stop(program.proc)  # its streams stay open until what it started is gone
        for child in self.children:
            if child.poll() is None:
                child.kill()
                child.wait()
        # The copy the launcher started is not the launcher's to stop; it is ours.
        if self.report.exists():
            pid = int(self.read_report()["pid"])
            if (pid, self.name) in process_names():
                os.kill(pid, signal.SIGKILL)
        desktop.reap(keep=[self.xvfb.pid])
        for program in self.launchers:
            program.close()

    def settings(self, exename):
        self.name = exename
        feed = f"http://127.0.0.1:{self.feed.server_address[1]}/"
        (self.work / "appsettings.json").write_text(json.dumps(
            {"url": feed, "exename": exename, "update_url": feed, "create_system_tray": True}))

    def probe(self, path):
        shutil.copy2(ARGS.probe, path)
        return path

    def start_launcher(self):
        program = desktop.Program([str(self.launcher)], self.env, self.work)
        self.launchers.append(program)
        return program

    def assert_shell_comes_up(self, program):
        # The status window stays hidden; its web view starts WebKit's own processes.
        def webkit_started():
            below = set(desktop.descendants(program.proc.pid))
            return any(name.startswith("WebKit") for pid, name in process_names() if pid in below)
        up = desktop.wait_until(webkit_started, 60)
        self.assertTrue(up, "the shell did not come up; " + program.context())
        self.assertIsNone(program.proc.poll(), program.context())

    def read_report(self):
        self.assertTrue(desktop.wait_until(self.report.exists, 30), "the configured program did not start")
        return dict(line.split("=", 1) for line in self.report.read_text().splitlines())

    def test_old_copies_stopped_and_the_one_beside_the_launcher_started(self):
        name = unique_name("qvx-app-")
        beside = self.probe(self.install / name)
        self.probe(self.on_path / name)  # the same name further along PATH loses
        old = [subprocess.Popen([str(beside), "wait"], stdin=subprocess.DEVNULL) for _ in range(2)]
        self.children += old
        self.assertTrue(desktop.wait_until(lambda: sum(n == name for _, n in process_names()) == 2, 30))
        self.settings(name)

        program = self.start_launcher()
        started = self.read_report()
        for copy in old:
            self.assertEqual(copy.wait(10), -9)
        self.assertEqual((started["exe"], started["argv0"], started["argc"], started["cwd"]),
                         (str(beside), name, "1", str(self.work)))
        self.assert_shell_comes_up(program)

        ours = [f"Scanning processes to kill: {name}", f"Found process {name}. Killing...",
                f"Found process {name}. Killing...", f"Starting process: {name}", f"Successfully started {name}"]
        at = program.out.index(ours[0])
        self.assertTrue(any(line.startswith("Settings loaded successfully: ") for line in program.out[:at]),
                        program.context())
        self.assertEqual(program.out[at:at + 6], ours + [BUILDER_LINE], program.context())
        self.assertFalse([line for line in program.err if name in line], program.context())
        self.assertEqual([pid for pid, n in process_names() if n == name], [int(started["pid"])])

    def test_without_path_the_old_copies_are_stopped_all_the_same(self):
        name = unique_name("qvx-app-")
        beside = self.probe(self.install / name)
        old = [subprocess.Popen([str(beside), "wait"], stdin=subprocess.DEVNULL) for _ in range(2)]
        self.children += old
        self.assertTrue(desktop.wait_until(lambda: sum(n == name for _, n in process_names()) == 2, 30))
        self.settings(name)
        del self.env["PATH"]

        program = self.start_launcher()
        started = self.read_report()
        for copy in old:
            self.assertEqual(copy.wait(10), -9, program.context())
        self.assertEqual(started["exe"], str(beside))
        at = program.out.index(f"Scanning processes to kill: {name}")
        self.assertEqual(program.out[at:at + 5], [f"Scanning processes to kill: {name}",
                                                  f"Found process {name}. Killing...",
                                                  f"Found process {name}. Killing...", f"Starting process: {name}",
                                                  f"Successfully started {name}"], program.context())
        self.assert_shell_comes_up(program)

    def test_the_launcher_carrying_the_configured_name_stops_the_others_but_not_itself(self):
        name = unique_name("qvx-self-")
        self.launcher = self.install / name
        shutil.copy2(ARGS.launcher, self.launcher)
        elsewhere = self.probe(self.on_path / name)
        old = [subprocess.Popen([str(elsewhere), "wait"], stdin=subprocess.DEVNULL) for _ in range(2)]
        self.children += old
        self.assertTrue(desktop.wait_until(lambda: sum(n == name for _, n in process_names()) == 2, 30))
        self.settings(name)

        program = self.start_launcher()
        # Once it runs, its own file goes, so that the fresh start finds the probe on PATH
        # rather than another launcher (which would stop this one, as it should).
        self.launcher.unlink()
        started = self.read_report()
        for copy in old:
            self.assertEqual(copy.wait(10), -9, program.context())
        self.assertEqual(started["exe"], str(elsewhere))
        self.assert_shell_comes_up(program)
        at = program.out.index(f"Scanning processes to kill: {name}")
        self.assertEqual(program.out[at:at + 5], [f"Scanning processes to kill: {name}",
                                                  f"Found process {name}. Killing...",
                                                  f"Found process {name}. Killing...", f"Starting process: {name}",
                                                  f"Successfully started {name}"], program.context())
        self.assertEqual(sorted(pid for pid, n in process_names() if n == name),
                         sorted([program.proc.pid, int(started["pid"])]))

    def test_the_launcher_named_as_its_own_program_stops_the_others_and_starts_no_copy(self):
        name = unique_name("qvx-self-")
        self.launcher = self.install / name
        shutil.copy2(ARGS.launcher, self.launcher)  # found first by the start, beside itself
        elsewhere = self.probe(self.on_path / name)
        other = subprocess.Popen([str(elsewhere), "wait"], stdin=subprocess.DEVNULL)
        self.children.append(other)
        self.assertTrue(desktop.wait_until(lambda: any(n == name for _, n in process_names()), 30))
        self.settings(name)

        program = self.start_launcher()
        self.assertEqual(other.wait(30), -9, program.context())
        self.assert_shell_comes_up(program)
        at = program.out.index(f"Scanning processes to kill: {name}")
        self.assertEqual(program.out[at:at + 4], [f"Scanning processes to kill: {name}",
                                                  f"Found process {name}. Killing...", f"Starting process: {name}",
                                                  BUILDER_LINE], program.context())
        failed = lambda: [line for line in program.err if line.startswith("Failed to start")]
        self.assertTrue(desktop.wait_until(failed, 10), program.context())
        self.assertEqual(failed(),
                         [f"Failed to start {name}: it is the launcher's own program file, which is not started again"],
                         program.context())
        # The start came before the shell: had it started a copy, that copy would be here.
        self.assertEqual([pid for pid, n in process_names() if n == name], [program.proc.pid])
        self.assertFalse(self.report.exists())

    def test_a_program_that_cannot_be_found_is_reported_and_start_up_goes_on(self):
        name = unique_name("qvx-missing-")
        self.probe(self.work / name)  # in the working directory only: not searched
        self.settings(name)

        program = self.start_launcher()
        self.assert_shell_comes_up(program)
        at = program.out.index(f"Scanning processes to kill: {name}")
        self.assertEqual(program.out[at:at + 3], [f"Scanning processes to kill: {name}", f"Starting process: {name}",
                                                  BUILDER_LINE], program.context())
        self.assertIn(f"Failed to start {name}: program not found", program.err)
        self.assertFalse(self.report.exists())


if __name__ == "__main__":
    unittest.main()
