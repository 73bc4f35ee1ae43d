#!/usr/bin/env bash
# Builds the release program for the bench scripts; on failure prints the build's tail and fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
echo "building troupe (release preset) ..."
build_log=$(mktemp /tmp/troupe-build.XXXXXX)
if ! (cd "$root" && cmake --preset release && cmake --build build/release --target troupe) \
    >"$build_log" 2>&1; then
  tail -n 40 "$build_log" >&2
  rm -f "$build_log"
  echo "troupe did not build" >&2
  exit 1
fi
rm -f "$build_log"
