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
  libqrencode-dev zbar-tools curl nftables busybox vde2
  libjack-jackd2-dev jackd2
)
windows_packages=(
  g++-mingw-w64-x86-64-posix wine64
)
if [ "${1:-}" = windows ]; then
  packages+=("${windows_packages[@]}")
fi

# The npm libraries the bridge's end-to-end tests drive it with, pinned, in a folder of their own; nothing is
# fetched at build time: node-osc (plain OSC) and oscquery (an OSCQuery client of its own).
node_osc_dir=/usr/local/lib/quorvantis-node
node_packages=(node-osc@11.7.1 oscquery@1.1.1)
install_node_osc() {
  command -v npm >/dev/null || return 0
  for p in "${node_packages[@]}"; do
    if [ -f "$node_osc_dir/node_modules/${p%@*}/package.json" ]; then
      continue
    fi
    if [ "$(id -u)" -ne 0 ]; then
      echo "bootstrap: ${p%@*} is missing: npm install --prefix $node_osc_dir $p" >&2
      continue
    fi
    npm install --no-audit --no-fund --prefix "$node_osc_dir" "$p" >/dev/null ||
      echo "bootstrap: ${p%@*} could not be installed; its test will be skipped" >&2
  done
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
