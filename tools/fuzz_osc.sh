#!/usr/bin/env bash
# Builds the OSC transport's libFuzzer target with clang (ASan+UBSan) and runs it for a while.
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

sources=(fuzz/osc_fuzz.cpp)
for f in gate reply request server_core token; do
  sources+=("chailib/src/osc/$f.cpp")
done
for f in address client_session decoder encoder protocol received session_wire utf8 validator posix/crypto; do
  sources+=("chailib/wire/src/$f.cpp")
done
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -Ichailib/src -Ichailib/include -Ichailib/wire/include -Wall -Wextra -Werror)
if [ ! -x "$out/osc_fuzz" ] ||
   [ -n "$(find "${sources[@]}" chailib/src/osc chailib/wire -newer "$out/osc_fuzz" -print -quit)" ]; then
  clang++ "${flags[@]}" "${sources[@]}" -lsodium -o "$out/osc_fuzz"
fi

"$out/osc_fuzz" "$out/corpus" fuzz/corpus/osc -max_total_time="$seconds" -max_len=2048 -timeout=10 \
  -artifact_prefix="$out/" -print_final_stats=1 "$@" 2>&1 | tail -n 25
