#!/bin/sh
# Builds one preset's targets quietly: build.sh PRESET [TARGET ...]. Says what it is doing on
# standard error, and shows the build's own output only when the build fails.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
preset=$1
shift
log=$(mktemp)
trap 'rm -f "$log"' EXIT
fresh=""
[ -f "$root/build/$preset/build.ninja" ] || fresh=" (the first build takes a minute or so)"
echo "building $preset$fresh..." >&2
targets=""
for target in "$@"; do targets="$targets --target $target"; done
# shellcheck disable=SC2086 # one word per target
if ! { cmake --preset "$preset" -S "$root" && cmake --build "$root/build/$preset" $targets; } \
    >"$log" 2>&1; then
  cat "$log" >&2
  echo "building $preset failed" >&2
  exit 1
fi
