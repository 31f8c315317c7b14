#!/usr/bin/env bash
# The main job: builds the release preset and runs the host simulator's demo.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/bootstrap.sh
cmake --preset release >/dev/null
cmake --build --preset release
exec build/release/bin/quorvantis-host "$@"
