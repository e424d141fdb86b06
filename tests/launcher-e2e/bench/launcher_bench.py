#!/usr/bin/python3
"""Launcher benchmarks, each printed beside its anchors on the same machine and run:

1. start-up: from starting the launcher to its tray item registered with the
   StatusNotifierWatcher, beside a bare WebKitGTK window loading the launcher's status
   page (from a file:// copy) to load-finished;
2. a full update of a 64 MiB package from loopback: from choosing "Update" (check,
   download, apply, restart) to the new version's launcher printing its first line,
   beside the bare tools, `curl -o` of the same package from the same server and
   `unzip -q` of it, and beside the tool chain doing the update's work, the same with
   `sha256sum` and `sync`; its download and its apply and restart beside their parts.

    launcher_bench.py --launcher P --pack P --install P --idle P --bare P [--rounds N] [--mib M]

Everything runs under a private Xvfb, session bus and fake watcher, in a temporary
folder; the feed is served on 127.0.0.1 only. Each figure is printed as the median and
the best of the rounds, which interleave the launcher and its anchors (alternating
which goes first), with the figure's ratio to each anchor.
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


def figure(name, values, note=""):
    print(f"{name:<58} {ms(statistics.median(values))} {ms(min(values))}   {note}".rstrip())


def anchor(name, values, of, note=""):
    """An anchor's row: its median and best, and the figure's as multiples of them."""
    ratios = (f"figure/anchor {statistics.median(of) / statistics.median(values):.2f}x median, "
              f"{min(of) / min(values):.2f}x best")
    print(f"  {name:<56} {ms(statistics.median(values))} {ms(min(values))}   {ratios}"
          + (f"; {note}" if note else ""))


def timed(command):
    t0 = time.monotonic()
    subprocess.run(command, check=True, timeout=120, stdout=subprocess.DEVNULL)
    return time.monotonic() - t0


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

            def start_bare():
                t0 = time.monotonic()
                bare = subprocess.Popen([args.bare, (page / "index.html").as_uri()], env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
                line = bare.stdout.readline()
                bare_times.append(time.monotonic() - t0)
                bare.wait(30)
                if line.strip() != "loaded":
                    raise RuntimeError("the bare window did not load its page")

            def start_launcher():
                t0 = time.monotonic()
                proc = subprocess.Popen([args.launcher], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                item = watcher.wait_for_item(60)
                launcher_times.append(time.monotonic() - t0)
                if item is None:
                    raise RuntimeError("the launcher registered no tray item")
                click(bus, item, "Quit")
                proc.wait(30)

            for r in range(args.rounds):
                for step in ((start_launcher, start_bare) if r % 2 == 0 else (start_bare, start_launcher)):
                    step()
            print(f"{'':<58} {'median':>11} {'best':>11}   ({args.rounds} interleaved rounds)")
            figure("launcher start to tray item registered", launcher_times)
            anchor("bare WebKitGTK window, same page, to load-finished", bare_times, launcher_times)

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
            update_times, phases = [], []
            curl_times, sha_times, unzip_times, sync_times = [], [], [], []

            def update(r):
                version = f"0.2.{r}"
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
                os.sync()  # nothing of the steps before left to write back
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
                shutil.rmtree(root)

            def tools(r):
                fetched, unpacked = tmp / "fetched.zip", tmp / "unpacked"
                os.sync()
                curl_times.append(timed(["curl", "-s", "--noproxy", "*", "-o", str(fetched),
                                         f"{feed.base}/feed/launcher-0.2.{r}.zip"]))
                sha_times.append(timed(["sha256sum", str(fetched)]))
                unzip_times.append(timed(["unzip", "-q", "-o", str(fetched), "-d", str(unpacked)]))
                sync_times.append(timed(["sync"]))
                shutil.rmtree(unpacked)
                fetched.unlink()

            for r in range(args.rounds):
                version = f"0.2.{r}"
                shutil.copy(old_feed, new_feed)
                pack(args, package, version, tmp / "feed" / f"launcher-{version}.zip", new_feed)
                feed.feed = old_feed.read_bytes()
                for step in ((update, tools) if r % 2 == 0 else (tools, update)):
                    step(r)

            def add(*series):
                return [sum(values) for values in zip(*series)]

            check_times, download_times, apply_times = ([p[i] for p in phases] for i in range(3))
            print(f"full update, {args.mib} MiB incompressible ({size / (1 << 20):.0f} MiB package)")
            figure("Update to the restarted version's first line", update_times)
            anchor("curl -o + unzip -q (the bare tools)", add(curl_times, unzip_times), update_times)
            anchor("curl -o + sha256sum + unzip -q + sync (the chain)",
                   add(curl_times, sha_times, unzip_times, sync_times), update_times, "target: at most 1.1x")
            figure("  of which the check", check_times)
            figure("  of which the download", download_times)
            anchor("curl -o", curl_times, download_times)
            anchor("curl -o + sha256sum", add(curl_times, sha_times), download_times)
            figure("  of which the apply and restart", apply_times)
            anchor("unzip -q", unzip_times, apply_times)
            anchor("unzip -q + sync", add(unzip_times, sync_times), apply_times)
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
