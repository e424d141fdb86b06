"""A private desktop for the test scripts: Xvfb, openbox, XDG folders of their own and
the clean-up of every process they leave behind.

Imported by the scripts through sys.path from their own location, so that they run
the same from ctest and by hand.
"""
import ctypes
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[2]
# The fake BlueZ lives with the shell's tests; the scripts that need it import it by name.
sys.path.insert(0, str(REPO / "shell" / "tests" / "fake_bluez"))

XDG_DIRS = ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR")
# Kept out of a program's environment where the test's loopback servers must be asked directly.
PROXY_VARS = ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
              "NO_PROXY")

libc = ctypes.CDLL(None, use_errno=True)


def become_subreaper():
    """WebKit's helper processes (and a WebDriver's browser) outlive the program for a
    moment; as a subreaper the script inherits and reaps them (process 1 here does not)."""
    libc.prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER


def die_with_us():
    """For preexec_fn: the child ends when this script does, even when it is killed."""
    libc.prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG


def parents():
    """{pid: parent pid} of every process."""
    out = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        out[int(pid)] = int(stat[stat.rindex(")") + 2:].split()[1])
    return out


def children():
    mine = os.getpid()
    return [pid for pid, parent in parents().items() if parent == mine]


def descendants(root):
    """Every process below `root`."""
    tree = parents()
    found, todo = [], [root]
    while todo:
        parent = todo.pop()
        kids = [p for p, pp in tree.items() if pp == parent]
        found += kids
        todo += kids
    return found


def reap(keep=(), timeout=15):
    """Waits for every child but `keep` to end; kills what is left after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            while os.waitpid(-1, os.WNOHANG)[0] > 0:
                pass
        except ChildProcessError:
            pass
        left = [p for p in children() if p not in keep]
        if not left:
            return
        if time.monotonic() > deadline:
            for p in left:
                try:
                    os.kill(p, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + 5
        time.sleep(0.05)


def stop(proc, timeout=10):
    """Ends one process politely, and for good if it will not go."""
    proc.terminate()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def read_back(file, last=None):
    """What a program wrote into `file` (a file object it was given as a stream), as text;
    with `last`, only that many characters from its end."""
    file.seek(0)
    text = file.read().decode(errors="replace")
    return text if last is None else text[-last:]


def end_session(*procs, folder=None):
    """Stops each of `procs` that was started (None for one that was not), reaps what is
    left and removes `folder`."""
    for p in procs:
        if p is not None:
            stop(p)
    reap()
    if folder is not None:
        shutil.rmtree(folder, ignore_errors=True)


def standard_streams(pid):
    """What descriptors 0, 1 and 2 of a process are open on."""
    out = []
    for fd in range(3):
        try:
            out.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except FileNotFoundError:
            out.append("closed")
    return out


def wait_until(condition, timeout, step=0.05):
    """The first true value of `condition()` within `timeout`, else its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


