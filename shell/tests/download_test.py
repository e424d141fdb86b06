#!/usr/bin/python3
"""Pages that offer downloads, in windows of outside pages and of the app's own, under a
private Xvfb: nothing is saved and no file of the user's is touched.

    download_test.py PATH/TO/shell-test-host [unittest arguments]
"""
import http.server
import os
import pathlib
import sys
import tempfile
import threading
import unittest
import urllib.parse

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "support"))
import desktop  # noqa: E402

HOST = os.path.abspath(sys.argv.pop(1))
NAMES = ("report.txt", "notes.txt", "fresh.txt")  # in $HOME, in the download folder, new

desktop.become_subreaper()


def attachments_server(frame_url=None):
    """A loopback server whose /page offers each of NAMES as an attachment, each in a
    frame of its own, and holds a frame of `frame_url` when given. The attachments it
    sent are counted in `served`."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), None)
    server.served = []
    server.all_served = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            if url.path == "/file":
                name = urllib.parse.parse_qs(url.query)["name"][0]
                self.answer(b"from the page\n", "application/octet-stream",
                            ("Content-Disposition", f'attachment; filename="{name}"'))
                server.served.append(name)
                if len(server.served) == len(NAMES):
                    server.all_served.set()
                return
            frames = "".join(f'<iframe src="/file?name={n}"></iframe>' for n in NAMES)
            if frame_url:
                frames += f'<iframe src="{frame_url}"></iframe>'
            self.answer(f"<!doctype html><title>offers</title>{frames}".encode(), "text/html")

        def answer(self, body, kind, *headers):
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            for h in headers:
                self.send_header(*h)
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server.RequestHandlerClass = Handler
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def tree(folder):
    """Every file below `folder` with its content and inode."""
    out = {}
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder)] = (f.read(), os.stat(path).st_ino)
    return out


class Downloads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="shell-downloads-")
        cls.xvfb, cls.display = desktop.start_xvfb(preexec_fn=desktop.die_with_us)

    @classmethod
    def tearDownClass(cls):
        desktop.end_session(cls.xvfb, folder=cls.tmp)

    def setUp(self):
        # A home of the test's own with a download folder configured, each holding a file
        # of the user's named like one that the pages offer.
        folder = tempfile.mkdtemp(dir=self.tmp)
        self.home = os.path.join(folder, "home")
        os.makedirs(os.path.join(self.home, "Downloads"))
        self.env = desktop.session_env(self.display, folder, HOME=self.home)
        for name in desktop.PROXY_VARS:
            self.env.pop(name, None)
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        with open(os.path.join(self.home, "report.txt"), "w") as f:
            f.write("the user's report\n")
        with open(os.path.join(self.home, "Downloads", "notes.txt"), "w") as f:
            f.write("the user's notes\n")
        self.before = tree(self.home)
        self.hosts = []

    def tearDown(self):
        for h in self.hosts:
            h.stop()
        desktop.reap(keep=(self.xvfb.pid,))

    def run_host(self, url, refusals):
        """shell-test-host on `url` in window "browser" until it has refused `refusals`
        downloads, then ended; its lines on standard error."""
        h = desktop.Program([HOST, "outside", url], self.env, preexec_fn=desktop.die_with_us)
        self.hosts.append(h)
        refused = lambda: [l for l in h.err if 'shell: window "browser" saves no downloads; refused ' in l]
        desktop.wait_until(lambda: len(refused()) >= refusals or h.proc.poll() is not None, 60)
        # What WebKit would save is saved once the answer has been read, well before the end.
        h.stop()
        self.assertEqual(tree(self.home), self.before, "a download saved or replaced a file")
        return refused()

    def test_outside_page_and_its_cross_origin_frame_save_nothing(self):
        frame_server = attachments_server()
        self.addCleanup(frame_server.server_close)
        self.addCleanup(frame_server.shutdown)
        frame_url = f"http://localhost:{frame_server.server_address[1]}/page"  # another origin
        page_server = attachments_server(frame_url)
        self.addCleanup(page_server.server_close)
        self.addCleanup(page_server.shutdown)
        refused = self.run_host(f"http://127.0.0.1:{page_server.server_address[1]}/page", 2 * len(NAMES))
        self.assertTrue(page_server.all_served.is_set() and frame_server.all_served.is_set(),
                        (page_server.served, frame_server.served))
        self.assertEqual(len(refused), 2 * len(NAMES), refused)
        for name in NAMES:
            for server in (page_server, frame_server):
                self.assertIn(f"http://{'127.0.0.1' if server is page_server else 'localhost'}:"
                              f"{server.server_address[1]}/file?name={name}", "\n".join(refused))

    def test_the_apps_own_page_saves_nothing(self):
        # A window opened on a page of the app's own, offering its stylesheet for download.
        refused = self.run_host("download.html", len(NAMES))
        self.assertEqual(refused, ['shell: window "browser" saves no downloads; refused app://localhost/index.css']
                         * len(NAMES))


if __name__ == "__main__":
    unittest.main(verbosity=2)
