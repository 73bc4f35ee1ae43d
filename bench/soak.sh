#!/usr/bin/env bash
# Runs a release build under mixed load for a while and judges whether it stays healthy:
# keep-alive traffic, clients that stall on a large file, clients that reset mid-download,
# slow headers, malformed requests and pipelined bursts, all at once, against 127.0.0.1 only.
#
#   bench/soak.sh [--minutes N] [--timeout S] [--keep]
#
#   --minutes  how long the load runs (default 10)
#   --timeout  the server's --timeout (default 5)
#   --keep     keep the work directory (samples, load logs) and say where
#
# Every second it samples the server's resident memory (VmRSS) and open descriptors, and asks
# for a small file with a fresh connection (curl --max-time 1). At the end it prints the first,
# peak and last samples and a verdict: alive, every fresh request answered within 1 s, and
# memory and descriptors back within 10% of where they started once the load is gone and the
# timeout has passed. Where they started is after a 20 s warm-up round of the same mix (see
# below); the cold figures are printed too. Exits 1 when the verdict is a failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
minutes=10
timeout=5
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
seconds=$(awk -v m="$minutes" 'BEGIN { s = int(m * 60); print (s < 10 ? 10 : s) }')

# Tools, from Debian packages, only when missing.
need=()
command -v wrk >/dev/null || need+=(wrk)
command -v slowhttptest >/dev/null || need+=(slowhttptest)
command -v curl >/dev/null || need+=(curl)
command -v python3 >/dev/null || need+=(python3)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  sh "$root/scripts/deps.sh" "${need[@]}"
fi
sh "$root/scripts/deps.sh" cmake ninja-build g++ pkg-config libssl-dev libbrotli-dev \
  zlib1g-dev

bash "$root/bench/build_release.sh"