def free_port():
    """A loopback port that nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_xvfb(screen="1280x1024x24", preexec_fn=None, number=None):
    """Xvfb on display `number`, or one of its own choosing; returns the process and ":N".
    It never resets: by default the server resets whenever its last client has gone, and a
    client that connects meanwhile (the next program, a window manager after a probe) is
    refused."""
    read, write = os.pipe()
    where = [] if number is None else [f":{number}"]
    xvfb = subprocess.Popen(["Xvfb", *where, "-displayfd", str(write), "-screen", "0", screen, "-nolisten", "tcp",
                             "-noreset"],
                            pass_fds=(write,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, preexec_fn=preexec_fn)
    os.close(write)
    with os.fdopen(read, "rb") as f:
        number = f.readline().strip()
    if not number:
        xvfb.kill()
        xvfb.wait()
        raise RuntimeError("Xvfb did not start")
    return xvfb, ":" + number.decode()


def start_openbox(env, preexec_fn=None, timeout=120):
    """openbox on env's display, once it has taken the screen; what it printed when it
    ends or does not take the screen in time."""
    log = tempfile.TemporaryFile()
    openbox = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=log, stderr=subprocess.STDOUT,
                               preexec_fn=preexec_fn)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and openbox.poll() is None:
        if "window id" in subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env,
                                         capture_output=True, text=True).stdout:
            log.close()
            return openbox
        time.sleep(0.05)
    code = openbox.poll()
    stop(openbox)
    said = read_back(log, last=2000)
    log.close()
    raise RuntimeError(f"openbox did not start (exit {code}) on {env.get('DISPLAY')}: {said}")


def xdg_dirs(folder, names=XDG_DIRS):
    """Fresh folders below `folder`, one a variable, named after it in lower case."""
    dirs = {n: os.path.join(folder, n.lower()) for n in names}
    for path in dirs.values():
        os.makedirs(path, mode=0o700, exist_ok=True)
    return dirs


def session_env(display, folder, names=XDG_DIRS, base=None, **extra):
    """The environment of a program on `display` with folders of its own below `folder`,
    no session bus and no way out to a Wayland display or an inspector."""
    env = dict(os.environ if base is None else base)
    for name in ("WAYLAND_DISPLAY", "WEBKIT_INSPECTOR_SERVER"):
        env.pop(name, None)
    env.update(xdg_dirs(folder, names))
    env.update(DISPLAY=display, DBUS_SESSION_BUS_ADDRESS="disabled:", GDK_BACKEND="x11", NO_AT_BRIDGE="1")
    env.update(extra)
    return env


class X11:
    """Enough Xlib for a window manager's close request (WM_DELETE_WINDOW) and other client
    messages; with `watch`, also counts the windows that any client creates (CreateNotify
    on the root window)."""

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 17)]

    class Event(ctypes.Union):
        _fields_ = [("type", ctypes.c_int), ("pad", ctypes.c_long * 24)]

    def __init__(self, display, watch=False):
        lib = self.lib = ctypes.CDLL("libX11.so.6")
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XInternAtom.restype = ctypes.c_ulong
        lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        lib.XFlush.argtypes = [ctypes.c_void_p]
        lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        lib.XDefaultRootWindow.restype = ctypes.c_ulong
        lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        lib.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.XPending.argtypes = [ctypes.c_void_p]
        lib.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        self.dpy = lib.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError("cannot open " + display)
        self.root = lib.XDefaultRootWindow(self.dpy)
        if watch:
            lib.XSelectInput(self.dpy, self.root, 1 << 19)  # SubstructureNotifyMask
            self.windows_created()

    def atom(self, name):
        return self.lib.XInternAtom(self.dpy, name, 0)

    def client_message(self, window, message_type, data, to=None, mask=0):
        """A 32-bit ClientMessage about `window`, sent to `to` (the window itself by default)."""
        ev = self.ClientMessage()
        ev.type = 33  # ClientMessage
        ev.window = window
        ev.message_type = self.atom(message_type)
        ev.format = 32
        for i, value in enumerate(data):
            ev.data[i] = value
        self.lib.XSendEvent(self.dpy, window if to is None else to, 0, mask, ctypes.byref(ev))
        self.lib.XFlush(self.dpy)

    def close_window(self, window):
        self.client_message(window, b"WM_PROTOCOLS", [self.atom(b"WM_DELETE_WINDOW")])

    def windows_created(self):
        """How many windows were created since the last call (with `watch`)."""
        self.lib.XSync(self.dpy, 0)
        count = 0
        ev = self.Event()
        while self.lib.XPending(self.dpy):
            self.lib.XNextEvent(self.dpy, ctypes.byref(ev))
            count += ev.type == 16  # CreateNotify
        return count

    def shut(self):
        self.lib.XCloseDisplay(self.dpy)


def x_output(env, *cmd, timeout=60):
    """The standard output of an X client that must succeed."""
    return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout, check=True).stdout


def windows(env, title, *options, pid=None):
    """The windows titled exactly `title` (of process `pid` only, when given); `options`
    go to xdotool search (--all, --onlyvisible)."""
    by_pid = ["--pid", str(pid)] if pid is not None else []
    found = subprocess.run(["xdotool", "search", *options, *by_pid, "--name", f"^{re.escape(title)}$"], env=env,
                           capture_output=True, text=True).stdout
    return [int(w) for w in found.split()]


def wait_window(env, title, *options, program=None, timeout=60):
    """The first window titled `title`, of `program` when given; fails once `program` has
    ended or `timeout` has passed without one."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = windows(env, title, *options, pid=program.proc.pid if program else None)
        if found:
            return found[0]
        if program and program.proc.poll() is not None:
            break
        time.sleep(0.1)
    raise AssertionError(f"no window titled {title!r}" + ("; " + program.context() if program else ""))


