#!/bin/sh
# Makes the Debian package and checks it without installing it: unpacked into a scratch root,
# its troupe reports the package's version, its manual is there, and every shared library the
# program loads comes from a package it depends on.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
deb=$(sh "$root/scripts/package.sh" "$work")
echo "checking $(basename "$deb")..." >&2
fail() {
  echo "package check failed: $*" >&2
  exit 1
}
dpkg-deb -I "$deb" >/dev/null || fail "dpkg-deb cannot read $deb"
depends=$(dpkg-deb -f "$deb" Depends)
version=$(dpkg-deb -f "$deb" Version)
dpkg -x "$deb" "$work/root"
program="$work/root/usr/bin/troupe"
[ -x "$program" ] || fail "no usr/bin/troupe in the package"
[ -f "$work/root/usr/share/man/man1/troupe.1" ] || fail "no manual page in the package"
said=$("$program" --version) || fail "troupe --version failed"
[ "$said" = "troupe $version" ] || fail "troupe --version says '$said', the package is $version"
# Paths as dpkg knows them may lack or carry the /usr that merged directories add.
owner() {
  for path in "$1" "${1#/usr}" "/usr$1"; do
    if found=$(dpkg -S "$path" 2>/dev/null); then
      echo "$found" | head -n 1 | cut -d: -f1
      return
    fi
  done
}
for lib in $(ldd "$program" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }'); do
  pkg=$(owner "$lib")
  [ -n "$pkg" ] || fail "no package owns $lib"
  case ", $depends" in
    *", $pkg "* | *", $pkg,"* | *", $pkg") ;;
    *) fail "$lib comes from $pkg, which the package does not depend on (Depends: $depends)" ;;
  esac
done
echo "package $(basename "$deb") is sound; Depends: $depends" >&2
