#!/usr/bin/env bash
# Measures troupe against nginx and h2o under the same loads, on the same two CPUs, and
# prints one table of each server's figure, troupe's ratio to each peer and the goal; then
# the system calls each server makes per request.
#
#   bench/compare.sh [--quick] [--threads] [--tls] [--calibrate] [--only a,b] [--peers nginx,h2o]
#                    [--before BINARY] [--rounds N] [--duration S]
#                    [--server-cpus L] [--load-cpus L] [--troupe-stdout file|null] [--keep]
#
#   --quick        a few minutes: short runs, one round
#   --threads      also the scaling table: small-ka, small-c1000 and close with 1, 2 and 4 workers
#                  on as many CPUs, every server with the same worker count
#   --before       another troupe build (say the landed one) as a second troupe column, in the
#                  same rounds on the same CPUs; its allocations per request are counted too
#   --rounds       alternating rounds per load (default 2, 1 with --quick)
#   --duration     seconds per round (default 10)
#   --tls          every server over HTTPS with one throwaway certificate and the same
#                  protocols: small-ka, small-c1000, close (a full handshake per request), m10;
#                  and over h2 (h2load, ALPN): h2-small (64 connections x 10 streams),
#                  h2-small-web (the same against troupe --web, which keeps files open as h2o
#                  does) and h2-m10 (10 MiB files, 16 connections)
#   --calibrate    nginx in troupe's place: shows the harness's own noise
#   --only         run only the named scenarios (small-ka, small-ka-web, small-c1000,
#                  pipeline, close, listing, m10, g1, idle-10k) and sections (syscalls,
#                  allocations, scaling); with syscalls, small-ka, close or pipeline narrow
#                  the call counts to those loads; small-ka-web is troupe --web (files kept open) under the
#                  small-ka load, judged against the peers' small-ka in the same rounds
#   --peers        the peers to run, of nginx and h2o (default both)
#   --server-cpus  CPUs for the servers (default: the quietest this process may use, which
#                  on an idle machine are the lowest-numbered)
#   --load-cpus    CPUs for the load generators (default: the rest, or shared on 2 CPUs)
#   --troupe-stdout file|null   troupe's request lines to a file (default, as the peers'
#                  access logs go to one) or to /dev/null
#   --keep         keep the run's work directory (logs, configurations, counts) and say where
#
# The file floor (bench/file_floor.c: the least a server can do per request when it opens
# every file anew) runs beside the servers in the plain HTTP/1.1 loads of small files, as the
# limit column. Each round's figures and troupe's ratio in each round follow the tables.
#
# Needs root for the package installs. The served tree (with a 1 GiB file) is cached in
# /tmp/troupe-bench-tree and reused by later runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
keep=0
pass=()
for arg in "$@"; do
  case "$arg" in
    --keep) keep=1 ;;
    -h|--help) sed -n '2,/^[^#]/{/^#/p}' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) pass+=("$arg") ;;
  esac
done

# Tools, from Debian packages, only when missing.
need=()
command -v wrk >/dev/null || need+=(wrk)
command -v h2load >/dev/null || need+=(nghttp2-client)
[ -x /usr/sbin/nginx ] || need+=(nginx-light)
[ -x /usr/bin/h2o ] || need+=(h2o)
command -v perf >/dev/null || need+=(linux-perf)
command -v strace >/dev/null || need+=(strace)
command -v curl >/dev/null || need+=(curl)
command -v gcc >/dev/null || need+=(gcc)
command -v python3 >/dev/null || need+=(python3)
command -v openssl >/dev/null || need+=(openssl)
command -v taskset >/dev/null || need+=(util-linux)
policy_made=0
cleanup_policy() {
  if [ "$policy_made" = 1 ]; then rm -f /usr/sbin/policy-rc.d; policy_made=0; fi
}
if [ ${#need[@]} -gt 0 ]; then
  # The nginx and h2o packages would start system-wide services on port 80; this run starts
  # its own.
  if [ "$(id -u)" -eq 0 ] && [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    policy_made=1
    trap cleanup_policy EXIT
  fi
  echo "installing: ${need[*]}"
  sh "$root/scripts/deps.sh" "${need[@]}"
  cleanup_policy
fi
sh "$root/scripts/deps.sh" cmake ninja-build g++ pkg-config libssl-dev libbrotli-dev \
  zlib1g-dev libnghttp2-dev

# troupe, as a user would build it (a calibration run needs no troupe).
calibrate=0
for arg in "${pass[@]}"; do [ "$arg" = --calibrate ] && calibrate=1; done
if [ "$calibrate" = 0 ]; then
  bash "$root/bench/build_release.sh"
fi

work=$(mktemp -d /tmp/troupe-bench.XXXXXX)
chmod 755 "$work"
cleanup() {
  # Only the processes this run started, by the pids it wrote down.
  if [ -f "$work/pids" ]; then
    while read -r pid; do
      if [ -d "/proc/$pid" ] && grep -qa -e troupe -e nginx -e h2o -e idle_clients -e file_floor -e perf -e strace \
          "/proc/$pid/cmdline" 2>/dev/null; then
        kill "$pid" 2>/dev/null || true
      fi
    done <"$work/pids"
  fi
  if [ "$keep" = 1 ]; then echo "work directory kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

gcc -O2 -Wall -Wextra -Werror -o "$work/idle_clients" "$root/bench/idle_clients.c"
gcc -O2 -pthread -Wall -Wextra -Werror -o "$work/file_floor" "$root/bench/file_floor.c"

# In the background so that a stop request reaches the run at once: it ends the servers and
# load generators it started before this script cleans up.
python3 "$root/bench/compare.py" --troupe "$root/build/release/troupe" \
  --idle-client "$work/idle_clients" --floor "$work/file_floor" --work "$work" "${pass[@]}" &
py=$!
trap 'kill -TERM "$py" 2>/dev/null || true' INT TERM HUP
status=0
wait "$py" || status=$?
# A trapped signal ends the first wait early; the second collects the run's own exit.
if kill -0 "$py" 2>/dev/null; then wait "$py" || status=$?; fi
exit "$status"
