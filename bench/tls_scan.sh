#!/usr/bin/env bash
# Scans troupe --tls with sslscan and testssl.sh, as a client on the network would see it, and
# fails when either finds a protocol older than TLS 1.2, a TLS 1.2 suite without forward secrecy
# or without authenticated encryption (any CBC suite), or the server's order not deciding.
#
#   bench/tls_scan.sh [BINARY]     (default: the release build, made when missing)
#
# Needs root for the package installs; talks to 127.0.0.1 only. The reports are kept in the
# work directory it prints.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
need=()
command -v sslscan >/dev/null || need+=(sslscan)
command -v testssl >/dev/null || need+=(testssl.sh)
command -v openssl >/dev/null || need+=(openssl)
if [ ${#need[@]} -gt 0 ]; then sh "$root/scripts/deps.sh" "${need[@]}"; fi
binary=${1:-}
[ -z "$binary" ] || binary=$(realpath "$binary")
if [ -z "$binary" ]; then
  bash "$root/bench/build_release.sh"
  binary=$root/build/release/troupe
fi

work=$(mktemp -d /tmp/troupe-tls-scan.XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; wait "$pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
mkdir "$work/tree"
echo hello >"$work/tree/a.txt"
(cd "$work/tree" && exec "$binary" --bind 127.0.0.1 --tls "$work/cert.pem" "$work/key.pem" 0) \
  >"$work/troupe.out" 2>&1 &
pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^Listening on port //p' "$work/troupe.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/troupe.out" >&2; echo "troupe did not start" >&2; exit 1; }
echo "scanning troupe at 127.0.0.1:$port; reports in $work" >&2

faults=0
fault() { echo "FAULT: $*"; faults=$((faults + 1)); }
# A suite is acceptable when it is a TLS 1.3 one or a TLS 1.2 ECDHE suite with AES-GCM or
# ChaCha20-Poly1305 (OpenSSL's names).
acceptable() { [[ $1 == TLS_* || $1 =~ ^ECDHE-(ECDSA|RSA)-(AES(128|256)-GCM-SHA(256|384)|CHACHA20-POLY1305)$ ]]; }

sslscan --no-colour --no-heartbleed 127.0.0.1:"$port" >"$work/sslscan.txt" 2>&1 || true
accepted=$(grep -E '^(Preferred|Accepted) ' "$work/sslscan.txt" || true)
[ -n "$accepted" ] || fault "sslscan found no suite at all (see $work/sslscan.txt)"
while read -r _ protocol _ _ suite _; do
  [ -z "$protocol" ] && continue
  case "$protocol" in TLSv1.2|TLSv1.3) ;; *) fault "sslscan: $protocol accepted ($suite)" ;; esac
  acceptable "$suite" || fault "sslscan: $protocol $suite accepted"
done <<<"$accepted"

# -E lists every suite per protocol; -s the categories, among them "Obsolete CBC ciphers".
testssl --quiet --color 0 --warnings off -p -s -E -P 127.0.0.1:"$port" >"$work/testssl.txt" 2>&1 || true
grep -q 'Obsolete CBC ciphers' "$work/testssl.txt" || fault "testssl printed no CBC verdict (see $work/testssl.txt)"
grep -E 'Obsolete CBC ciphers' "$work/testssl.txt" | grep -q 'not offered' ||
  fault "testssl: $(grep -E 'Obsolete CBC ciphers' "$work/testssl.txt" | tr -s ' ')"
listed=$(grep -E '^ x[0-9a-f]+ ' "$work/testssl.txt" | awk '{print $2}' || true)
[ -n "$listed" ] || fault "testssl listed no suite (see $work/testssl.txt)"
for suite in $listed; do acceptable "$suite" || fault "testssl: $suite offered"; done
for old in 'SSLv2' 'SSLv3' 'TLS 1 ' 'TLS 1.1'; do
  line=$(grep -E "^ *$old" "$work/testssl.txt" | head -1 || true)
  if [ -n "$line" ] && ! grep -q 'not offered' <<<"$line"; then fault "testssl: $line"; fi
done
grep -E 'Has server cipher order' "$work/testssl.txt" | grep -q 'yes' ||
  fault "testssl: $(grep -E 'Has server cipher order' "$work/testssl.txt" | tr -s ' ' || echo 'no cipher order verdict')"

echo "sslscan accepted:"
sed 's/^/  /' <<<"$accepted"
echo "testssl offered: $(echo $listed)"
if [ "$faults" -gt 0 ]; then echo "$faults fault(s)"; exit 1; fi
echo "no fault: TLS 1.2 and 1.3 only, forward-secret AEAD suites only, the server's order"
