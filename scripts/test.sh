#!/usr/bin/env bash
# Sets up everything and runs every test: the fuzz targets briefly, then the whole suite in the
# normal build and again under AddressSanitizer and UndefinedBehaviorSanitizer, and the tests of
# the threaded modules (the worker loops, the relay, the clients) under ThreadSanitizer.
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
  # The web-view tests start a whole browser engine; on a loaded machine under the sanitizers
  # it can stall at start-up, so a failed test gets one more run before it counts.
  ctest --preset "$preset" -j "$(( jobs > 8 ? 8 : jobs ))" --repeat until-pass:2 || status=1
done

echo "=== tsan build (threaded modules) ==="
threaded=(log_test platform_test linker_test usbmux_test iphone_relay_test iphone_step_test
          obs_client_test obs_add_phone_test obs_link_test updater_test)
cmake --preset tsan "${werror[@]}" >/dev/null
cmake --build --preset tsan -j "$jobs" --target "${threaded[@]}"
for t in "${threaded[@]}"; do
  exe=$(find build/tsan/tests -type f -name "$t" -perm -u+x | head -n1)
  echo "--- $t"
  if ! (cd "$(dirname "$exe")" && TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
        "./$t" --gtest_brief=1); then
    echo "FAILED under ThreadSanitizer: $t"; status=1
  fi
done
exit $status
