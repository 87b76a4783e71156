#!/usr/bin/env python3
"""A private X server with an XEmbed tray host, for tests of tray icons.

As a module (sys.path.insert(0, "<source>/tests/support"); import xtray):
    with xtray.Session() as x:          # Xvfb on a free display (-displayfd) + trayer, ready
        env = x.env                     # os.environ with DISPLAY set
        icon = x.wait_for_docked("tray_probe")   # window id of the docked icon (by WM_CLASS);
                                                 # look it up again before each click
        x.xdotool("mousemove", "--window", icon, "8", "8")   # not --sync: it stalls when
        x.xdotool("click", "1")                              # the pointer is already there
    Session(tray=False) gives the X server alone; x.start_tray() starts the host later.
As a command:
    python3 xtray.py -- COMMAND [ARGS...]
    runs COMMAND with DISPLAY set to such a session and ends the session after it; the exit
    status is COMMAND's.
Every wait is a bounded poll (default 60 s), so a slow, loaded machine is waited for and a
broken one fails with a message instead of hanging. Processes are ended by their pid.
"""
import collections
import ctypes
import ctypes.util
import os
import re
import select
import subprocess
import sys
import threading
import time

DEFAULT_WAIT = 60.0

_x11 = None


def _libx11():
    global _x11
    if _x11 is None:
        _x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        _x11.XOpenDisplay.restype = ctypes.c_void_p
        _x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        _x11.XInternAtom.restype = ctypes.c_ulong
        _x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        _x11.XGetSelectionOwner.restype = ctypes.c_ulong
        _x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        _x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return _x11


def selection_owner(display, selection):
    """The window owning the selection on the display (0: none, None: no connection)."""
    x11 = _libx11()
    conn = x11.XOpenDisplay(display.encode())
    if not conn:
        return None
    try:
        return x11.XGetSelectionOwner(conn, x11.XInternAtom(conn, selection.encode(), 0))
    finally:
        x11.XCloseDisplay(conn)


class Tail:
    """Keeps the last lines a child writes to a pipe, so a failure can say what the child said:
        tail = Tail(proc.stderr); ...; raise AssertionError(f"... {tail}")"""

    def __init__(self, stream, lines=40):
        self.lines = collections.deque(maxlen=lines)
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in stream:
            self.lines.append(line.decode(errors="replace") if isinstance(line, bytes) else line)

    def text(self, wait=2.0):
        """The kept lines; waits a little for a child that has ended to be read to the end."""
        self.thread.join(wait)
        return "".join(self.lines).rstrip("\n")

    def __str__(self):
        text = self.text()
        return f"\n--- its standard error (last lines):\n{text}" if text else \
            " (nothing on its standard error)"


def poll(what, check, timeout=DEFAULT_WAIT, every=0.2):
    """Calls check() until it gives something true; returns that, or raises after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(every)


def _stop(proc):
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)


class Session:
    def __init__(self, tray=True, wait=DEFAULT_WAIT):
        self.wait = wait
        self.xvfb = None
        self.trayer = None
        self.display = None
        self.start_x()
        try:
            if tray:
                self.start_tray()
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def env(self):
        env = dict(os.environ)
        env["DISPLAY"] = self.display
        env.pop("WAYLAND_DISPLAY", None)
        env["QT_QPA_PLATFORM"] = "xcb"
        return env

    def start_x(self):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten",
             "tcp", "-noreset"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        self.xvfb_errors = Tail(self.xvfb.stderr)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + self.wait
        try:
            while not number.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or self.xvfb.poll() is not None:
                    raise RuntimeError(f"Xvfb did not start{self.xvfb_errors}")
                ready, _, _ = select.select([read_end], [], [], left)
                if ready:
                    chunk = os.read(read_end, 64)
                    if not chunk:
                        raise RuntimeError(f"Xvfb did not start{self.xvfb_errors}")
                    number += chunk
        finally:
            os.close(read_end)
        self.display = ":" + number.decode().strip()

    def start_tray(self):
        """Starts trayer and waits until it owns the tray selection and shows its panel; a
        trayer that dies on the way is started once more."""
        for attempt in (1, 2):
            _stop(self.trayer)
            self.trayer = subprocess.Popen(
                ["trayer", "--edge", "top", "--align", "right", "--SetDockType", "false",
                 "--widthtype", "pixel", "--width", "240", "--heighttype", "pixel", "--height",
                 "32", "--transparent", "false"], env=self.env, stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE)
            errors = Tail(self.trayer.stderr)

            def ready():
                if self.trayer.poll() is not None:
                    return "died"
                owner = selection_owner(self.display, "_NET_SYSTEM_TRAY_S0")
                return self.panel() if owner else None

            try:
                result = poll("the tray host (trayer)", ready, self.wait)
            except TimeoutError as e:
                if attempt == 2:
                    raise TimeoutError(f"{e}{errors}") from None
                continue
            if result != "died":
                return result
        raise RuntimeError(f"trayer ended twice while starting{errors}")

    def xdotool(self, *args, check=True):
        done = subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True,
                              timeout=self.wait)
        if check and done.returncode != 0:
            raise RuntimeError(f"xdotool {' '.join(args)}: {done.stderr.strip()}")
        return done.stdout.strip()

    def tree(self, window="-root"):
        args = ["xwininfo", "-tree"] + (["-root"] if window == "-root" else ["-id", window])
        return subprocess.run(args, env=self.env, capture_output=True, text=True,
                              timeout=self.wait).stdout

    def panel(self):
        """trayer's panel window (the one icons dock into), or None."""
        found = re.search(r'^\s*(0x[0-9a-f]+) "panel": \("panel" "trayer"\)', self.tree(), re.M)
        return found.group(1) if found else None

    def viewable(self, window):
        info = subprocess.run(["xwininfo", "-id", window], env=self.env, capture_output=True,
                              text=True, timeout=self.wait).stdout
        return "Map State: IsViewable" in info

    def docked(self, wm_class):
        """The viewable window of that WM_CLASS inside trayer's panel, or None."""
        panel = self.panel()
        if not panel:
            return None
        for line in self.tree(panel).splitlines():
            found = re.match(r'\s*(0x[0-9a-f]+) .*\("' + re.escape(wm_class) + r'" ', line)
            if found and not re.search(r'\s1x1\+', line) and self.viewable(found.group(1)):
                return found.group(1)
        return None

    def wait_for_docked(self, wm_class, timeout=None, settle=1.5):
        """The docked icon's window once it has stayed the same for `settle` seconds: a
        toolkit may dock again (with a new window) soon after the tray host appeared."""
        since = {"window": None, "at": 0.0}

        def settled():
            now = self.docked(wm_class)
            if now != since["window"]:
                since.update(window=now, at=time.monotonic())
                return None
            return now if now and time.monotonic() - since["at"] >= settle else None

        return poll(f"a tray icon of {wm_class} docked in trayer", settled, timeout or self.wait,
                    every=0.25)

    def close(self):
        _stop(self.trayer)
        _stop(self.xvfb)


def main(argv):
    if len(argv) < 2 or argv[0] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    with Session() as x:
        return subprocess.run(argv[1:], env=x.env).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
