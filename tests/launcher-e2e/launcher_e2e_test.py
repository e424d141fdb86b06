#!/usr/bin/python3
"""The launcher end to end, as a user has it: installed from a package by the install
command, in its real windows and tray, updating itself from a loopback feed.

    launcher_e2e_test.py --launcher PROGRAM --pack PROGRAM --install PROGRAM --idle PROGRAM

Everything lives in one temporary folder: the packages and the feed (served on
127.0.0.1 only), the installation, the home and XDG folders, the launcher's output.
Xvfb, openbox, a private session bus with a fake StatusNotifierWatcher are the
desktop. The configured program is a copy of PROGRAM --idle under a name made for this
run, so the launcher's stop-by-name can reach nothing else.

The status page is read in the real window "main" through WebKitWebDriver: a
MutationObserver records every text the status line shows, with the bar's width.
Screenshots of the window go to ${ARTIFACTS}/launcher-e2e/.

A second installation, whose package ships no settings, runs from a folder of the
user's that holds them: releases that cannot be installed (an entry whose CRC is wrong
under a right SHA-256, a package of another id) are applied once each, the version
before comes back in that folder with its tray and window and keeps running, later
checks report the refusal, and a fixed release then installs.
"""
import argparse
import hashlib
import http.server
import json
import os
import pathlib
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import uuid
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(REPO / "tests" / "support"))
import desktop  # noqa: E402
import tray  # noqa: E402

PACKAGE_ID = "QuvexLauncherE2E"
CHANNEL = "stable"
MAIN = "quvex-launcher"
PRODUCT = "QuvexLauncher"
STATUS_TITLE = "Quvex Platform Updater"
PAGE_TITLE = "launcher e2e page"
# The package's download is spread over this long, so the page shows it moving.
DOWNLOAD_SECONDS = 4.0
# The tray check's feed answer is held back this long, so "checking" can be seen.
FEED_DELAY = 1.0

# A MutationObserver on the status line: every text shown, with the bar's width.
OBSERVE = """
window.__seen = [];
const text = document.getElementById('status-text');
const bar = document.getElementById('progress-bar');
new MutationObserver(() => window.__seen.push([text.textContent, bar.style.width]))
  .observe(text, {childList: true, characterData: true, subtree: true});
return text.textContent;
"""


class Failed(Exception):
    pass


def check(ok, what):
    if not ok:
        raise Failed(what)


class Feed:
    """The update feed, its packages and the page that "Launch" opens, on loopback.
    `feed` is the feed text served now; every request is counted."""

    def __init__(self, folder, download_seconds=DOWNLOAD_SECONDS):
        self.folder = pathlib.Path(folder)
        self.download_seconds = download_seconds
        self.feed = b'{"Assets": []}'
        self.feed_delay = 0.0
        self.hits = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                path = self.path.split("?")[0]
                owner.hits.append(path)
                if path == f"/feed/releases.{CHANNEL}.json":
                    time.sleep(owner.feed_delay)
                    self.answer(owner.feed, "application/json")
                elif path == "/page":
                    self.answer(f"<!doctype html><title>{PAGE_TITLE}</title><p>hello".encode(), "text/html")
                elif path.startswith("/feed/") and "/" not in path[6:] and (owner.folder / path[6:]).is_file():
                    self.package(owner.folder / path[6:])
                else:
                    self.send_error(404)

            def answer(self, body, kind):
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def package(self, file):
                self.send_response(200)
                self.send_header("Content-Type", "application/zip")
                self.send_header("Content-Length", str(file.stat().st_size))
                self.end_headers()
                if not owner.download_seconds:
                    # At full speed, straight from the file, so that the server is never what
                    # a download (or a benchmark's curl) waits for.
                    self.wfile.flush()
                    with open(file, "rb") as f:
                        self.connection.sendfile(f)
                    return
                data = file.read_bytes()
                piece = 64 * 1024
                pause = owner.download_seconds / max(1, len(data) // piece)
                for at in range(0, len(data), piece):
                    self.wfile.write(data[at:at + piece])
                    if pause:
                        self.wfile.flush()
                        time.sleep(pause)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.httpd.server_port}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def run(cmd, **kw):
    # Packing the launcher under the sanitizers on a loaded machine takes minutes; a
    # tool that hangs is still stopped well inside the test's own time-out.
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=300, **kw)
    check(done.returncode == 0, f"{cmd[0]} failed ({done.returncode}):\n{done.stdout}{done.stderr}")
    return done.stdout


