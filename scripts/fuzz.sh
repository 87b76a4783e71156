#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one briefly from its committed inputs.
# A crash fails the run; the input that caused it is left in build/fuzz/crashes/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-10}"
cmake --preset fuzz >/dev/null
# Only the fuzz targets and what they use: the desktop shell has no place in this build.
targets=()
for spec in fuzz/*.cmake; do targets+=("fuzz_$(basename "$spec" .cmake)"); done
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]}"
mkdir -p build/fuzz/crashes
status=0
for target in build/fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target"); name=${name#fuzz_}
  work="build/fuzz/corpus-$name"
  mkdir -p "$work"
  echo "fuzzing $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix=build/fuzz/crashes/"$name"- "$work" "fuzz/corpus/$name" >"build/fuzz/$name.log" 2>&1; then
    echo "fuzz target $name failed:"; tail -40 "build/fuzz/$name.log"; status=1
  fi
done
exit $status