work=$(mktemp -d /tmp/troupe-soak.XXXXXX)
pids=()
cleanup() {
  # Only what this run started, by the pids it kept.
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$keep" = 1 ]; then echo "work directory kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The served tree: a small file, a listing, a medium file and a large one.
tree="$work/tree"
mkdir -p "$tree/docs"
printf 'hello, soak\n' >"$tree/small.txt"
for i in 1 2 3 4 5; do printf 'page %s\n' "$i" >"$tree/docs/page$i.html"; done
head -c $((256 * 1024)) /dev/urandom >"$tree/medium.bin"
head -c $((256 * 1024 * 1024)) /dev/zero >"$tree/big.bin"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# One line per request goes to the console; at this rate a file would grow by gigabytes.
(cd "$tree" && exec "$root/build/release/troupe" --timeout "$timeout" "$port") \
  >/dev/null 2>"$work/server.err" &
server=$!
pids+=("$server")
base="http://127.0.0.1:$port"
for _ in $(seq 100); do
  curl -s -o /dev/null --max-time 1 "$base/small.txt" && break
  sleep 0.1
done

rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$server/status" 2>/dev/null || echo 0; }
fds() { ls "/proc/$server/fd" 2>/dev/null | wc -l; }
samples="$work/samples.csv"
echo "second,phase,rss_kb,fds,probe_code,probe_s" >"$samples"
sample() {  # phase
  local t0 code time
  t0=$(date +%s.%N)
  read -r code time < <(curl -s -o /dev/null --max-time 1 -w '%{http_code} %{time_total}\n' \
    "$base/small.txt" || true)
  echo "$(date +%s),$1,$(rss),$(fds),${code:-000},${time:-1}" >>"$samples"
  # One sample a second, however long the probe took.
  sleep "$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { d = 1 - (b - a); print (d > 0 ? d : 0) }')"
}

logs="$work/logs"
mkdir -p "$logs"
loads=()
start_load() {  # name command...
  local name=$1
  shift
  "$@" >"$logs/$name.log" 2>&1 &
  pids+=("$!")
  loads+=("$!")
}
# Slow headers for $1 seconds: the tool stops once the server has closed all its connections
# (the head deadline does that), so it is started again until the time is up.
slowloris() {
  local until=$(($(date +%s) + $1)) left runs=0
  while left=$((until - $(date +%s))) && [ "$left" -gt 2 ]; do
    slowhttptest -H -c 300 -r 100 -i 2 -l "$left" -p 2 -u "$base/small.txt" 2>&1 |
      sed 's/\x1b\[[0-9;]*m//g' | grep -E '^(Exit status|Test ended)' || true
    runs=$((runs + 1))
  done
  echo "slowloris: runs=$runs"
}
# The whole mix at once, every part ending by itself after $1 seconds.
start_mix() {
  local s=$1
  loads=()
  start_load wrk-small wrk -t2 -c32 -d"${s}s" --timeout 2s "$base/small.txt"
  start_load wrk-medium wrk -t1 -c8 -d"${s}s" --timeout 2s "$base/medium.bin"
  start_load wrk-listing wrk -t1 -c4 -d"${s}s" --timeout 2s "$base/docs/"
  start_load stall python3 "$root/bench/misbehave.py" stall --port "$port" --seconds "$s" --clients 50
  start_load reset python3 "$root/bench/misbehave.py" reset --port "$port" --seconds "$s" --clients 4
  start_load malformed python3 "$root/bench/misbehave.py" malformed --port "$port" --seconds "$s" --clients 2
  start_load pipeline python3 "$root/bench/misbehave.py" pipeline --port "$port" --seconds "$s" --clients 4
  start_load slowloris slowloris "$s"
}
# Waits for the mix to end by itself; stops any straggler after 30 s.
end_mix() {
  local left pid
  for _ in $(seq 30); do
    left=0
    for pid in "${loads[@]}"; do [ -d "/proc/$pid" ] && left=1; done
    [ "$left" = 0 ] && break
    sleep 1
  done
  for pid in "${loads[@]}"; do kill "$pid" 2>/dev/null || true; done
}
# Samples in `phase` for `seconds`, or until the server is gone.
sample_for() {  # phase seconds
  local until=$(($(date +%s) + $2))
  while [ "$(date +%s)" -lt "$until" ] && [ -d "/proc/$server" ]; do sample "$1"; done
}
settle=$((2 * timeout + 5))

sample cold
# Warm-up: a short round of the same mix, so that the starting figures are those of a server
# that has carried this load once. The allocator keeps the heap it grew for reuse (that is not
# a leak: handing it back with malloc_trim returns the server to its cold size), so a leak shows
# as growth past this level over the long run, not as the distance from a cold start.
warm=$((seconds < 20 ? seconds : 20))
echo "warming up for ${warm}s ..."
start_mix "$warm"
sample_for warm "$warm"
end_mix
sample_for settle "$settle"
sample start

echo "load for ${seconds}s on port $port (timeout ${timeout}s) ..."
start_mix "$seconds"
sample_for load "$seconds"
end_mix
# After the load: the deadlines end whatever clients left behind; sample through that.
sample_for after "$settle"

alive=1
[ -d "/proc/$server" ] || alive=0

echo
echo "load generators:"
for name in wrk-small wrk-medium wrk-listing; do
  printf '  %-12s %s\n' "$name" "$(grep -E 'Requests/sec|requests in' "$logs/$name.log" | tr -s ' ' | paste -sd ';' -)"
done
for name in stall reset malformed pipeline; do
  printf '  %-12s %s\n' "$name" "$(tail -n 1 "$logs/$name.log")"
done
printf '  %-12s %s, every connection closed by the server: %s runs\n' slowloris \
  "$(tail -n 1 "$logs/slowloris.log")" "$(grep -c 'No open connections left' "$logs/slowloris.log" || true)"

python3 - "$samples" "$alive" "$timeout" <<'EOF'
import csv, sys
every = list(csv.DictReader(open(sys.argv[1])))
alive = sys.argv[2] == "1"
cold = every[0]
rows = every[[r["phase"] for r in every].index("start"):]
start = rows[0]
final = rows[-1]
load = [r for r in rows if r["phase"] == "load"]
probes = every
late = [r for r in probes if r["probe_code"] != "200" or float(r["probe_s"]) >= 1.0]
def show(name, key, unit):
    values = [int(r[key]) for r in rows]
    print(f"{name:12} first {values[0]}{unit}  peak {max(values)}{unit}  last {values[-1]}{unit}")
print()
print(f"cold start: rss {cold['rss_kb']} kB, descriptors {cold['fds']}; "
      f"after the warm-up round: rss {start['rss_kb']} kB, descriptors {start['fds']}")
print(f"samples from the start: {len(rows)} ({len(load)} under load)")
show("rss", "rss_kb", " kB")
show("descriptors", "fds", "")
slowest = max(float(r["probe_s"]) for r in probes)
print(f"fresh requests: {len(probes)}, failed or >= 1 s: {len(late)}, slowest {slowest:.3f} s")
def within(key):
    # Ending below the start is no fault.
    return int(final[key]) <= 1.10 * int(start[key])
ok_rss, ok_fds = within("rss_kb"), within("fds")
verdict = alive and not late and ok_rss and ok_fds and len(load) > 0
print(f"verdict: {'PASS' if verdict else 'FAIL'} - alive: {'yes' if alive else 'no'}, "
      f"fresh requests within 1 s: {'all' if not late else f'{len(late)} missed'}, "
      f"rss back within 10%: {'yes' if ok_rss else 'no'} ({start['rss_kb']} -> {final['rss_kb']} kB), "
      f"descriptors back within 10%: {'yes' if ok_fds else 'no'} ({start['fds']} -> {final['fds']})")
sys.exit(0 if verdict else 1)
EOF
