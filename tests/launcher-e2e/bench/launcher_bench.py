#!/usr/bin/python3
"""Launcher benchmarks, each printed beside its anchor on the same machine and run:

1. start-up: from starting the launcher to its tray item registered with the
   StatusNotifierWatcher, beside a bare WebKitGTK window loading the launcher's status
   page (from a file:// copy) to load-finished;
2. a full update of a 64 MiB package from loopback: from choosing "Update" (check,
   download, apply, restart) to the new version's launcher printing its first line,
   beside `curl -o` of the same package from the same server plus `unzip` of it.

    launcher_bench.py --launcher P --pack P --install P --idle P --bare P [--rounds N] [--mib M]

Everything runs under a private Xvfb, session bus and fake watcher, in a temporary
folder; the feed is served on 127.0.0.1 only. Figures are medians of the rounds.
"""
import argparse
import json
import os
import pathlib
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parents[2]
sys.path.insert(0, str(REPO / "tests" / "support"))
sys.path.insert(0, str(HERE.parent))
import desktop  # noqa: E402
import tray  # noqa: E402
from launcher_e2e_test import CHANNEL, MAIN, Feed, click, install_env, pack, pids_named, proc_exe, run, wait_ended  # noqa: E402


def ms(seconds):
    return f"{seconds * 1000:8.0f} ms"


def first_seen(path, markers, timeout):
    """When each marker line first shows in the file, polled every 5 ms."""
    seen = {}
    deadline = time.monotonic() + timeout
    while len(seen) < len(markers) and time.monotonic() < deadline:
        text = path.read_text(errors="replace").splitlines() if path.exists() else []
        for name, (line, count) in markers.items():
            if name not in seen and text.count(line) >= count:
                seen[name] = time.monotonic()
        time.sleep(0.005)
    return seen


