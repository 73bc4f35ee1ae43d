#!/bin/sh
# Builds the release program and makes its Debian package: package.sh [DIR] puts
# troupe_VERSION_ARCH.deb in DIR (default build/release) and prints its path.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" cmake ninja-build g++ pkg-config libasio-dev libssl-dev libbrotli-dev \
  zlib1g-dev dpkg-dev file
sh "$root/scripts/build.sh" release
out=${1:-$root/build/release}
mkdir -p "$out"
out=$(cd "$out" && pwd)
echo "packaging..." >&2
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! cpack -G DEB --config "$root/build/release/CPackConfig.cmake" -B "$out" >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
rm -rf "$out/_CPack_Packages"
ls "$out"/troupe_*.deb
