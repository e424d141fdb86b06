#!/usr/bin/python3
"""Real windows of the shell under a private Xvfb (with openbox), driven through
shell-test-host, whose pages run their checks and report them on standard output.

    shell_window_test.py PATH/TO/shell-test-host [unittest arguments]
"""
import http.server
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "support"))
import desktop  # noqa: E402
from desktop import X11, reap  # noqa: E402

HOST = os.path.abspath(sys.argv.pop(1))
ARTIFACTS = os.environ.get("SHELL_TEST_ARTIFACTS") or tempfile.mkdtemp(prefix="shell-artifacts-")

desktop.become_subreaper()


class Host(desktop.Program):
    """One run of shell-test-host; stdout and stderr collected as they come."""

    def __init__(self, env, *args):
        super().__init__([HOST, *args], env, preexec_fn=desktop.die_with_us, timeout_text=desktop.Program.stderr_tail)

    def reports(self):
        return [json.loads(l[len("REPORT "):]) for l in self.out if l.startswith("REPORT ")]


def run(cmd, env):
    return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=30, check=True).stdout


class Recorder(http.server.ThreadingHTTPServer):
    """A loopback HTTP server that notes every path asked for."""

    def __init__(self):
        self.paths = []
        recorder = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                recorder.paths.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.server_address[1]

    def stop(self):
        self.shutdown()
        self.server_close()


