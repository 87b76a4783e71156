#!/usr/bin/env bash
# An idle link pass (adb present, no phone) against "adb devices" alone, and memory over many
# passes. Uses Debian's adb; stops adb's server afterwards when this run started it.
# Usage: bash bench/link_pass.sh [timed runs, default 200] [passes, default 10000]
set -euo pipefail
cd "$(dirname "$0")/.."
adb=$(command -v adb)
cmake --preset default >/dev/null
cmake --build --preset default -j 8 --target link_pass_bench >/dev/null
# Only a server this run started is stopped afterwards.
running_before=no
pgrep -u "$(id -u)" -x adb >/dev/null && running_before=yes
status=0
build/default/bench/link_pass_bench "$adb" "${1:-200}" "${2:-10000}" || status=$?
[ "$running_before" = no ] && { "$adb" kill-server >/dev/null 2>&1 || true; }
exit $status
