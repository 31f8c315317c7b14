#!/usr/bin/env bash
# Builds the OSC transport's libFuzzer target with the fuzz preset (clang, ASan+UBSan) and runs it for a while.
#   tools/fuzz_osc.sh [seconds, default 30] [extra libFuzzer arguments...]
# New inputs go to build/fuzz/corpus; the committed seeds in fuzz/corpus/osc are only read. A crash leaves
# its input in build/fuzz/ and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/bootstrap.sh

seconds=${1:-30}
shift || true
out=build/fuzz
mkdir -p "$out/corpus"

export CCACHE_BASEDIR="$PWD/.."
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null

"$out/bin/osc_fuzz" "$out/corpus" fuzz/corpus/osc -max_total_time="$seconds" -max_len=2048 -timeout=10 \
  -artifact_prefix="$out/" -print_final_stats=1 "$@" 2>&1 | tail -n 25
