#!/usr/bin/env bash
# The main job: builds the release preset, then runs quorvantis-host with the demo model. It loads the module
# from its file, starts it, and is moved by a short script as its user would move it: the tempo, a parameter,
# a bank, a performance, a program, a plug-in loaded and unloaded; it shows its own view before and after,
# prints every trace line and notice on the way, and unloads the module at the end.
#   tools/demo.sh [quorvantis-host options...] [path/to/libQuorvantis.so]
set -euo pipefail
cd "$(dirname "$0")/.."

tools/bootstrap.sh
cmake --preset release >/dev/null
cmake --build --preset release
build/release/bin/quorvantis-host "$@" <<'SCRIPT'
show
tempo 128
param 0 0 0 0.25
bank 0 2
perf 0 1
program 0 0 4
load 2 qv.eq
unload 2 0
sync
show
quit
SCRIPT
