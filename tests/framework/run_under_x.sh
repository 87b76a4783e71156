#!/bin/sh
# Runs a GUI test on a private X server and session bus with a data folder of its own. Xvfb
# picks a free display itself (-displayfd), so tests running side by side never race for one;
# the test is bounded in time and both servers are ended by their pids. Without a bus of its
# own, Qt would start one through the X server, and a test that restarts itself could then wait
# for ever on the first run's bus.
set -u
tmp=$(mktemp -d)
xvfb_pid=
bus_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 143' TERM INT
export HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=xcb
unset QTWEBENGINE_REMOTE_DEBUGGING

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
i=0
while [ ! -s "$tmp/display" ] && [ "$i" -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
if [ ! -s "$tmp/display" ]; then
  echo "FAIL: Xvfb did not start" >&2
  cat "$tmp/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$tmp/display")"

dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$tmp/bus" 4>"$tmp/bus.pid" ||
  { echo "FAIL: no session bus" >&2; exit 1; }
bus_pid=$(head -n1 "$tmp/bus.pid")
DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$tmp/bus")
export DBUS_SESSION_BUS_ADDRESS
timeout -k 10 150 "$@"
