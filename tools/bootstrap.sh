#!/usr/bin/env bash
# Installs the Debian packages the project needs when any is missing.
# As root it runs apt-get; as another user it names the packages and stops.
#   tools/bootstrap.sh           the Linux build and its tests
#   tools/bootstrap.sh windows   also the Windows cross-build and Wine, which runs its tests
set -euo pipefail

packages=(
  cmake ninja-build g++ ccache clang-format
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  liblo-dev liblo-tools clang
  libsodium-dev libboost-dev libavahi-client-dev avahi-daemon avahi-utils dbus
  chromium chromium-driver python3-selenium puredata-core node-ws
  libjack-jackd2-dev jackd2
)
windows_packages=(
  g++-mingw-w64-x86-64-posix wine64
)
if [ "${1:-}" = windows ]; then
  packages+=("${windows_packages[@]}")
fi

# node-osc, the npm OSC library the bridge's end-to-end tests drive it with (node_osc_test), pinned, in a folder
# of its own; nothing is fetched at build time.
node_osc_dir=/usr/local/lib/quorvantis-node
node_osc_version=11.7.1
install_node_osc() {
  if [ -f "$node_osc_dir/node_modules/node-osc/package.json" ] || ! command -v npm >/dev/null; then
    return 0
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "bootstrap: node-osc is missing: npm install --prefix $node_osc_dir node-osc@$node_osc_version" >&2
    return 0
  fi
  npm install --no-audit --no-fund --prefix "$node_osc_dir" "node-osc@$node_osc_version" >/dev/null ||
    echo "bootstrap: node-osc could not be installed; its test will be skipped" >&2
}
trap install_node_osc EXIT

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "bootstrap: these Debian packages are missing: ${missing[*]}" >&2
  echo "bootstrap: install them as root: apt-get install ${missing[*]}" >&2
  exit 1
fi

echo "bootstrap: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
