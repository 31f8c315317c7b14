#!/usr/bin/env bash
# Makes the archives for people who do not build, in dist/:
#   quorvantis-VERSION-windows-x64.zip        Quorvantis.dll, chai.dll and INSTALL.txt
#   quorvantis-VERSION-windows-x64-debug.zip  the debug information of both DLLs
#   quorvantis-VERSION-linux-x86_64.tar.gz    the installed Linux programs and libraries (bin/, lib/, share/)
# Builds the release and windows presets, installs each into a staging prefix, packs, then unpacks the
# Linux archive elsewhere and runs the host simulator from it with its module.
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
  cp "$stage/$name-prefix/bin/Quorvantis.dll" "$stage/$name-prefix/bin/chai.dll" "$stage/$name/"
  sed "s/@VERSION@/$version/g" tools/windows-install.txt | sed 's/$/\r/' > "$stage/$name/INSTALL.txt"
  cp "$stage/$name-prefix/bin/Quorvantis.dll.debug" "$stage/$name-prefix/bin/chai.dll.debug" "$stage/$name-debug/"
  rm -f "$dist/$name.zip" "$dist/$name-debug.zip"
  (cd "$stage/$name" && cmake -E tar cf "$dist/$name.zip" --format=zip Quorvantis.dll chai.dll INSTALL.txt)
  (cd "$stage/$name-debug" && cmake -E tar cf "$dist/$name-debug.zip" --format=zip Quorvantis.dll.debug chai.dll.debug)
  echo "wrote dist/$name.zip and dist/$name-debug.zip"
fi
