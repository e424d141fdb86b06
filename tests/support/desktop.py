"""A private desktop for the test scripts: Xvfb, openbox, XDG folders of their own and
the clean-up of every process they leave behind.

Imported by the scripts through sys.path from their own location, so that they run
the same from ctest and by hand.
"""
import ctypes
import os
import pathlib
import signal
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parents[2]
# The fake BlueZ lives with the shell's tests; the scripts that need it import it by name.
sys.path.insert(0, str(REPO / "shell" / "tests" / "fake_bluez"))

XDG_DIRS = ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR")

libc = ctypes.CDLL(None, use_errno=True)


def become_subreaper():
    """WebKit's helper processes (and a WebDriver's browser) outlive the program for a
    moment; as a subreaper the script inherits and reaps them (process 1 here does not)."""
    libc.prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER


def children():
    mine = str(os.getpid())
    out = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        if stat[stat.rindex(")") + 2:].split()[1] == mine:
            out.append(int(pid))
    return out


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


def start_xvfb(screen="1280x1024x24", preexec_fn=None):
    """Xvfb on a display number of its own choosing; returns the process and ":N"."""
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", screen, "-nolisten", "tcp"],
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


def start_openbox(env, preexec_fn=None):
    """openbox on env's display, once it has taken the screen."""
    openbox = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, preexec_fn=preexec_fn)
    for _ in range(600):
        if "window id" in subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env,
                                         capture_output=True, text=True).stdout:
            return openbox
        time.sleep(0.05)
    stop(openbox)
    raise RuntimeError("openbox did not start")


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
    """Enough Xlib for a window manager's close request (WM_DELETE_WINDOW)."""

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 17)]

    def __init__(self, display):
        lib = self.lib = ctypes.CDLL("libX11.so.6")
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XInternAtom.restype = ctypes.c_ulong
        lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        lib.XFlush.argtypes = [ctypes.c_void_p]
        lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = lib.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError("cannot open " + display)

    def close_window(self, window):
        ev = self.ClientMessage()
        ev.type = 33  # ClientMessage
        ev.window = window
        ev.message_type = self.lib.XInternAtom(self.dpy, b"WM_PROTOCOLS", 0)
        ev.format = 32
        ev.data[0] = self.lib.XInternAtom(self.dpy, b"WM_DELETE_WINDOW", 0)
        self.lib.XSendEvent(self.dpy, window, 0, 0, ctypes.byref(ev))
        self.lib.XFlush(self.dpy)

    def shut(self):
        self.lib.XCloseDisplay(self.dpy)