def install_env():
    """The install command runs the installed program with the install hook: that run
    must end at once and reach no display or session of the user's."""
    env = {k: v for k, v in os.environ.items() if k not in ("QUVEX_UPDATE_DEBUG", "DISPLAY", "WAYLAND_DISPLAY")}
    env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
    return env


def pack(args, folder, version, output, feed):
    run([args.pack, "--input", str(folder), "--id", PACKAGE_ID, "--version", version, "--channel", CHANNEL,
         "--main", MAIN, "--output", str(output), "--feed", str(feed)])


def proc_exe(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


def pids_named(name):
    return [int(p) for p in os.listdir("/proc") if p.isdigit() and os.path.basename(proc_exe(p) or "") == name]


def environ_of(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return dict(e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e)


def comm_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
        return stat[stat.index("(") + 1:stat.rindex(")")]
    except OSError:
        return None


def wait_ended(pid, timeout):
    """True once process `pid` (not necessarily our child) has ended."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    try:
        return bool(select.select([fd], [], [], timeout)[0])
    finally:
        os.close(fd)


def exit_code(status):
    return os.waitstatus_to_exitcode(status)


def lines(path):
    return pathlib.Path(path).read_text(errors="replace").splitlines() if os.path.exists(path) else []


def in_order(seen, expected, where):
    at = 0
    for line in expected:
        if isinstance(line, re.Pattern):
            found = next((i for i in range(at, len(seen)) if line.fullmatch(seen[i])), None)
        else:
            found = seen.index(line, at) if line in seen[at:] else None
        if found is None:
            raise Failed(f"{where}: missing in order: {line if isinstance(line, str) else line.pattern!r}\n"
                         + "\n".join(seen))
        at = found + 1


def segments(out):
    """The output file split into one list per launcher process (each opens with the
    same first line)."""
    parts = []
    for line in out:
        if line == "Application starting...":
            parts.append([])
        if parts:
            parts[-1].append(line)
    return parts


def wait_for(predicate, timeout, what):
    value = tray.wait_until(predicate, timeout)
    check(value, what)
    return value


def visible_windows(env, title):
    return desktop.windows(env, title, "--onlyvisible")


def click(bus, item, label):
    entry = next(e for e in tray.menu_items(bus, item) if e["label"] == label)
    tray.click(bus, item, entry["id"])


def feed_entry(package, version):
    """The feed's entry of `package` under our id, whatever its manifest says."""
    data = pathlib.Path(package).read_bytes()
    return {"PackageId": PACKAGE_ID, "Version": version, "Type": "Full", "FileName": pathlib.Path(package).name,
            "SHA1": hashlib.sha1(data).hexdigest(), "SHA256": hashlib.sha256(data).hexdigest(), "Size": len(data),
            "NotesMarkdown": "", "NotesHtml": ""}


def crc_broken_package(launcher, version, output):
    """A whole archive of the launcher whose stored entry "payload" has one byte changed:
    reading it succeeds, its SHA-256 is the feed's, its unpack fails on the CRC."""
    payload = b"P" * 65536
    with zipfile.ZipFile(output, "w") as z:
        for name, data, mode, kind in (
                ("manifest.json", json.dumps({"id": PACKAGE_ID, "version": version, "channel": CHANNEL,
                                              "main": MAIN}).encode(), 0o644, zipfile.ZIP_DEFLATED),
                (MAIN, pathlib.Path(launcher).read_bytes(), 0o755, zipfile.ZIP_DEFLATED),
                ("payload", payload, 0o644, zipfile.ZIP_STORED)):
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.external_attr = (stat.S_IFREG | mode) << 16
            info.create_system = 3
            info.compress_type = kind
            z.writestr(info, data)
    data = bytearray(pathlib.Path(output).read_bytes())
    data[data.index(payload) + 1000] ^= 1
    pathlib.Path(output).write_bytes(data)


def refused_releases(args, tmp, env, bus, watcher, bin_dir, exename):
    """The second installation (see the module's text), its configured program `exename`."""
    shutil.copy(args.idle, bin_dir / exename)
    folder = tmp / "feed-b"
    folder.mkdir()
    feed = Feed(folder, download_seconds=0)
    try:
        # Package and installation: no settings in the package.
        package_dir = tmp / "package-b"
        package_dir.mkdir()
        shutil.copy(args.launcher, package_dir / MAIN)
        pack(args, package_dir, "0.1.0", tmp / "b-0.1.0.zip", tmp / "b-scratch.json")
        root = tmp / "root-b"
        run([args.install, str(tmp / "b-0.1.0.zip"), "--root", str(root)], env=install_env())
        name = "launcher-0.2.0.zip"
        served = folder / name

        # The user's folder with the settings; the launchers' output into files.
        work = tmp / "work-b"
        work.mkdir()
        (work / "appsettings.json").write_text(json.dumps(
            {"url": feed.base + "/page", "exename": exename, "update_url": feed.base + "/feed/"}))
        out_path, err_path = tmp / "launcher-b.out", tmp / "launcher-b.err"

        def log():
            return [re.sub(r"^\S+ \[\d+\] ", "", l) for l in lines(root / "update.log")]

        def counts():
            """Applies, package downloads, launcher starts."""
            return (sum(1 for l in log() if l.startswith("apply ")), feed.hits.count("/feed/" + name),
                    lines(out_path).count("Application starting..."))

        def serve(package, version="0.2.0"):
            if package != served:
                shutil.copy(package, served)
            feed.feed = json.dumps({"Assets": [feed_entry(served, version)]}).encode()

        def restarted(code, what):
            """Waits for the updater program; the launcher it started, in the user's folder."""
            updater = wait_for(lambda: [p for p in desktop.children() if comm_of(p) == "quvex-update"], 60,
                               f"{what}: the updater program never ran")[0]
            _, status = os.waitpid(updater, 0)
            check(exit_code(status) == code,
                  f"{what}: quvex-update ended with {exit_code(status)}:\n" + "\n".join(log()))
            started = [l for l in log() if l.startswith("started ")]
            pid = int(re.search(r"\(process (\d+)\)", started[-1]).group(1))
            cwd = os.readlink(f"/proc/{pid}/cwd")
            check(cwd == str(work), f"{what}: restarted in {cwd}")
            item = watcher.wait_for_item(30)
            check(item is not None, f"{what}: no tray item after the restart")
            return pid, item

        def refusal_line(reason_start, what):
            refused = json.loads((root / "refused.json").read_text())["refused"]
            check(refused[-1]["sha256"] == json.loads(feed.feed)["Assets"][0]["SHA256"], f"{what}: recorded {refused}")
            check(refused[-1]["reason"].startswith(reason_start), f"{what}: recorded reason {refused[-1]}")
            check(not (root / "packages" / name).exists(), f"{what}: the refused package was left in the packages folder")
            return ("Failed to download updates: Generic error: version 0.2.0 could not be installed before and is "
                    "not tried again: " + refused[-1]["reason"])

        def runs_on(pid, refusal, what):
            """The version before, back: its check reports the refusal, its window is shown, it
            keeps running and nothing restarts or is fetched again."""
            wait_for(lambda: refusal in lines(err_path), 30,
                     f"{what}: the start-up check did not report the refusal:\n" + "\n".join(lines(err_path)))
            wait_for(lambda: desktop.windows(env, STATUS_TITLE, "--onlyvisible", pid=pid), 20,
                     f"{what}: window \"main\" not shown")
            before = counts()
            time.sleep(2)
            check(proc_exe(pid) == str(pathlib.Path(os.path.realpath(root / "current")) / MAIN),
                  f"{what}: the restarted launcher is not the installed version: {proc_exe(pid)}")
            check(counts() == before, f"{what}: restarted or fetched again: {before} -> {counts()}")
            check(lines(out_path)[-1] != "Download complete. Restarting to apply update...", f"{what}: applied again")

        def update_from_tray(pid, item):
            click(bus, item, "Update")
            check(wait_ended(pid, 60), "the launcher did not end after the download")

        # 1. An entry whose CRC is wrong, under the feed's right SHA-256: applied once.
        crc_broken_package(args.launcher, "0.2.0", served)
        serve(served)
        with open(out_path, "w") as o, open(err_path, "w") as e:
            first = subprocess.Popen([str(root / "current" / MAIN)], cwd=work, env=env, stdout=o, stderr=e,
                                     stdin=subprocess.DEVNULL)
        check(watcher.wait_for_item(30) is not None, "no tray item of the second installation")
        check(first.wait(60) == 0, "the launcher did not end after the download")
        pid, item = restarted(1, "bad CRC")
        check(counts()[:2] == (1, 1), f"bad CRC: applies and downloads {counts()}")
        refusal = refusal_line("Zip error: ", "bad CRC")
        runs_on(pid, refusal, "bad CRC")
        check(pathlib.Path(os.path.realpath(root / "current")).name.startswith("0.1.0-"), "bad CRC: not 0.1.0")

        # A later check from the tray reports the same refusal; nothing is fetched.
        seen = lines(err_path).count(refusal)
        before = counts()
        click(bus, item, "Update")
        wait_for(lambda: lines(err_path).count(refusal) > seen, 30, "the tray check did not report the refusal")
        check(counts() == before, f"the tray check fetched or applied: {before} -> {counts()}")

        # 2. A package whose manifest names another id, under a new checksum: tried, applied once.
        other_dir = tmp / "package-b-other"
        shutil.copytree(package_dir, other_dir)
        run([args.pack, "--input", str(other_dir), "--id", PACKAGE_ID + "Other", "--version", "0.2.0", "--channel",
             CHANNEL, "--main", MAIN, "--output", str(served)])
        serve(served)
        update_from_tray(pid, item)
        pid, item = restarted(1, "other id")
        check(counts()[:2] == (2, 2), f"other id: applies and downloads {counts()}")
        refusal = refusal_line(f"the package is for {PACKAGE_ID}Other, not {PACKAGE_ID}", "other id")
        runs_on(pid, refusal, "other id")

        # 3. The fixed release, another checksum again: installed, back in the user's folder.
        pack(args, package_dir, "0.2.0", served, tmp / "b-scratch.json")
        serve(served)
        update_from_tray(pid, item)
        pid, item = restarted(0, "fixed release")
        new_dir = pathlib.Path(os.path.realpath(root / "current"))
        check(new_dir.name.startswith("0.2.0-"), f"installed after the fixed release: {new_dir}")
        check(proc_exe(pid) == str(new_dir / MAIN), f"the fixed release runs {proc_exe(pid)}")
        wait_for(lambda: segments(lines(out_path))[-1].count("No updates found") == 1, 30,
                 "the new version's start-up check did not end")
        in_order(segments(lines(out_path))[-1],
                 ["Loaded appsettings.json from current directory.", "Tray icon built successfully.",
                  "No updates found"], "fixed release")
        check(len(json.loads((root / "refused.json").read_text())["refused"]) == 2, "refusals recorded")
        click(bus, item, "Quit")
        check(wait_ended(pid, 30), "the fixed release did not end on Quit")
        _, status = os.waitpid(pid, 0)
        check(exit_code(status) == 0, f"the fixed release ended with {exit_code(status)}")
        check(counts()[0] == 3, f"applies: {counts()}")
        check(not pids_named(exename), "Quit left the configured program running")
    finally:
        feed.stop()


def main():
    parser = argparse.ArgumentParser()
    for name in ("launcher", "pack", "install", "idle"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    artifacts = pathlib.Path(os.environ.get("ARTIFACTS", REPO / "test-artifacts")) / "launcher-e2e"
    shutil.rmtree(artifacts, ignore_errors=True)
    artifacts.mkdir(parents=True)

    desktop.become_subreaper()
    tag = uuid.uuid4().hex[:8]
    exename = f"qvx-e2e-{tag}"
    failure = None
    started = []  # processes of ours, stopped at the end whatever happened
    with tempfile.TemporaryDirectory(prefix="qvx-e2e-") as tmp:
        tmp = pathlib.Path(tmp)
        out_path, err_path = tmp / "launcher.out", tmp / "launcher.err"
        feed = bus = watcher = service = driver = xvfb = openbox = None
        try:
            # The configured program, under this run's name only.
            bin_dir = tmp / "bin"
            bin_dir.mkdir()
            shutil.copy(args.idle, bin_dir / exename)
            shutil.copy(args.idle, bin_dir / (exename + "-nt"))

            feed = Feed(tmp / "feed")
            (tmp / "feed").mkdir()
            settings = {"url": feed.base + "/page", "exename": exename, "update_url": feed.base + "/feed/"}

            # Two packages of the same launcher: 0.1.0 is installed, 0.2.0 is the update.
            # The settings ship in the package, beside the program.
            package_dir = tmp / "package"
            package_dir.mkdir()
            shutil.copy(args.launcher, package_dir / MAIN)
            (package_dir / "appsettings.json").write_text(json.dumps(settings))
            old_feed, new_feed = tmp / "feed-0.1.0.json", tmp / "feed" / f"releases.{CHANNEL}.json"
            pack(args, package_dir, "0.1.0", tmp / "feed" / "launcher-0.1.0.zip", old_feed)
            shutil.copy(old_feed, new_feed)
            pack(args, package_dir, "0.2.0", tmp / "feed" / "launcher-0.2.0.zip", new_feed)
            feed.feed = old_feed.read_bytes()

            root = tmp / "root"
            run([args.install, str(tmp / "feed" / "launcher-0.1.0.zip"), "--root", str(root)], env=install_env())
            first_dir = pathlib.Path(os.path.realpath(root / "current"))
            check(first_dir.name.startswith("0.1.0-"), f"installed {first_dir}")

            # The desktop.
            xvfb, display = desktop.start_xvfb()
            started.append(xvfb)
            no_proxy = {k: v for k, v in os.environ.items()
                        if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
            openbox = desktop.start_openbox(desktop.session_env(display, tmp / "wm", base=no_proxy))
            started.append(openbox)
            bus = tray.SessionBus(tmp / "bus")
            watcher = tray.Watcher(bus)
            env = desktop.session_env(display, tmp / "home", desktop.XDG_DIRS + ("TMPDIR",), base=no_proxy,
                                      DBUS_SESSION_BUS_ADDRESS=bus.address, GSETTINGS_BACKEND="memory",
                                      HOME=str(tmp / "home"), PATH=f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}")
            env.pop("QUVEX_UPDATE_DEBUG", None)

            # An older copy of the configured program, for the launcher to stop.
            old_copy = subprocess.Popen([str(bin_dir / exename)], env=env, stdin=subprocess.DEVNULL)
            started.append(old_copy)

            # WebKitWebDriver starts the installed launcher through this script: in the
            # installed version's folder, its output into files, its exit code kept.
            wrapper = tmp / "start-launcher.sh"
            wrapper.write_text("#!/bin/sh\n"
                               f"cd '{root}/current' || exit 99\n"
                               f"'{root}/current/{MAIN}' \"$@\" </dev/null >>'{out_path}' 2>>'{err_path}'\n"
                               f"echo $? >'{tmp}/launcher.rc'\n")
            wrapper.chmod(0o755)

            from selenium import webdriver
            from selenium.webdriver.webkitgtk.options import Options
            from selenium.webdriver.webkitgtk.service import Service
            options = Options()
            options.binary_location = str(wrapper)
            options.set_capability("browserName", PRODUCT)
            service = Service(executable_path="/usr/bin/WebKitWebDriver", port=desktop.free_port(),
                              log_path=str(tmp / "driver.log"), env=env)
            service.start()
            driver = webdriver.Remote(command_executor=service.service_url, options=options)
            # The session drives window "main": the status page, hidden for now.
            check(driver.title == STATUS_TITLE, f"the session drives {driver.title!r}")
            first_text = driver.execute_script(OBSERVE)

            item = watcher.wait_for_item(30)
            check(item is not None, "no tray item registered")
            # The first launcher's tray folder, in the launcher's own TMPDIR.
            tmp_dir = pathlib.Path(env["TMPDIR"])
            first_icons = pathlib.Path(tray.item_properties(bus, item)["IconThemePath"])
            check(first_icons.parent == tmp_dir and first_icons.is_dir(), f"the tray folder is {first_icons}")
            check(old_copy.wait(20) == -signal.SIGKILL, "the running copy of the configured program was not stopped")
            wait_for(lambda: "No updates found" in lines(out_path), 30, "the start-up check did not end")
            first_pid = [p for p in pids_named(MAIN) if proc_exe(p) == str(first_dir / MAIN)]
            check(len(first_pid) == 1, f"launcher processes: {first_pid}")
            first_pid = first_pid[0]
            copies = pids_named(exename)
            check(len(copies) == 1 and copies[0] != old_copy.pid, f"configured program copies: {copies}")
            second_copy = copies[0]
            check(not visible_windows(env, STATUS_TITLE), "window \"main\" is shown without a newer release")

            # Launch: window "browser" on the loopback page.
            click(bus, item, "Launch")
            wait_for(lambda: visible_windows(env, "Quvex"), 20, "no window \"browser\"")
            wait_for(lambda: "/page" in feed.hits, 20, "the page was never asked for")

            # Update, with the newer release in the feed now.
            feed.feed = new_feed.read_bytes()
            feed.feed_delay = FEED_DELAY
            driver.execute_script("window.__seen = [];")
            click(bus, item, "Update")
            wait_for(lambda: visible_windows(env, STATUS_TITLE), 10, "window \"main\" was not shown")
            shots = 0
            for want in ("Checking for updates...", "Downloading update... 3"):
                if wait_for(lambda: any(t.startswith(want) for t, _ in driver.execute_script("return window.__seen")),
                            20, f"the page never showed {want!r}"):
                    shots += 1
                    try:
                        driver.save_screenshot(str(artifacts / f"{shots:02d}-{want.split()[0].lower()}.png"))
                    except Exception:  # noqa: BLE001 - a picture is a bonus
                        pass
            seen = []
            def record():
                # The page goes with the process; what it showed until then is enough.
                try:
                    seen[:] = driver.execute_script("return window.__seen")
                except Exception:  # noqa: BLE001
                    return True
                return any(t == "Installing update..." for t, _ in seen)
            wait_for(record, 60, "the launcher neither ended nor showed installing")
            (artifacts / "page-states.json").write_text(json.dumps(seen, indent=1))
            texts = [t for t, _ in seen]
            check(texts[0] == "Checking for updates...", f"first shown: {texts[:3]}")
            check("Update found! Downloading..." in texts, f"no release found shown: {texts}")
            percents = [int(m.group(1)) for t in texts if (m := re.fullmatch(r"Downloading update\.\.\. (\d+)%", t))]
            # Percentages still queued when the download returns may come after
            # "installing", or never, once the process has ended: on a busy machine the
            # page falls behind by many.
            check(len(set(percents)) >= 5 and percents == sorted(percents),
                  f"download percentages shown: {percents}")
            widths = [w for t, w in seen if t.startswith("Downloading update...")]
            check(widths[-1] == f"{percents[-1]}%", f"bar at {widths[-1:]} beside {percents[-1]}%")
            first_download = next(i for i, t in enumerate(texts) if t.startswith("Downloading update..."))
            order = [texts.index("Checking for updates..."), texts.index("Update found! Downloading..."),
                     first_download]
            # The launcher ends right after "installing": the page shows it only when the
            # event got there first. The launcher's own line below always tells it.
            page_installing = "Installing update..." in texts
            if page_installing:
                order.append(texts.index("Installing update..."))
            check(order == sorted(order), f"statuses out of order: {texts}")

            # The launcher hands over to the updater program and ends.
            check(wait_ended(first_pid, 30), "the launcher did not end after the download")
            try:
                driver.quit()
            except Exception:  # noqa: BLE001 - its browser has gone
                pass
            driver = None
            service.stop()
            service = None
            wait_for(lambda: (tmp / "launcher.rc").exists(), 10, "no exit code of the first launcher")
            check((tmp / "launcher.rc").read_text().strip() == "0",
                  f"first launcher ended with {(tmp / 'launcher.rc').read_text().strip()}")

            # The updater program: now our child (we are the subreaper), ends with 0.
            updater = wait_for(lambda: [p for p in desktop.children() if comm_of(p) == "quvex-update"], 30,
                               "the updater program never ran")[0]
            _, status = os.waitpid(updater, 0)
            # Each line: time, [process id], what was done.
            log = [re.sub(r"^\S+ \[\d+\] ", "", l) for l in lines(root / "update.log")]
            check(exit_code(status) == 0, f"quvex-update ended with {exit_code(status)}:\n" + "\n".join(log))
            new_dir = pathlib.Path(os.path.realpath(root / "current"))
            check(new_dir.name.startswith("0.2.0-"), f"installed after the update: {new_dir}")
            check(not first_dir.exists(), "the old version folder was left")
            check(json.loads((new_dir / "manifest.json").read_text())["version"] == "0.2.0", "manifest")
            # The new version's hook succeeds before it is installed; the old version goes
            # once the new one has started.
            in_order(log, [f"apply {root}/packages/launcher-0.2.0.zip, waiting for process {first_pid}",
                           re.compile(r"unpacked version 0\.2\.0 in .*"),
                           "updated hook ended with status 0",
                           re.compile(r"installed version 0\.2\.0 in .*"),
                           re.compile(rf"started {re.escape(str(root))}/versions/0\.2\.0-[^/]+/{MAIN} \(process \d+\)"),
                           f"removed {first_dir}"],
                     "update.log")
            restart = [l for l in log if l.startswith("started ")][-1]
            new_pid = int(re.search(r"\(process (\d+)\)", restart).group(1))
            check(proc_exe(new_pid) == str(new_dir / MAIN), f"the restarted program is {proc_exe(new_pid)}")
            check(os.readlink(f"/proc/{new_pid}/cwd") == str(new_dir), "the restarted launcher's folder")

            # The new version: its own tray item, a fresh configured program without the
            # restarted marker.
            item = watcher.wait_for_item(30)
            check(item is not None, "the new version registered no tray item")
            # The apply ended the first launcher at once; the new version removed what its
            # tray left behind.
            new_icons = pathlib.Path(tray.item_properties(bus, item)["IconThemePath"])
            check(not first_icons.exists(), f"the first launcher's tray folder {first_icons} was left behind")
            check(sorted(tmp_dir.glob("shell-tray-*")) == [new_icons], f"tray folders: {sorted(tmp_dir.iterdir())}")
            wait_for(lambda: len(segments(lines(out_path))) >= 3 and "No updates found" in segments(lines(out_path))[-1],
                     30, "the new version's start-up check did not end")
            copies = wait_for(lambda: pids_named(exename), 10, "no configured program after the restart")
            check(len(copies) == 1 and copies[0] != second_copy, f"configured program copies: {copies}")
            check(wait_ended(second_copy, 0), "the copy started before the update still runs")
            program_env = environ_of(copies[0])
            for marker in (b"QUVEX_UPDATE_RESTARTED", b"QUVEX_UPDATE_FIRSTRUN"):
                check(marker not in program_env, f"{marker.decode()} reached the configured program")
            check(environ_of(new_pid).get(b"QUVEX_UPDATE_RESTARTED") == b"1", "the updater set no restarted marker")

            # Quit in the new version: the program is stopped, the launcher ends with 0.
            click(bus, item, "Quit")
            check(wait_ended(new_pid, 30), "the new version did not end on Quit")
            _, status = os.waitpid(new_pid, 0)
            check(exit_code(status) == 0, f"the new version ended with {exit_code(status)}")
            check(wait_ended(copies[0], 10), "Quit left the configured program running")
            check(not list(tmp_dir.glob("shell-tray-*")), f"tray folders after Quit: {sorted(tmp_dir.iterdir())}")

            # Every launcher's lines in order: the first, the updated hook, the new version.
            out = lines(out_path)
            parts = segments(out)
            check(len(parts) == 3, f"{len(parts)} launcher starts in the output:\n" + "\n".join(out))
            first, hook, second = parts
            common = ["Application starting...", "Update framework start-up handling completed.",
                      "Starting the application shell...", "QuvexLauncher lib starting...",
                      "Attempting to load appsettings.json...", "Loaded appsettings.json from current directory.",
                      re.compile(r"Settings loaded successfully: AppSettings \{ .* \}"),
                      f"Scanning processes to kill: {exename}"]
            in_order(first, common + [f"Found process {exename}. Killing...", f"Starting process: {exename}",
                                      f"Successfully started {exename}", "Tray icon built successfully.",
                                      "Performing startup update check...",
                                      f"Checking for updates from: {settings['update_url']}", "No updates found",
                                      "Tray menu event received: launch",
                                      f"Launch requested. Opening URL: {settings['url']}",
                                      "Tray menu event received: update", "Update requested.",
                                      f"Checking for updates from: {settings['update_url']}",
                                      "Update available: 0.2.0",
                                      "Download complete. Restarting to apply update..."], "first launcher")
            check(first[-1] == "Download complete. Restarting to apply update...", f"after the apply: {first[-3:]}")
            check(len(hook) == 2, f"the updated hook ran on: {hook}")
            in_order(second, common + [f"Found process {exename}. Killing...", f"Starting process: {exename}",
                                       f"Successfully started {exename}", "Tray icon built successfully.",
                                       "No updates found", "Tray menu event received: quit",
                                       "Quit requested. Killing process and exiting.",
                                       f"Scanning processes to kill: {exename}", f"Found process {exename}. Killing..."],
                     "new version")
            errors = [l for l in lines(err_path) if "Failed" in l or "rror" in l]
            check(not errors, "errors on standard error:\n" + "\n".join(errors))

            # No tray: the start-up check, then the end with 0.
            no_tray_dir = tmp / "no-tray"
            no_tray_dir.mkdir()
            (no_tray_dir / "appsettings.json").write_text(
                json.dumps(dict(settings, exename=exename + "-nt", create_system_tray=False)))
            # Into files: the configured program it starts keeps the streams open.
            with open(tmp / "no-tray.out", "w") as o, open(tmp / "no-tray.err", "w") as e:
                no_tray = subprocess.Popen([str(root / "current" / MAIN)], cwd=no_tray_dir, env=env, stdout=o,
                                           stderr=e, stdin=subprocess.DEVNULL)
            started.append(no_tray)
            code = no_tray.wait(60)
            no_tray_out = lines(tmp / "no-tray.out")
            check(code == 0, f"no-tray run ended with {code}:\n" + "\n".join(no_tray_out + lines(tmp / "no-tray.err")))
            in_order(no_tray_out,
                     ["System tray creation skipped based on configuration.", "Performing startup update check...",
                      "No updates found", "No tray mode. Update check finished (no update applied). Exiting."],
                     "no-tray run")
            left = pids_named(exename + "-nt")
            check(len(left) == 1, f"no-tray run started {left}")
            os.kill(left[0], signal.SIGKILL)  # our test program, under this run's name

            refused_releases(args, tmp, env, bus, watcher, bin_dir, exename + "-b")
            print(f"ok: the page showed {len(percents)} download percentages up to {percents[-1]}%"
                  f"{' and installing' if page_installing else ''}; screenshots in {artifacts}")
        except Exception as e:  # noqa: BLE001 - every failure ends up in the verdict
            failure = e
            if not isinstance(e, Failed):
                traceback.print_exc()
            for path in (out_path, err_path, tmp / "root" / "update.log", tmp / "launcher-b.out",
                         tmp / "launcher-b.err", tmp / "root-b" / "update.log"):
                if path.exists():
                    shutil.copy(path, artifacts / (path.parent.name + "-" + path.name))
        finally:
            if driver:
                try:
                    driver.quit()
                except Exception:  # noqa: BLE001
                    pass
            if service:
                service.stop()
            # Whatever of this run's launchers and programs is left.
            for name in (MAIN, exename, exename + "-nt", exename + "-b"):
                for pid in pids_named(name):
                    if str(tmp) in (proc_exe(pid) or ""):
                        os.kill(pid, signal.SIGKILL)
            if watcher:
                watcher.stop()
            if bus:
                bus.stop()
            if feed:
                feed.stop()
            for proc in reversed(started):
                if proc.poll() is None:
                    desktop.stop(proc)
            desktop.reap(timeout=20)
            left = [p for p in os.listdir("/proc") if p.isdigit() and str(tmp) in (proc_exe(p) or "")]
            if left and not failure:
                failure = Failed(f"processes left behind: {left}")
    if failure:
        print("FAIL", failure)
        sys.exit(1)


if __name__ == "__main__":
    main()
