#!/usr/bin/env bash
# Makes the archives for people who do not build, in dist/:
#   quorvantis-VERSION-windows-x64.zip        Quorvantis.dll, chai.dll, quorvantis-bridge.exe, quorvantis-ctl.exe,
#                                             the web surface (ui/), the launcher "Quorvantis Bridge.cmd" and
#                                             INSTALL.txt (tools/windows/)
#   quorvantis-VERSION-windows-x64-debug.zip  the debug information of every program and DLL
#   quorvantis-VERSION-linux-x86_64.tar.gz    the installed Linux programs and libraries (bin/, lib/, share/)
# Builds the release and windows presets, installs each into a staging prefix, packs, then unpacks the
# Linux archive elsewhere and runs the host simulator from it with its module, and unpacks the Windows zip in
# a fresh Wine prefix, where the launcher's bridge must answer GET / for a host (tools/check-windows-zip.sh).
#   tools/package.sh [--linux-only | --windows-only]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

linux=1 windows=1
case "${1:-}" in
  --linux-only) windows=0 ;;
  --windows-only) linux=0 ;;
  "") ;;
  *) echo "usage: tools/package.sh [--linux-only | --windows-only]" >&2; exit 2 ;;
esac

version=$(sed -n 's/^project(Quorvantis VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package.sh: no version in CMakeLists.txt" >&2; exit 1; }
dist="$root/dist"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$dist"

if [ "$linux" = 1 ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release
  name="quorvantis-$version-linux-x86_64"
  cmake --install build/release --prefix "$stage/$name" >/dev/null
  tar -C "$stage" -czf "$dist/$name.tar.gz" "$name"
  # Unpacked elsewhere, the programs run with nothing of the build tree.
  mkdir "$stage/check"
  tar -C "$stage/check" -xzf "$dist/$name.tar.gz"
  output=$(printf 'show\nquit\n' | timeout 60 "$stage/check/$name/bin/quorvantis-host" --osc 127.0.0.1:0 --trace-mask all) \
    || { echo "package.sh: the unpacked host failed" >&2; exit 1; }
  grep -q 'ProductName answered 1: "Quorvantis"' <<<"$output" \
    || { echo "package.sh: the unpacked host did not run its module" >&2; exit 1; }
  echo "wrote dist/$name.tar.gz"
fi

if [ "$windows" = 1 ]; then
  cmake --preset windows >/dev/null
  cmake --build --preset windows
  name="quorvantis-$version-windows-x64"
  cmake --install build/windows --prefix "$stage/$name-prefix" >/dev/null
  mkdir "$stage/$name" "$stage/$name-debug"
  bin="$stage/$name-prefix/bin"
  files=(Quorvantis.dll chai.dll quorvantis-bridge.exe quorvantis-ctl.exe)
  for f in "${files[@]}"; do cp "$bin/$f" "$stage/$name/"; done
  cp -r "$stage/$name-prefix/share/quorvantis/ui" "$stage/$name/ui"
  # Text files with CR LF, as Notepad and cmd.exe expect them.
  sed "s/@VERSION@/$version/g; s/\$/\r/" tools/windows/INSTALL.txt > "$stage/$name/INSTALL.txt"
  sed 's/$/\r/' "tools/windows/Quorvantis Bridge.cmd" > "$stage/$name/Quorvantis Bridge.cmd"
  debug=(Quorvantis.dll.debug chai.dll.debug quorvantis-bridge.exe.debug quorvantis-ctl.exe.debug
         quorvantis-host.exe.debug)
  for f in "${debug[@]}"; do cp "$bin/$f" "$stage/$name-debug/"; done
  rm -f "$dist/$name.zip" "$dist/$name-debug.zip"
  (cd "$stage/$name" && cmake -E tar cf "$dist/$name.zip" --format=zip "${files[@]}" ui INSTALL.txt \
     "Quorvantis Bridge.cmd")
  (cd "$stage/$name-debug" && cmake -E tar cf "$dist/$name-debug.zip" --format=zip "${debug[@]}")
  tools/check-windows-zip.sh "$dist/$name.zip" build/windows/bin/quorvantis-host.exe
  echo "wrote dist/$name.zip and dist/$name-debug.zip"
fi