def main():
    parser = argparse.ArgumentParser()
    for name in ("launcher", "pack", "install", "idle", "bare"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--mib", type=int, default=64)
    args = parser.parse_args()

    desktop.become_subreaper()
    tag = uuid.uuid4().hex[:8]
    exename = f"qvx-bench-{tag}"
    with tempfile.TemporaryDirectory(prefix="qvx-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        xvfb, display = desktop.start_xvfb()
        openbox = desktop.start_openbox(desktop.session_env(display, tmp / "wm"))
        bus = tray.SessionBus(tmp / "bus")
        watcher = tray.Watcher(bus)
        feed = Feed(tmp / "feed", download_seconds=0)
        (tmp / "feed").mkdir()
        bin_dir = tmp / "bin"
        bin_dir.mkdir()
        shutil.copy(args.idle, bin_dir / exename)
        no_proxy = {k: v for k, v in os.environ.items()
                    if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
        env = desktop.session_env(display, tmp / "home", desktop.XDG_DIRS + ("TMPDIR",), base=no_proxy,
                                  DBUS_SESSION_BUS_ADDRESS=bus.address, GSETTINGS_BACKEND="memory",
                                  HOME=str(tmp / "home"), PATH=f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}")
        settings = {"url": feed.base + "/page", "exename": exename, "update_url": feed.base + "/feed/"}
        try:
            # 1. Start-up. The status page's files, for the bare window.
            page = tmp / "page"
            shutil.copytree(REPO / "launcher" / "src", page)
            work = tmp / "work"
            work.mkdir()
            (work / "appsettings.json").write_text(json.dumps(settings))
            launcher_times, bare_times = [], []
            for _ in range(args.rounds):
                t0 = time.monotonic()
                bare = subprocess.Popen([args.bare, (page / "index.html").as_uri()], env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
                line = bare.stdout.readline()
                bare_times.append(time.monotonic() - t0)
                bare.wait(30)
                if line.strip() != "loaded":
                    raise RuntimeError("the bare window did not load its page")
                t0 = time.monotonic()
                proc = subprocess.Popen([args.launcher], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                item = watcher.wait_for_item(60)
                launcher_times.append(time.monotonic() - t0)
                if item is None:
                    raise RuntimeError("the launcher registered no tray item")
                click(bus, item, "Quit")
                proc.wait(30)
            print(f"launcher start to tray item registered:   {ms(statistics.median(launcher_times))}"
                  f"   (median of {args.rounds})")
            print(f"  anchor: bare WebKitGTK window, same page: {ms(statistics.median(bare_times))}")

            # 2. A full update of a package padded with incompressible bytes.
            package = tmp / "package"
            package.mkdir()
            shutil.copy(args.launcher, package / MAIN)
            (package / "appsettings.json").write_text(json.dumps(settings))
            with open(package / "padding.bin", "wb") as f:
                for _ in range(args.mib):
                    f.write(os.urandom(1 << 20))
            old_feed, new_feed = tmp / "feed-old.json", tmp / "feed" / f"releases.{CHANNEL}.json"
            pack(args, package, "0.1.0", tmp / "feed" / "launcher-0.1.0.zip", old_feed)
            size = (tmp / "feed" / "launcher-0.1.0.zip").stat().st_size
            update_times, phases, anchor_times = [], [], []
            for r in range(args.rounds):
                version = f"0.2.{r}"
                shutil.copy(old_feed, new_feed)
                pack(args, package, version, tmp / "feed" / f"launcher-{version}.zip", new_feed)
                feed.feed = old_feed.read_bytes()
                root = tmp / f"root-{r}"
                run([args.install, str(tmp / "feed" / "launcher-0.1.0.zip"), "--root", str(root)], env=install_env())
                out = tmp / f"update-{r}.out"
                with open(out, "w") as o:
                    proc = subprocess.Popen([str(root / "current" / MAIN)], cwd=root / "current", env=env,
                                            stdin=subprocess.DEVNULL, stdout=o, stderr=subprocess.DEVNULL)
                item = watcher.wait_for_item(60)
                if item is None or not first_seen(out, {"done": ("No updates found", 1)}, 60):
                    raise RuntimeError("the installed launcher did not come up")
                feed.feed = new_feed.read_bytes()
                t0 = time.monotonic()
                click(bus, item, "Update")
                # The updated hook and the restarted version both open with the first line.
                seen = first_seen(out, {"available": (f"Update available: {version}", 1),
                                        "downloaded": ("Download complete. Restarting to apply update...", 1),
                                        "restarted": ("Application starting...", 3)}, 120)
                if "restarted" not in seen:
                    raise RuntimeError("no restart after the update:\n" + out.read_text())
                update_times.append(seen["restarted"] - t0)
                phases.append((seen["available"] - t0, seen["downloaded"] - seen["available"],
                               seen["restarted"] - seen["downloaded"]))
                proc.wait(30)
                # The new version: its tray item, then Quit.
                item = watcher.wait_for_item(60)
                if item is None:
                    raise RuntimeError("the new version registered no tray item")
                new = [p for p in pids_named(MAIN) if str(root) in (proc_exe(p) or "")]
                click(bus, item, "Quit")
                for p in new:
                    wait_ended(p, 30)
                desktop.reap(keep=(xvfb.pid, openbox.pid, bus.proc.pid, watcher.proc.pid), timeout=10)

                t0 = time.monotonic()
                fetched = tmp / "fetched.zip"
                subprocess.run(["curl", "-s", "--noproxy", "*", "-o", str(fetched),
                                f"{feed.base}/feed/launcher-{version}.zip"], check=True, timeout=120)
                unpacked = tmp / "unpacked"
                subprocess.run(["unzip", "-q", "-o", str(fetched), "-d", str(unpacked)], check=True, timeout=120)
                os.sync()
                anchor_times.append(time.monotonic() - t0)
                shutil.rmtree(unpacked)
                fetched.unlink()
                shutil.rmtree(root)
            check_ms, download_ms, apply_ms = (statistics.median(p[i] for p in phases) for i in range(3))
            print(f"full update, {args.mib} MiB incompressible ({size / (1 << 20):.0f} MiB package), Update to restarted: "
                  f"{ms(statistics.median(update_times))}   (median of {args.rounds})")
            print(f"  check {ms(check_ms).strip()}, download {ms(download_ms).strip()}, "
                  f"apply and restart {ms(apply_ms).strip()}")
            print(f"  anchor: curl -o of the same package + unzip: {ms(statistics.median(anchor_times))}")
        finally:
            for pid in pids_named(MAIN) + pids_named(exename):
                if str(tmp) in (proc_exe(pid) or ""):
                    os.kill(pid, signal.SIGKILL)  # this run's own programs
            watcher.stop()
            bus.stop()
            feed.stop()
            desktop.stop(openbox)
            desktop.stop(xvfb)
            desktop.reap(timeout=20)


if __name__ == "__main__":
    main()