class ShellWindows(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.xvfb = cls.openbox = cls.x11 = None
        try:
            cls.start_display()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_display(cls):
        cls.tmp = tempfile.mkdtemp(prefix="shell-windows-")
        cls.xvfb, cls.display = desktop.start_xvfb(preexec_fn=desktop.die_with_us)
        cls.env = desktop.session_env(cls.display, cls.tmp)
        cls.openbox = desktop.start_openbox(cls.env, preexec_fn=desktop.die_with_us)
        cls.x11 = X11(cls.display)
        os.makedirs(ARTIFACTS, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        if cls.x11:
            cls.x11.shut()
        desktop.end_session(cls.openbox, cls.xvfb, folder=cls.tmp)

    def setUp(self):
        self.hosts = []

    def tearDown(self):
        for h in self.hosts:
            h.stop()
        reap(keep=(self.xvfb.pid, self.openbox.pid))

    def start(self, *args, env=None):
        h = Host(env or self.env, *args)
        self.hosts.append(h)
        return h

    def client_window(self, title):
        return desktop.wait_window(self.env, title, timeout=10)

    def geometry(self, window):
        return desktop.geometry(self.env, window)

    def prop(self, window, name):
        return desktop.prop(self.env, window, name)

    def assert_passed(self, results):
        failed = {k: v for k, v in results.items() if not v.get("pass")}
        self.assertFalse(failed, json.dumps(failed, indent=1))

    def test_main_window_shows_the_rendered_page_and_closing_it_ends_with_0(self):
        h = self.start("display")
        ready = json.loads(h.wait_for_line(lambda l: l.startswith("REPORT "))[len("REPORT "):])
        self.assertEqual((ready["width"], ready["height"]), (800, 600))
        self.assertEqual(ready["background"], "rgb(18, 52, 86)")
        window = self.client_window("Shell Test Window")
        g = self.geometry(window)
        self.assertEqual((g["width"], g["height"], g["map"]), (800, 600, "IsViewable"))
        state = self.prop(window, "_NET_WM_STATE")
        self.assertNotIn("MAXIMIZED", state)
        self.assertNotIn("ABOVE", state)
        hints = self.prop(window, "WM_NORMAL_HINTS")
        self.assertNotIn("program specified maximum size", hints)  # resizable
        # The default icon: 16x16, opaque teal (ARGB 0xff008080).
        icon = run(["xprop", "-id", str(window), "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"], self.env)
        self.assertRegex(icon, r"= 16, 16, 4278222976, 4278222976")
        self.assertNotRegex(self.prop(window, "_MOTIF_WM_HINTS"), r"= 0x2, 0x0, 0x0")  # decorated

        # The pixels on screen, not the page's own idea of its colour.
        shot = os.path.join(ARTIFACTS, "main-window.png")
        time.sleep(0.5)
        run(["import", "-window", "root", shot], self.env)
        for dx, dy in ((400, 300), (20, 20), (780, 580)):
            pixel = run(["convert", shot, "-format", f"%[pixel:p{{{g['x'] + dx},{g['y'] + dy}}}]", "info:"],
                        self.env)
            rgb = [int(v) for v in re.findall(r"\d+", pixel)[:3]]
            for got, want in zip(rgb, (18, 52, 86)):
                self.assertLessEqual(abs(got - want), 3, f"pixel {dx},{dy} is {pixel}")

        self.x11.close_window(window)
        self.assertEqual(h.wait(), 0)
        # Website data and cache in folders of the program's identifier, never WebKit's default.
        cache = self.env["XDG_CACHE_HOME"]
        self.assertTrue(os.path.isdir(os.path.join(cache, "com.quvex.shelltest", "WebKitCache")), os.listdir(cache))
        for base in (cache, self.env["XDG_DATA_HOME"]):
            self.assertNotIn("shell-test-host", os.listdir(base))
        events = [l for l in h.out if l.startswith(("RUN_EVENT", "SETUP"))]
        self.assertEqual(events, ["SETUP has_main=yes automation=no", "RUN_EVENT Ready 0", "RUN_EVENT ExitRequested 0",
                                  "RUN_EVENT Exit 0"])

    def test_window_settings_and_exit_after_the_last_window(self):
        h = self.start("styled")
        h.wait_for_line(lambda l: l.startswith("REPORT ") and len(h.reports()) >= 2)  # both pages painted
        main = self.client_window("Styled Window")
        second = self.client_window("Maximised Window")
        time.sleep(0.5)
        g = self.geometry(main)
        self.assertEqual((g["width"], g["height"]), (400, 300))
        self.assertLessEqual(abs(g["x"] - (1280 - 400) // 2), 2, g)  # centred
        self.assertLessEqual(abs(g["y"] - (1024 - 300) // 2), 2, g)
        state = self.prop(main, "_NET_WM_STATE")
        self.assertIn("_NET_WM_STATE_ABOVE", state)
        self.assertIn("_NET_WM_STATE_SKIP_TASKBAR", state)
        self.assertNotIn("MAXIMIZED", state)
        self.assertRegex(self.prop(main, "_MOTIF_WM_HINTS"), r"= 0x2, 0x0, 0x0")  # no decorations
        hints = self.prop(main, "WM_NORMAL_HINTS")
        self.assertIn("program specified minimum size: 400 by 300", hints)  # not resizable
        self.assertIn("program specified maximum size: 400 by 300", hints)
        state = self.prop(second, "_NET_WM_STATE")
        self.assertIn("_NET_WM_STATE_MAXIMIZED_VERT", state)
        self.assertIn("_NET_WM_STATE_MAXIMIZED_HORZ", state)
        # Kept above the maximised window that came later.
        stacking = run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"], self.env)
        self.assertEqual(int(stacking.split()[-1].strip(","), 16), main, stacking)
        shot = os.path.join(ARTIFACTS, "styled-windows.png")
        run(["import", "-window", "root", shot], self.env)
        pixel = run(["convert", shot, "-format", f"%[pixel:p{{{g['x'] + 380},{g['y'] + 280}}}]", "info:"], self.env)
        self.assertEqual([int(v) for v in re.findall(r"\d+", pixel)[:3]], [18, 52, 86], pixel)

        self.x11.close_window(main)
        time.sleep(1)
        self.assertIsNone(h.proc.poll(), "closing one of two windows ended the program")
        self.x11.close_window(second)
        self.assertEqual(h.wait(), 0)

    def test_bridge_calls_from_a_real_page(self):
        h = self.start("bridge")
        self.assertEqual(h.wait(), 3)  # the page's exit request, made from a worker thread
        phases = {r["phase"]: r["results"] for r in h.reports()}
        self.assertEqual(sorted(phases, key=str), [1, 2], h.out)
        self.assert_passed(phases[1])
        self.assert_passed(phases[2])
        refused = [l for l in h.err if "refused a page call without the invoke key" in l]
        self.assertEqual(len(refused), 3, h.err)
        self.assertEqual(h.out[-2:], ["RUN_EVENT ExitRequested 3", "RUN_EVENT Exit 3"])

    def test_events_between_native_code_and_the_page(self):
        h = self.start("events")
        self.assertEqual(h.wait(), 4)
        reports = h.reports()
        self.assertEqual(len(reports), 1, h.out)
        self.assert_passed(reports[0]["results"])

    def test_page_policy_admits_and_refuses_loopback_fetches(self):
        admitted, refused = Recorder(), Recorder()
        try:
            h = self.start("csp", str(admitted.port), str(refused.port))
            self.assertEqual(h.wait(), 0)
            (report,) = h.reports()
            self.assertEqual(report["admitted"], "fetched")
            self.assertTrue(report["refused"].startswith("failed"), report)
            self.assertEqual(admitted.paths, ["/admitted"])
            self.assertEqual(refused.paths, [])  # neither the fetch nor the navigation
            self.assertEqual(report["location"], "app://localhost/csp.html")
            self.assertTrue(any("may not leave the app's own pages" in l for l in h.err), h.err)
        finally:
            admitted.stop()
            refused.stop()

    def test_windows_of_outside_pages_never_show_the_apps_own(self):
        # The page tries the app's start page, then an outside address that redirects to
        # it, and reports where it is after each; it stays itself throughout. A window
        # built at run time on the app's start page does not show it either.
        page = b"""<!doctype html><title>outside</title><script>
const report = (step) => fetch("/report?" + step + "=" + encodeURIComponent(location.href));
setTimeout(() => { location.href = "app://localhost/index.html"; }, 200);
setTimeout(() => report("location").finally(() => { location.href = "/redirect"; }), 2000);
setTimeout(() => report("redirect"), 4000);
</script>"""
        seen = []
        done = threading.Event()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                seen.append(self.path)
                if self.path == "/redirect":
                    self.send_response(302)
                    self.send_header("Location", "app://localhost/index.html")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                body = page if self.path == "/page" else b""
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                if self.path.startswith("/report?redirect="):
                    done.set()

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        outside = f"http://127.0.0.1:{server.server_address[1]}/page"
        h = self.start("outside", outside)
        self.assertTrue(done.wait(60), f"the page did not report; {seen} " + h.context())
        quoted = urllib.parse.quote(outside, safe="")
        self.assertEqual(seen, ["/page", "/report?location=" + quoted, "/redirect", "/report?redirect=" + quoted])
        refused = [l for l in h.err if 'window "browser" shows outside pages only; refused app://localhost/' in l]
        self.assertEqual(len(refused), 2, h.err)
        self.assertIn('shell: window "later" shows outside pages only; refused app://localhost/', h.err)
        self.assertFalse(any(l.startswith("REPORT ") for l in h.out), h.out)  # the app's page never ran
        self.assertIsNone(h.proc.poll())

    def test_webdriver_drives_the_main_window(self):
        # The driver starts the program itself, with its own environment.
        from selenium import webdriver
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
        from selenium.webdriver.webkitgtk.options import Options
        import warnings
        warnings.simplefilter("ignore", DeprecationWarning)

        options = Options()
        options.binary_location = HOST
        options.add_argument("display")
        options.set_capability("browserName", "Shell Test")
        saved = dict(os.environ)
        os.environ.clear()
        os.environ.update(self.env)
        try:
            driver = webdriver.WebKitGTK(executable_path=shutil.which("WebKitWebDriver"), options=options,
                                         service_log_path=os.path.join(ARTIFACTS, "webdriver.log"))
        finally:
            os.environ.clear()
            os.environ.update(saved)
        try:
            self.assertEqual(driver.current_url, "app://localhost/")
            self.assertEqual(driver.execute_script("return [innerWidth, innerHeight]"), [800, 600])
            driver.find_element(By.ID, "poke").click()
            WebDriverWait(driver, 10).until(lambda d: d.find_element(By.ID, "answer").text)
            self.assertEqual(driver.find_element(By.ID, "answer").text, "clicked: yes")
            driver.save_screenshot(os.path.join(ARTIFACTS, "webdriver.png"))
        finally:
            driver.quit()
        # The session's window was the program's own: it is gone with the session.
        for _ in range(100):
            if not subprocess.run(["xdotool", "search", "--name", "^Shell Test Window$"], env=self.env,
                                  capture_output=True).stdout:
                break
            time.sleep(0.1)
        else:
            self.fail("the window outlived the WebDriver session")

    def test_no_display_is_a_setup_failure(self):
        env = dict(self.env)
        del env["DISPLAY"]
        h = self.start("display", env=env)
        self.assertEqual(h.wait(), 101)
        self.assertTrue(h.err and h.err[0].startswith("Failed to setup app: "), h.err)

    def test_plugin_setup_failure_fails_the_build(self):
        h = self.start("fail-plugin")
        self.assertEqual(h.wait(), 101)
        self.assertIn("build failed: plugin broken: it broke", h.err)
        self.assertFalse(any(l.startswith("RUN_EVENT") for l in h.out))


if __name__ == "__main__":
    unittest.main(verbosity=2)
