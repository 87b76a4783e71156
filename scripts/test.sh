#!/usr/bin/env bash
# Sets up everything and runs every test: the fuzz targets briefly, then the whole suite in the
# normal build and again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
werror=()
[ -n "${CI:-}" ] && werror=(-DQUENLIX_WERROR=ON)

bash scripts/fuzz.sh

status=0
for preset in default asan; do
  echo "=== $preset build ==="
  cmake --preset "$preset" "${werror[@]}" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$(( jobs > 8 ? 8 : jobs ))" || status=1
done
exit $status
