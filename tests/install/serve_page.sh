#!/usr/bin/env bash
# Starts an installed quorvantis-bridge on loopback, reads its page (/ui/) and stops it; fails when the page is not
# the installed web surface.  serve_page.sh BRIDGE
set -euo pipefail
out=$(mktemp)
"$1" --host 127.0.0.1:9 --http 127.0.0.1:0 --osc 127.0.0.1:0 --no-dns-sd >"$out" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 300); do
  url=$(sed -n 's/^oscquery: \(http:[^ ]*\)/\1/p' "$out")
  [ -n "$url" ] && break
  kill -0 $pid 2>/dev/null || { cat "$out"; exit 1; }
  sleep 0.1
done
[ -n "$url" ] || { echo "no oscquery: line"; cat "$out"; exit 1; }
page=$(curl -fsS "${url}ui/")
grep -q '<title>Quorvantis surface</title>' <<<"$page" || { echo "not the surface: $page"; exit 1; }
curl -fsS "${url}ui/app.js" >/dev/null
