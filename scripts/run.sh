#!/bin/sh
# Builds the release program and serves the current directory: run.sh [options] [port] [limit]
# The program is build/release/troupe; progress before it starts goes to standard error.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" cmake ninja-build g++ pkg-config libssl-dev libbrotli-dev \
  zlib1g-dev libcrypt-dev media-types libnghttp2-dev
sh "$root/scripts/build.sh" release troupe
exec "$root/build/release/troupe" "$@"
