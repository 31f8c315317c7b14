#!/usr/bin/env bash
# Fuzzes the live endpoint of quorvantis-host with the built module over loopback for a while (an hour makes a
# good run), then stops the host and checks that it ended well: it answered throughout, exited 0, and (with
# the asan or tsan preset) wrote no sanitizer report.
#   tools/fuzz_endpoint.sh [seconds, default 3600] [preset, default release] [osc_endpoint_fuzz options...]
# REPORT=immediate reports the host's orders at once instead of posted; TOKEN=none runs without a token
# (loopback mode); otherwise a random token is made for the run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-3600}
preset=${2:-release}
shift 2 || shift $# || true
report=${REPORT:-posted}
export CCACHE_BASEDIR="$PWD/.."
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target quorvantis-host osc_endpoint_fuzz Quorvantis >/dev/null
bin="build/$preset/bin"
out="build/$preset/fuzz-endpoint"
mkdir -p "$out"

if [ "${TOKEN:-}" = none ]; then
  unset CHAI_OSC_TOKEN
else
  CHAI_OSC_TOKEN=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
  export CHAI_OSC_TOKEN
fi

fifo="$out/commands"
rm -f "$fifo"
mkfifo "$fifo"
"$bin/quorvantis-host" --osc 127.0.0.1:0 --report "$report" --trace-mask none --quiet-notices \
  <"$fifo" >"$out/host.out" 2>"$out/host.err" &
host=$!
exec 3>"$fifo"  # the host's standard input stays open until quit
cleanup() {
  exec 3>&- 2>/dev/null || true
  kill "$host" 2>/dev/null || true
  rm -f "$fifo"
}
trap cleanup EXIT

port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^osc: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out/host.out")
  [ -n "$port" ] && break
  kill -0 "$host" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "fuzz_endpoint: the host did not open its endpoint:" >&2
  cat "$out/host.err" >&2
  exit 1
fi

status=0
"$bin/osc_endpoint_fuzz" --host "127.0.0.1:$port" --seconds "$seconds" --corpus fuzz/corpus/osc "$@" || status=$?
echo quit >&3
exec 3>&-
host_status=0
wait "$host" || host_status=$?
if [ "$host_status" -ne 0 ]; then
  echo "fuzz_endpoint: the host exited $host_status" >&2
  status=1
fi
if grep -q -E 'Sanitizer|runtime error' "$out/host.err"; then
  echo "fuzz_endpoint: sanitizer reports in $out/host.err" >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "fuzz_endpoint: the host answered for ${seconds} s and ended well"
exit $status
