#!/usr/bin/env bash
# An OBS link pass that holds a connection and has nothing to add: checks that it sends exactly
# one request, and sets its cost beside a bare request round trip to the same stand-in server.
# Usage: bash bench/obs_pass.sh [passes, default 2000]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target obs_pass_bench >/dev/null
exec build/default/bench/obs_pass_bench "${1:-2000}"
