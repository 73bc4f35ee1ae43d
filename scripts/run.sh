#!/bin/sh
# Builds the release program and serves the current directory: run.sh [options] [port] [limit]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" cmake ninja-build g++ libasio-dev libssl-dev
cmake --preset release -S "$root" >/dev/null
cmake --build "$root/build/release" --target troupe >/dev/null
exec "$root/build/release/troupe" "$@"
