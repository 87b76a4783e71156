#!/usr/bin/env bash
# Sets up everything, builds the application and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
app=build/default/src/app/quenlix-desktop
if [ ! -x "$app" ]; then
  echo "The desktop shell is not built yet; the libraries and tests are."
  exit 1
fi
exec "$app" "$@"
