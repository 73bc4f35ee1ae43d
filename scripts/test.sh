#!/bin/sh
# Checks that no include runs up the layers, then builds and runs every test: the whole suite
# under AddressSanitizer and UndefinedBehaviorSanitizer, then the runtime and transport tests
# under ThreadSanitizer; then makes the Debian package and checks it, lintian included. Progress
# goes to standard error.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
# The --web tests drive real clients: curl, wget, Python requests and a headless browser; the
# --auth-file tests make their hashes with htpasswd (apache2-utils) and mkpasswd (whois); the
# --http2 tests drive nghttp and h2load (nghttp2-client) and Node's http2 client (nodejs); strace
# counts the files the server opens.
"$root/scripts/deps.sh" cmake ninja-build g++ pkg-config libssl-dev libbrotli-dev \
  zlib1g-dev libcrypt-dev media-types libnghttp2-dev libgtest-dev curl wget python3-requests \
  python3-brotli chromium nghttp2-client nodejs dpkg-dev file openssl lintian goaccess \
  apache2-utils whois strace
sh "$root/scripts/check_layers.sh"
jobs=$(nproc)
for preset in asan tsan; do
  sh "$root/scripts/build.sh" "$preset"
done
echo "testing under AddressSanitizer and UndefinedBehaviorSanitizer..." >&2
(cd "$root/build/asan" && ctest --output-on-failure -j "$jobs")
echo "testing the runtime and transport under ThreadSanitizer..." >&2
# TSan needs a fixed address-space layout on some kernels.
(cd "$root/build/tsan" && setarch "$(uname -m)" -R ctest --output-on-failure -j "$jobs" -L 'runtime|net')
sh "$root/scripts/check_package.sh"
