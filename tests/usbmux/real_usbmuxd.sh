#!/bin/sh
# Runs Debian's usbmuxd for a test, bridged to TCP on 127.0.0.1:$1 with socat. Meant to run
# under `unshare -m`: the daemon's socket, pid file and pairing folder then live in private
# tmpfs mounts that vanish with it, and parallel runs never meet. SIGTERM stops both.
set -eu
port=$1
mount --make-rprivate / 2>/dev/null || true
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /var/lib
usbmuxd -f -U root &
daemon=$!
trap 'for p in $bridge $daemon; do kill "$p" 2>/dev/null; done; wait; exit 0' TERM INT
bridge=""
i=0
while [ ! -S /run/usbmuxd ]; do
  i=$((i + 1))
  if [ "$i" -gt 300 ] || ! kill -0 "$daemon" 2>/dev/null; then
    echo "usbmuxd did not make its socket" >&2
    kill "$daemon" 2>/dev/null || true
    exit 1
  fi
  sleep 0.1
done
socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" UNIX-CONNECT:/run/usbmuxd &
bridge=$!
wait
