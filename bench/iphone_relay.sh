#!/usr/bin/env bash
# The iPhone relay against iproxy (libusbmuxd-tools) and socat, through one fake usbmuxd:
# throughput of a download from the phone, and time to the first byte over 200 connections,
# taking turns so that the ratios are side by side.
# Usage: bash bench/iphone_relay.sh [MiB per run, default 256] [rounds, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target iphone_relay_bench >/dev/null
exec build/default/bench/iphone_relay_bench "${1:-256}" "${2:-5}"
