#!/usr/bin/python3
"""The launcher's window "main" with its real embedded status page under a private Xvfb
(with openbox): update-status events emitted natively reach the page while the window
is hidden, and the page shows them once the window is shown.

    status_window_test.py PATH/TO/launcher-status-host [unittest arguments]
"""
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "tests" / "support"))
import desktop  # noqa: E402

HOST = os.path.abspath(sys.argv.pop(1))
RED = (239, 68, 68)
BLUE = (59, 130, 246)

desktop.become_subreaper()


class Host(desktop.Program):
    """launcher-status-host, fed commands on stdin; its answers collected line by line."""

    def __init__(self, env):
        super().__init__([HOST], env, stdin=subprocess.PIPE, preexec_fn=desktop.die_with_us,
                         timeout_text=desktop.Program.stderr_tail)

    def ask(self, command, answer, timeout=60):
        """Sends one command and waits for the next line starting with `answer`."""
        with self.cond:
            start = len(self.out)
        self.send(command)
        with self.cond:
            ok = self.cond.wait_for(lambda: any(l.startswith(answer) for l in self.out[start:])
                                    or self.proc.poll() is not None, timeout)
            found = [l for l in self.out[start:] if l.startswith(answer)]
        if not ok or not found:
            raise AssertionError(f"{command!r}: no {answer!r}; rc={self.proc.poll()}\nstdout: {self.out[start:]}\n"
                                 "stderr: " + "\n".join(self.err[-30:]))
        return found[0]

    def emit(self, **record):
        self.ask("emit " + json.dumps({"message": None, "progress": None, "version": None, **record}), "EMITTED")

    def probe(self):
        return json.loads(self.ask("probe", "PROBE ")[len("PROBE "):])

    def finish(self):
        """Ends the input, which ends the host; its exit code."""
        self.proc.stdin.close()
        return self.wait(30)


class StatusWindow(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="launcher-status-")
        self.xvfb = self.openbox = self.host = None
        self.xvfb, self.display = desktop.start_xvfb(preexec_fn=desktop.die_with_us)
        self.env = desktop.session_env(self.display, self.tmp, HOME=self.tmp)
        self.openbox = desktop.start_openbox(self.env, preexec_fn=desktop.die_with_us)

    def tearDown(self):
        if self.host:
            self.host.stop()
        desktop.end_session(self.openbox, self.xvfb, folder=self.tmp)

    def screen_pixels(self):
        """The whole screen as (width, height, RGB bytes)."""
        size = subprocess.run(["xwininfo", "-root"], env=self.env, capture_output=True, text=True, check=True).stdout
        width = int(size.split("Width:")[1].split()[0])
        height = int(size.split("Height:")[1].split()[0])
        raw = subprocess.run(["import", "-display", self.display, "-window", "root", "-depth", "8", "rgb:-"],
                             env=self.env, capture_output=True, check=True, timeout=30).stdout
        self.assertEqual(len(raw), width * height * 3)
        return raw

    def count(self, raw, colour):
        wanted = bytes(colour)
        return sum(1 for i in range(0, len(raw), 3) if raw[i:i + 3] == wanted)

    def test_events_reach_the_hidden_page_and_show_once_the_window_is_shown(self):
        h = self.host = Host(self.env)
        h.ask("wait-listener", "LISTENING")
        first = h.probe()
        first.pop("fill")  # a window never shown has no layout yet
        self.assertEqual(first, {"status": "Waiting for updates...", "width": "", "color": "rgb(59, 130, 246)",
                                 "version": "", "visibility": "hidden"})

        # While hidden: a check finds a release, downloads through the relay, fails.
        h.emit(status="checking")
        h.emit(status="available", version="2.0.0")
        h.ask("relay 5 5 37", "RELAYED")
        seen = h.probe()
        self.assertEqual((seen["status"], seen["width"], seen["version"]),
                         ("Downloading update... 37%", "37%", "New version: 2.0.0"))
        awkward = 'Failed to download updates: "C:\\tmp\\x"\nline two \x1f / caf\u00e9 \u20ac \U0001F600 \u2028 <b>x</b>'
        h.emit(status="error", message=awkward)
        seen = h.probe()
        self.assertEqual((seen["status"], seen["width"], seen["color"]),
                         ("Error: " + awkward, "0%", "rgb(239, 68, 68)"))
        # A later check: up to date, and the bar stays red.
        h.emit(status="checking")
        h.emit(status="uptodate", message="Remote is empty")
        hidden = h.probe()
        self.assertEqual(hidden["visibility"], "hidden")
        self.assertEqual(self.count(self.screen_pixels(), RED), 0)

        h.ask("show", "SHOWN")
        for _ in range(100):
            shown = h.probe()
            if shown["visibility"] == "visible" and shown["fill"] == 1:
                break
            time.sleep(0.1)
        self.assertEqual(shown, {"status": "You are up to date!", "width": "100%", "color": "rgb(239, 68, 68)",
                                 "version": "New version: 2.0.0", "fill": 1, "visibility": "visible"})
        # Drawn: a full red bar, 400 by 10 pixels at most (less the rounded corners).
        for _ in range(50):
            red = self.count(self.screen_pixels(), RED)
            if red > 3000:
                break
            time.sleep(0.1)
        self.assertTrue(3000 < red <= 4000, red)
        self.assertEqual(self.count(self.screen_pixels(), BLUE), 0)
        self.assertEqual(h.finish(), 0)


if __name__ == "__main__":
    unittest.main()
