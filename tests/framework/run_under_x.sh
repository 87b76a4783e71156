#!/bin/sh
# Runs a GUI test on a private X server (the display number is picked free by xvfb-run), with a
# data folder of its own.
set -e
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=xcb
unset QTWEBENGINE_REMOTE_DEBUGGING
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$@"
