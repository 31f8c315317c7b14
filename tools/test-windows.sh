#!/usr/bin/env bash
# Cross-builds the windows preset with MinGW-w64 and runs its test programs under Wine, with a Wine prefix
# of its own in build/windows/wineprefix, without any window or dialog.
#   tools/test-windows.sh [extra ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

tools/bootstrap.sh windows
cmake --preset windows >/dev/null
cmake --build --preset windows

# A crash goes to the test's result, not to Wine's debugger: without winedbg.exe Wine ends the crashed
# process with the fault's code at once (without a debugger setting it would start winedbg all the same).
export WINEPREFIX="$PWD/build/windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
wine=/usr/lib/wine/wine64
if [ ! -f "$WINEPREFIX/.qv-ready" ]; then
  "$wine" wineboot --init >/dev/null 2>&1
  touch "$WINEPREFIX/.qv-ready"
fi
status=0
ctest --preset windows -j "$(nproc)" "$@" || status=$?
/usr/lib/wine/wineserver -w || true
exit $status
