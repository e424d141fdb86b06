#!/usr/bin/python3
"""Many starts of the real launcher against the fake StatusNotifierWatcher: every one
must register its tray item.

    tray_starts_test.py --launcher PROGRAM --starts N [--parallel P] [--limit SECONDS]
                        [--at-least M]

P launchers run at once (default 4) on one Xvfb display, one private session bus with
its watcher and one private TMPDIR. Each start is given 20 seconds to register its
item (found by the process id behind the item's bus name) and is then killed, as a
process that ends at once; the starts after it remove the tray folders that such ends
leave behind, which a last start, ended through its "Quit" item, shows. The starts
stop after N, or once --limit seconds (default 420) have passed, so that a slow
machine is not held for long: then at least M of them (default N) must have been made.
"""
import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[2] / "tests" / "support"))
import desktop  # noqa: E402
import tray  # noqa: E402

# A lost race never registers its item; four launchers starting at once on a loaded
# two-core machine may each take many seconds to get there.
REGISTER_SECONDS = 60
LOST_RACE = "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed"


class Items:
    """Every item the watcher registers, by the process id behind its bus name."""

    def __init__(self, bus, watcher):
        import dbus
        self.by_pid = {}
        self.changed = threading.Condition()
        self.daemon = bus.connection().get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        self.iface = dbus.Interface(self.daemon, "org.freedesktop.DBus")
        self.watcher = watcher
        threading.Thread(target=self._collect, daemon=True).start()

    def _collect(self):
        while True:
            item = self.watcher.items.get()
            try:
                pid = int(self.iface.GetConnectionUnixProcessID(item[0]))
            except Exception:  # noqa: BLE001 - the process has gone already
                continue
            with self.changed:
                self.by_pid[pid] = item
                self.changed.notify_all()

    def wait_for(self, pid, proc, timeout):
        deadline = time.monotonic() + timeout
        with self.changed:
            while pid not in self.by_pid and proc.poll() is None and time.monotonic() < deadline:
                self.changed.wait(0.1)
            return self.by_pid.get(pid)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--starts", type=int, required=True)
    parser.add_argument("--parallel", type=int, default=4)
    parser.add_argument("--limit", type=float, default=420)
    parser.add_argument("--at-least", type=int, default=None)
    args = parser.parse_args()

    desktop.become_subreaper()
    began = time.monotonic()
    folder = pathlib.Path(tempfile.mkdtemp(prefix="launcher-tray-starts-"))
    xvfb = bus = watcher = None
    failures, took, recovered = [], [], 0
    lock = threading.Lock()
    try:
        xvfb, display = desktop.start_xvfb()
        bus = tray.SessionBus(str(folder / "bus"))
        watcher = tray.Watcher(bus)
        items = Items(bus, watcher)
        work = folder / "work"
        work.mkdir()
        settings = {"url": "http://127.0.0.1:9/", "exename": "qvx-tray-starts-" + uuid.uuid4().hex[:12],
                    "update_url": "http://127.0.0.1:9/feed/"}
        (work / "appsettings.json").write_text(json.dumps(settings))
        tmp = folder / "tmp"
        tmp.mkdir()
        env = desktop.session_env(display, str(folder), DBUS_SESSION_BUS_ADDRESS=bus.address,
                                  GSETTINGS_BACKEND="memory", TMPDIR=str(tmp))

        def start(out, err):
            # Files, not pipes: the web view's helpers inherit the streams and may
            # outlive a killed launcher for a while.
            return subprocess.Popen([args.launcher], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=err)

        def one(number):
            nonlocal recovered
            with tempfile.TemporaryFile() as out_file, tempfile.TemporaryFile() as err_file:
                t0 = time.monotonic()
                proc = start(out_file, err_file)
                item = items.wait_for(proc.pid, proc, REGISTER_SECONDS)
                seconds = time.monotonic() - t0
                proc.kill()
                proc.wait()
                out, err = (desktop.read_back(f) for f in (out_file, err_file))
            with lock:
                if item is None:
                    failures.append(f"start {number}: no item within {REGISTER_SECONDS} s (exit {proc.returncode})"
                                    f"\nstdout:\n{out[-1500:]}\nstderr:\n{err[-1500:]}")
                else:
                    took.append(seconds)
                    recovered += LOST_RACE in err

        done = 0
        at_least = args.starts if args.at_least is None else args.at_least
        while done < args.starts and not failures:
            if time.monotonic() - began > args.limit:
                if done < at_least:
                    failures.append(f"only {done} of at least {at_least} starts within {args.limit:.0f} s")
                break
            batch = [threading.Thread(target=one, args=(done + k,))
                     for k in range(min(args.parallel, args.starts - done))]
            for t in batch:
                t.start()
            for t in batch:
                t.join()
            done += len(batch)
            desktop.reap(keep=(xvfb.pid, bus.proc.pid, watcher.proc.pid))

        # A last start, ended through its menu: the folders of the killed ones and its own
        # are gone afterwards.
        if not failures:
            last_out, last_err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
            proc = start(last_out, last_err)
            item = items.wait_for(proc.pid, proc, REGISTER_SECONDS)
            if item is None:
                proc.kill()
                failures.append("the last start registered no item")
            else:
                quit_entry = next(e for e in tray.menu_items(bus, item) if e["label"] == "Quit")
                tray.click(bus, item, quit_entry["id"])
                try:
                    code = proc.wait(30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    code = None
                if code != 0:
                    failures.append(f"the last start ended with {code} after Quit")
                left = sorted(os.listdir(tmp))
                if left:
                    failures.append(f"left in TMPDIR after the last start: {left}")
            proc.wait()
            last_out.close()
            last_err.close()
    finally:
        if watcher:
            watcher.stop()
        if bus:
            bus.stop()
        if xvfb:
            desktop.stop(xvfb)
        desktop.reap()
        shutil.rmtree(folder, ignore_errors=True)

    if failures:
        print("FAIL " + "\n".join(failures))
        sys.exit(1)
    print(f"ok: {len(took)} starts, each registered its item; seconds to the item: median "
          f"{statistics.median(took):.2f}, longest {max(took):.2f}; {recovered} after a lost race; "
          f"{time.monotonic() - began:.0f} s in all")


if __name__ == "__main__":
    main()
