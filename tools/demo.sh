#!/usr/bin/env bash
# The main job: builds the release preset, then loads the module from its file with quorvantis-host, which
# starts it, asks it for its name and unloads it, printing every trace line the module sends.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/bootstrap.sh
cmake --preset release >/dev/null
cmake --build --preset release
exec build/release/bin/quorvantis-host "$@"
