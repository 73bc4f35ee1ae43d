#!/bin/sh
# Builds the release program and makes its Debian package: package.sh [DIR] puts
# troupe_VERSION_ARCH.deb in DIR (default build/release) and prints its path. DEBFULLNAME and
# DEBEMAIL, when set, name the maintainer.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" cmake ninja-build g++ pkg-config libssl-dev libbrotli-dev \
  zlib1g-dev libcrypt-dev libnghttp2-dev dpkg-dev file
# The maintainer has one place, the build's TROUPE_MAINTAINER; the usual Debian variables set it.
if [ -n "${DEBEMAIL:-}" ]; then
  cmake --preset release -S "$root" -DTROUPE_MAINTAINER="${DEBFULLNAME:-$DEBEMAIL} <$DEBEMAIL>" \
    >/dev/null
fi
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
