#!/usr/bin/env bash
# Unpacks the Windows zip as a user would, in a fresh Wine prefix and a folder whose name has a space and an
# accent, starts the host simulator with the zip's module, and the zip's launcher in front of it: the bridge
# must serve the host (GET / answers its namespace) and the web surface beside it (GET /ui/). The launcher's
# --open finds no browser here (Wine's is turned off). Everything it starts it ends.
#   tools/check-windows-zip.sh ZIP HOST.EXE
set -euo pipefail
zip=$(realpath "$1") host=$(realpath "$2")
wine=/usr/lib/wine/wine64 wineserver=/usr/lib/wine/wineserver
work=$(mktemp -d)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;winebrowser.exe=d"
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
"$wine" wineboot --init >/dev/null 2>&1

folder="$work/Quorvantis für die Bühne"
mkdir -p "$folder"
(cd "$folder" && cmake -E tar xf "$zip")

# The zip's own module and network library under the simulator, put beside them as a host's program would
# find them, on a free port of loopback.
cp "$host" "$folder/"
"$wine" "$folder/$(basename "$host")" --no-input --osc 127.0.0.1:0 >"$work/host.log" 2>&1 &
wait_for() {  # FILE PATTERN: up to 60 s
  for _ in $(seq 600); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "check-windows-zip: no '$2' in $1:" >&2
  cat "$1" >&2
  return 1
}
wait_for "$work/host.log" 'osc: listening on'
port=$(sed -n 's/.*osc: listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/host.log" | head -1)

(cd "$folder" && "$wine" cmd /c "Quorvantis Bridge.cmd" --host "127.0.0.1:$port" --http 127.0.0.1:0 \
   --osc 127.0.0.1:0 --no-dns-sd >"$work/bridge.log" 2>&1 </dev/null) &
wait_for "$work/bridge.log" 'oscquery: http://'
url=$(sed -n 's/.*oscquery: \(http:[^[:space:]]*\).*/\1/p' "$work/bridge.log" | head -1)
python3 - "$url" <<'PY'
import json, sys, time, urllib.request
url = sys.argv[1]
for attempt in range(100):
    try:
        tree = json.load(urllib.request.urlopen(url, timeout=10))
        if tree.get("CONTENTS"):
            break
    except OSError:
        pass
    time.sleep(0.2)
else:
    sys.exit("check-windows-zip: the launcher's bridge did not serve the host at " + url)
page = urllib.request.urlopen(url + "ui/", timeout=10)
if page.status != 200 or b"<html" not in page.read().lower():
    sys.exit("check-windows-zip: no web surface at " + url + "ui/")
print("check-windows-zip: the launcher's bridge serves", tree.get("DESCRIPTION"), "at", url)
PY
