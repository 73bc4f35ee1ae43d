#!/bin/sh
# Builds and runs every test: the whole suite under AddressSanitizer and UndefinedBehavior-
# Sanitizer, then the runtime and transport tests under ThreadSanitizer.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" cmake ninja-build g++ libasio-dev libssl-dev libgtest-dev curl openssl
jobs=$(nproc)
for preset in asan tsan; do
  cmake --preset "$preset" -S "$root" >/dev/null
  cmake --build "$root/build/$preset" -j "$jobs"
done
cd "$root/build/asan" && ctest --output-on-failure -j "$jobs"
# TSan needs a fixed address-space layout on some kernels.
cd "$root/build/tsan" && setarch "$(uname -m)" -R ctest --output-on-failure -j "$jobs" -L 'runtime|net'
