#!/bin/sh
# Makes the Debian package and checks it without installing it: lintian finds no error in it;
# unpacked into a scratch root, its troupe reports the package's version, its manual, changelog
# and copyright file are there, the changelog's latest entry is the package's version, the
# service unit passes systemd-analyze verify (where systemd is installed) and is not enabled,
# and every shared library the program loads comes from a package it depends on.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$root/scripts/deps.sh" lintian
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
docs="$work/root/usr/share/doc/troupe"
gzip -t "$work/root/usr/share/man/man1/troupe.1.gz" 2>/dev/null ||
  fail "no compressed manual page in the package"
[ -s "$docs/copyright" ] || fail "no usr/share/doc/troupe/copyright in the package"
latest=$(gzip -dc "$docs/changelog.gz" 2>/dev/null | sed -n '1s/^troupe (\([^)]*\)).*/\1/p')
[ "$latest" = "$version" ] || fail "the changelog's latest entry is '$latest', the package is $version"
maintainer=$(dpkg-deb -f "$deb" Maintainer)
gzip -dc "$docs/changelog.gz" | grep -qF -- " -- $maintainer  " ||
  fail "the changelog's entry is not signed by the maintainer, $maintainer"
unit="$work/root/lib/systemd/system/troupe.service"
[ -f "$unit" ] || fail "no lib/systemd/system/troupe.service in the package"
grep -q '^ExecStart=/usr/bin/troupe ' "$unit" || fail "the unit does not start /usr/bin/troupe"
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qE 'postinst|prerm' &&
  fail "the package has maintainer scripts; the service is to stay disabled on install"
said=$("$program" --version) || fail "troupe --version failed"
[ "$said" = "troupe $version" ] || fail "troupe --version says '$said', the package is $version"

echo "running lintian..." >&2
status=0
lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.raw" 2>&1 || status=$?
# Its advice against running as root is no finding about the package.
grep -v 'running with root privileges' "$work/lintian.raw" >"$work/lintian.txt" || true
if [ "$status" -ne 0 ]; then
  cat "$work/lintian.txt" >&2
  fail "lintian reports errors (exit status $status)"
fi
# Warnings are shown, not failed on.
if [ -s "$work/lintian.txt" ]; then cat "$work/lintian.txt" >&2; fi
if command -v systemd-analyze >/dev/null 2>&1; then
  # The unit is checked as installed, with the program it names found in the scratch root.
  sed "s|^ExecStart=/usr/bin/troupe|ExecStart=$program|" "$unit" >"$work/troupe.service"
  # It says what it ignores and still succeeds: any word from it is a fault of the unit.
  if ! systemd-analyze verify --man=no "$work/troupe.service" >"$work/verify.txt" 2>&1 ||
      [ -s "$work/verify.txt" ]; then
    cat "$work/verify.txt" >&2
    fail "systemd-analyze verify finds fault with the service unit"
  fi
else
  echo "systemd-analyze is not installed; the service unit is not verified" >&2
fi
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