def geometry(env, window):
    """Where `window` is on the screen, its size and map state, as xwininfo has them."""
    info = x_output(env, "xwininfo", "-id", str(window))
    field = lambda name: re.search(rf"{name}:\s+(\S+)", info).group(1)
    return {"x": int(field("Absolute upper-left X")), "y": int(field("Absolute upper-left Y")),
            "width": int(field("Width")), "height": int(field("Height")), "map": field("Map State")}


def prop(env, window, *args):
    return x_output(env, "xprop", "-id", str(window), *args)


class Program:
    """One run of a program; stdout and stderr collected as they come.

    With stdin=subprocess.PIPE, send() writes it lines. `timeout_text(program)` is what
    a time-out in wait() adds to its error (by default context())."""

    out_tail = 30  # the stdout lines that context() shows

    def __init__(self, args, env, cwd=None, stdin=subprocess.DEVNULL, preexec_fn=None, timeout_text=None):
        self.proc = subprocess.Popen(args, env=env, cwd=cwd, stdin=stdin, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, errors="replace", preexec_fn=preexec_fn)
        self.timeout_text = timeout_text
        self.out, self.err = [], []
        self.cond = threading.Condition()
        self.readers = [threading.Thread(target=self._read, args=(s, l), daemon=True)
                        for s, l in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for r in self.readers:
            r.start()

    def _read(self, stream, lines):
        for line in stream:
            with self.cond:
                lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def wait(self, timeout=60):
        """Its exit code; one still running after `timeout` is stopped and fails the test."""
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            raise AssertionError("the program did not end; "
                                 + (self.timeout_text(self) if self.timeout_text else self.context()))
        for r in self.readers:
            r.join(5)
        return rc

    def wait_for_line(self, want, timeout=60):
        """The first line of stdout that is `want`, or passes it when it is a test; fails
        once the program has ended or `timeout` has passed without one."""
        test = want if callable(want) else (lambda line: line == want)
        find = lambda: next((l for l in self.out if test(l)), None)
        deadline = time.monotonic() + timeout
        with self.cond:
            while (found := find()) is None and self.proc.poll() is None and time.monotonic() < deadline:
                self.cond.wait(0.05)
        if found is None and self.proc.poll() is not None:
            for r in self.readers:  # what it wrote before it ended
                r.join(1)
            found = find()
        if found is None:
            said = f"no line {want!r}" if isinstance(want, str) else "the line did not come"
            raise AssertionError(said + "; " + self.context())
        return found

    def stop(self):
        """Kills it if it still runs, and closes its streams."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.close()

    def close(self):
        """Closes its streams: once whatever it started is gone too, as they may hold them."""
        for r in self.readers:
            r.join(5)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if stream is not None and not stream.closed:
                try:
                    stream.close()
                except OSError:  # a pipe to a program that has gone
                    pass

    def stderr_tail(self):
        return "stderr:\n" + "\n".join(self.err[-30:])

    def context(self):
        return f"rc={self.proc.poll()}\nstdout: {self.out[-self.out_tail:]}\nstderr: " + "\n".join(self.err[-30:])
