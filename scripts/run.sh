#!/bin/sh
# Builds the release program and serves the current directory: run.sh [options] [port] [limit]
# The program is build/release/troupe; progress before it starts goes to standard error.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" cmake ninja-build g++ libasio-dev libssl-dev libnghttp2-dev pkgconf
sh "$root/scripts/build.sh" release troupe
exec "$root/build/release/troupe" "$@"
