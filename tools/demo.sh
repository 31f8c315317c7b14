#!/usr/bin/env bash
# The main job: builds the release preset, starts quorvantis-host with the demo model on a free port of
# loopback, and controls it remotely with quorvantis-ctl over the OSC wire protocol: the published tree, a
# parameter and the tempo turned, a program selected, the echoes as a watcher sees them (the host's own changes
# included), the host's own view, and a clean stop (quit, then UnloadUserExit). Bounded in time; the host is
# stopped on every way out. Then the bridge serves the web surface beside the host: the URL to open, and without a
# display a screenshot of the page (QV_DEMO_HOLD=SECONDS keeps it up that long where there is a display).
#   tools/demo.sh [quorvantis-host options...] [path/to/libQuorvantis.so]
set -euo pipefail
cd "$(dirname "$0")/.."

tools/bootstrap.sh
cmake --preset release >/dev/null
cmake --build --preset release --target quorvantis-host quorvantis-ctl quorvantis-bridge

bin=build/release/bin
work=$(mktemp -d)
host_pid=""
watch_pid=""
bridge_pid=""

stop_host() {
    { exec 7>&-; } 2>/dev/null || true  # the end of its input stops the host, as quit does
    if [[ -n $host_pid ]]; then
        for _ in $(seq 50); do
            kill -0 "$host_pid" 2>/dev/null || break
            sleep 0.1
        done
        if kill -0 "$host_pid" 2>/dev/null; then
            kill -TERM "$host_pid" 2>/dev/null || true  # SIGTERM also ends in UnloadUserExit
            sleep 2
            kill -KILL "$host_pid" 2>/dev/null || true
        fi
        wait "$host_pid" 2>/dev/null || true
        host_pid=""
    fi
}
cleanup() {
    status=$?
    set +e  # every step of the clean-up runs
    if [[ -n $watch_pid ]]; then
        kill "$watch_pid" 2>/dev/null
        wait "$watch_pid" 2>/dev/null
    fi
    if [[ -n $bridge_pid ]]; then
        kill -TERM "$bridge_pid" 2>/dev/null
        wait "$bridge_pid" 2>/dev/null
    fi
    stop_host
    if [[ $status -ne 0 && -s $work/host.log ]]; then
        echo "--- the host's output:" >&2
        tail -n 40 "$work/host.log" >&2
    fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The host reads its commands from a fifo that this script holds open (fd 7), so that it can be moved as its
# user would move it and asked for its own view.
mkfifo "$work/commands"
"$bin/quorvantis-host" --osc 127.0.0.1:0 --trace-mask none "$@" <"$work/commands" >"$work/host.log" 2>&1 &
host_pid=$!
exec 7>"$work/commands"

host=""
for _ in $(seq 100); do
    host=$(sed -n 's/^osc: listening on //p' "$work/host.log")
    [[ -n $host ]] && break
    kill -0 "$host_pid" 2>/dev/null || { echo "demo: the host stopped before it listened" >&2; exit 1; }
    sleep 0.1
done
[[ -n $host ]] || { echo "demo: the host did not say where it listens" >&2; exit 1; }
ctl() { "$bin/quorvantis-ctl" --host "$host" "$@"; }
step() { printf '\n== %s\n' "$*"; }

step "quorvantis-host listens on $host; the tree it publishes (quorvantis-ctl tree)"
ctl tree

step "a watcher subscribes (quorvantis-ctl watch --timeout 4)"
ctl watch --timeout 4 >"$work/watch.log" &
watch_pid=$!
for _ in $(seq 50); do grep -q '^watching' "$work/watch.log" 2>/dev/null && break; sleep 0.1; done

step "remote changes; each prints its echo"
ctl get "Keys/PlugIn 0/Parameters/Cutoff"
ctl set "Keys/PlugIn 0/Parameters/Cutoff" 0.25
ctl set "Keys/PlugIn 0/Parameters/Cutoff" +5%
ctl get Engine/BPM
ctl set Engine/BPM 128bpm
ctl select "Keys/PlugIn 0/Synth/Program" "Sub Bass"
ctl --json get Engine/BPM

step "the host's user turns a parameter and the tempo (host commands on its input)"
echo "param 0 1 0 0.75" >&7
echo "tempo 90" >&7
echo "sync" >&7

step "what the watcher saw"
wait "$watch_pid" || true
watch_pid=""
cat "$work/watch.log"

step "the web surface: quorvantis-bridge beside the host serves it at /ui/"
"$bin/quorvantis-bridge" --host "$host" --http 127.0.0.1:0 --osc 127.0.0.1:0 --no-dns-sd >"$work/bridge.log" 2>&1 &
bridge_pid=$!
url=""
for _ in $(seq 100); do
    url=$(sed -n 's/^oscquery: //p' "$work/bridge.log")
    [[ -n $url ]] && break
    kill -0 "$bridge_pid" 2>/dev/null || { echo "demo: the bridge stopped before it served" >&2; cat "$work/bridge.log" >&2; exit 1; }
    sleep 0.1
done
[[ -n $url ]] || { echo "demo: the bridge did not say where it serves" >&2; exit 1; }
echo "open ${url}ui/ in a browser (on this machine; the bridge serves loopback only)"
if [[ -z ${DISPLAY:-}${WAYLAND_DISPLAY:-} ]]; then
    shot=build/release/ui-demo.png
    # Debian's interpreter, which has python3-selenium (another python3 may come first on the PATH)
    py=/usr/bin/python3
    [[ -x $py ]] || py=python3
    if "$py" tools/ui-screenshot.py "${url}ui/" "$shot"; then
        echo "no display here: the page as a browser shows it is in $shot"
    else
        echo "demo: could not take a screenshot of the page" >&2
        exit 1
    fi
elif [[ -n ${QV_DEMO_HOLD:-} ]]; then
    echo "the surface stays up for $QV_DEMO_HOLD s (QV_DEMO_HOLD)"
    sleep "$QV_DEMO_HOLD"
fi
kill -TERM "$bridge_pid" 2>/dev/null || true
wait "$bridge_pid" 2>/dev/null || true
bridge_pid=""

step "the host's own view (its show command), then quit"
echo "show" >&7
echo "quit" >&7
stop_host
sed -n '/^host: ready for commands/,$p' "$work/host.log" | grep -v '^host: notice'
grep -q '^host: UnloadUserExit answered 1' "$work/host.log" || { echo "demo: the host did not unload cleanly" >&2; exit 1; }
