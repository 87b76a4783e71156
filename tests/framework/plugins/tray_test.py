#!/usr/bin/env python3
"""The Qt tray icon in an XEmbed tray (Debian's trayer under Xvfb), clicked with xdotool.
Usage: tray_test.py TRAY_PROBE (see tray_probe.cpp for what the probe prints)."""
import os
import queue
import re
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
import xtray  # noqa: E402

WAIT = 60.0


class Probe:
    def __init__(self, path, env, *args):
        self.proc = subprocess.Popen([path, *args], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.errors = xtray.Tail(self.proc.stderr)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next(self, timeout=WAIT):
        """The next line the probe prints, or fails after timeout."""
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no output from the probe in {timeout:.0f} s; so far {self.seen}"
                                 f"{self.errors}")
        if line is None:
            raise AssertionError(f"the probe ended; its output: {self.seen}{self.errors}")
        self.seen.append(line)
        return line

    def expect(self, *wanted):
        """The next lines, in order, are exactly these."""
        for want in wanted:
            got = self.next()
            if got != want:
                raise AssertionError(f"expected {want!r}, got {got!r}; so far {self.seen}"
                                     f"{self.errors}")

    def wait_for(self, pattern, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while True:
            line = self.next(max(0.1, deadline - time.monotonic()))
            if re.match(pattern, line):
                return line

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.send("quit")
                self.proc.wait(20)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait(20)
        return self.proc.returncode


def menu_window(x, exclude):
    """The probe's open menu: a viewable top-level window of the probe that is not its icon."""
    for line in x.tree().splitlines():
        found = re.match(r'\s*(0x[0-9a-f]+) "tray_probe": \("tray_probe" "tray_probe"\)\s+(\d+)x(\d+)',
                         line)
        if found and found.group(1) != exclude and int(found.group(3)) > 30 \
                and x.viewable(found.group(1)):
            return found.group(1)
    return None


def choose(x, probe, row):
    """Opens the menu with a right click and clicks its row-th item (0-based)."""
    icon = x.wait_for_docked("tray_probe")
    x.xdotool("mousemove", "--window", icon, "8", "8")
    x.xdotool("click", "3")
    probe.expect("click right down", "menu-shown")
    menu = xtray.poll("the tray menu", lambda: menu_window(x, icon))
    # Items are about 22 px high with a few pixels of frame above the first.
    x.xdotool("mousemove", "--window", menu, "40", str(12 + 22 * row))
    x.xdotool("click", "1")


def main(probe_path):
    # No tray host yet: the probe runs all the same, and docks once a tray appears.
    with xtray.Session(tray=False) as x:
        probe = Probe(probe_path, x.env)
        try:
            probe.expect("ready")
            x.start_tray()
            probe.wait_for(r"icon-window 0x")
            icon = x.wait_for_docked("tray_probe")

            # A left click: press and release apart, and no menu (the right click after it
            # shows that: its menu is the first one to open).
            x.xdotool("mousemove", "--window", icon, "8", "8")
            x.xdotool("mousedown", "1")
            probe.expect("click left down")
            x.xdotool("mouseup", "1")
            probe.expect("click left up")

            choose(x, probe, 0)
            probe.expect("menu open")
            choose(x, probe, 1)
            probe.expect("menu quit")

            # The tooltip set from a worker thread is the one a hovering pointer shows.
            text = "Quenlix for OBS \u00b7 2 phones linked"
            probe.send("tooltip " + text)
            x.xdotool("mousemove", "1", "400")
            icon = x.wait_for_docked("tray_probe")
            x.xdotool("mousemove", "--window", icon, "9", "9")
            probe.wait_for("tooltip-shown " + re.escape(text) + "$")
        finally:
            code = probe.stop()
        assert code == 0, f"the probe ended with {code}{probe.errors}"

        # The switch: with menu_on_left_click the left release opens the menu.
        probe = Probe(probe_path, x.env, "--menu-on-left-click")
        try:
            probe.expect("ready")
            probe.wait_for(r"icon-window 0x")
            x.xdotool("mousemove", "1", "400")
            icon = x.wait_for_docked("tray_probe")
            x.xdotool("mousemove", "--window", icon, "8", "8")
            x.xdotool("click", "1")
            probe.expect("click left down", "click left up", "menu-shown")
        finally:
            code = probe.stop()
        assert code == 0, f"the probe with --menu-on-left-click ended with {code}{probe.errors}"
    print("tray test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
