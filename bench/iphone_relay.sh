#!/usr/bin/env bash
# The iPhone relay against iproxy (libusbmuxd-tools) and socat, through one fake usbmuxd:
# throughput of a download from the phone, and time to the first byte over 200 connections.
# Usage: bash bench/iphone_relay.sh [MiB per run, default 256]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target iphone_relay_bench >/dev/null
exec build/default/bench/iphone_relay_bench "${1:-256}"
