#!/bin/sh
# Start-up benchmark (not a test): time from launch to the page having loaded with its script
# run, and the PSS of the whole process tree, for the framework with the application's page
# and for a bare Qt WebEngine window serving the same files the same way. Prints the medians
# and their ratios (framework / bare). Usage: bench/startup.sh [runs] (default 7); needs the
# default build (cmake --build --preset default).
set -eu
cd "$(dirname "$0")/.."
runs=${1:-7}
bin=build/default/bench
[ -x "$bin/bench_framework_startup" ] || { echo "build the default preset first" >&2; exit 1; }
tmp=$(mktemp -d)
xvfb_pid=
trap '[ -n "$xvfb_pid" ] && kill "$xvfb_pid"; rm -rf "$tmp"' EXIT
export HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
export QT_QPA_PLATFORM=xcb
unset QTWEBENGINE_REMOTE_DEBUGGING

# One private X server for all runs, so its start does not count; it picks a free display.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$tmp/display" 2>/dev/null &
xvfb_pid=$!
i=0
while [ ! -s "$tmp/display" ] && [ "$i" -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
[ -s "$tmp/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$tmp/display")"

measure() {  # program -> lines "ms kb"
  i=0
  while [ "$i" -lt "$runs" ]; do
    rm -rf "$tmp/data" "$tmp/cache"
    BENCH_T0=$(date +%s%N) "$1" 2>/dev/null |
      sed -n 's/^startup_ms=\([0-9.]*\) pss_kb=\([0-9]*\)$/\1 \2/p'
    i=$((i + 1))
  done
}

median() {  # column
  sort -n -k"$1" | awk -v c="$1" '{ v[NR] = $c } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

measure "$bin/bench_bare_startup" > "$tmp/bare"
measure "$bin/bench_framework_startup" > "$tmp/framework"
bare_ms=$(median 1 < "$tmp/bare"); bare_kb=$(median 2 < "$tmp/bare")
fw_ms=$(median 1 < "$tmp/framework"); fw_kb=$(median 2 < "$tmp/framework")
echo "bare Qt WebEngine: start-up ${bare_ms} ms, PSS ${bare_kb} kB (median of $runs)"
echo "framework:         start-up ${fw_ms} ms, PSS ${fw_kb} kB (median of $runs)"
awk -v a="$fw_ms" -v b="$bare_ms" -v c="$fw_kb" -v d="$bare_kb" \
  'BEGIN { printf "ratios: start-up %.2fx, PSS %.2fx\n", a / b, c / d }'
