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
# One wineserver for the whole run: left to itself it ends a moment after its last program, and a test
# program started just then can find it going and fail to start at all (0.00 s, no output).
/usr/lib/wine/wineserver -p || true
# The prefix's own processes (services, devices, the desktop) start with its first program: started here,
# before the tests. A test program that ended while they were still starting has been seen to print all it
# had, pass, and then hang in Wine's process exit; such a run is made again once, a failure never is.
"$wine" wineboot >/dev/null 2>&1 || true
status=0
ctest --preset windows -j "$(nproc)" --timeout 120 --repeat after-timeout:2 "$@" || status=$?

# The tests that start programs (the bridge's end-to-end tests, the controller's program tests and the web
# surface in headless Chromium), built for this machine in a folder of their own, with quorvantis-host.exe,
# quorvantis-bridge.exe and quorvantis-ctl.exe under Wine in place of the Linux programs (tests/wine). Left
# out there: a model file that is /dev/zero, an output pipe left unread (the wrapper reads it), a thousand
# program starts in a row (each start under Wine costs a good part of a second) and a host stalled with
# SIGSTOP (it would stop the wrapper, which turns SIGTERM into Ctrl+C, not the program; the web surface's
# stalled host runs without that wrapper and is tested), and the bridge in a network namespace of the test's
# own (Wine's sockets are made by its wineserver, which lives outside the namespace), and a host killed and
# started again (Wine does not hand a program the closed port that Windows reports as a reset, so the bridge
# takes the host as stalled, not gone). Nor a host killed while the bridge reads it and started again on its
# port: the wineserver can keep the killed program's socket, with what was sent to it queued, and so the
# port, for as long as it runs.
cmake -S . -B build/wine-e2e -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_WERROR=ON \
      "-DQV_WINE_BIN=$PWD/build/windows/bin" >/dev/null
cmake --build build/wine-e2e --target bridge_e2e_wine_test bridge_second_wine_test bridge_guard_wine_test snapshot_e2e_wine_test \
  ctl_programs_wine_test ctl_everyday_wine_test
(cd build/wine-e2e && ctest -L wine -E 'HostModelFiles|HostOutput|ManyRuns|AStalledHost|BridgeBeyondLoopback|ReadsTheHostAgain|OpensANewSessionWhenTheHostRestarts|SlicesKeepTheLoopAnswering' -j 6 --output-on-failure) ||
  status=$?

# The zip as a user unpacks it, in a fresh Wine prefix: its launcher's bridge serves a host.
tools/package.sh --windows-only || status=$?

# The run's wineserver, and with it any program a failed test left running in its prefix.
/usr/lib/wine/wineserver -k || true
exit $status
