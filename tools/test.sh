#!/usr/bin/env bash
# Builds one preset (default: debug) and runs the whole test suite under CTest.
#   tools/test.sh [release|debug|asan|tsan] [extra ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${1:-debug}
shift || true

tools/bootstrap.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" -j "$(nproc)" "$@"
