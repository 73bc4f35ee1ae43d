#!/bin/sh
# Fails when a source file includes a header from a layer above its own: check_layers.sh [SRC].
# The layers, from the top: app, http, net, runtime, with files beside net. A layer may include
# its own headers and those of the layers listed for it below; nothing else under SRC.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
src=${1:-$root/src}

allowed() {
  case $1 in
    app) echo "app http net files runtime" ;;
    http) echo "http net runtime" ;;
    net) echo "net runtime" ;;
    files) echo "files runtime" ;;
    runtime) echo "runtime" ;;
    *) return 1 ;;
  esac
}

status=0
for dir in "$src"/*/; do
  layer=$(basename "$dir")
  if ! may=$(allowed "$layer"); then
    echo "$layer/: a directory that is no layer; give it a place in scripts/check_layers.sh" >&2
    status=1
    continue
  fi
  # Each quoted include of another directory, as "file:line:layer".
  found=$(grep -rn -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/' "$dir" |
    sed -E 's|^([^:]*):([0-9]+):[^"]*"([^"/]+)/.*|\1:\2:\3|') || true
  while IFS= read -r hit; do
    [ -n "$hit" ] || continue
    target=${hit##*:}
    case " $may " in
      *" $target "*) ;;
      *)
        echo "${hit%:*}: $layer includes $target, a layer it may not depend on" >&2
        status=1
        ;;
    esac
  done <<EOF
$found
EOF
done
[ "$status" -eq 0 ] && echo "layers: no include runs upward" >&2
exit "$status"
