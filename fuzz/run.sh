#!/bin/sh
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs each for SECONDS (default 60) on a scratch copy of its corpus with the HTTP dictionary.
# New inputs and crash artifacts stay in the scratch directory ($FUZZ_WORK, or a fresh temporary
# one), never in fuzz/corpus. Extra libFuzzer flags may come in $FUZZ_FLAGS (for instance
# "-max_len=140000 -len_control=0" to reach the request parser's head limits).
# Usage: fuzz/run.sh [SECONDS [TARGET...]]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=${*:-request_parser url path basic_credentials}
"$root/scripts/deps.sh" clang libclang-rt-14-dev

http="src/http/request_parser.cpp src/http/read_buffer.cpp src/http/url.cpp
      src/http/http_message.cpp src/http/header_table.cpp"
sources_for() {
  case "$1" in
    request_parser | basic_credentials) echo "$http" ;;
    url) echo src/http/url.cpp ;;
    path) echo src/files/*.cpp ;;
    *) echo "unknown target: $1" >&2; exit 2 ;;
  esac
}

out="$root/build/fuzz"
work=${FUZZ_WORK:-$(mktemp -d "${TMPDIR:-/tmp}/troupe-fuzz.XXXXXX")}
mkdir -p "$out" "$work"
cd "$root"
for t in $targets; do
  echo "building $t"
  # shellcheck disable=SC2046
  clang++ -std=c++20 -O1 -g -Wall -Wextra -Werror -Isrc -DASIO_STANDALONE \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    "fuzz/${t}_fuzz.cpp" $(sources_for "$t") -o "$out/$t"
done

run() {
  t=$1
  rm -rf "$work/$t"
  mkdir -p "$work/$t/artifacts"
  cp -R "fuzz/corpus/$t" "$work/$t/corpus"
  "$out/$t" -dict=fuzz/http.dict -max_total_time="$seconds" -print_final_stats=1 ${FUZZ_FLAGS:-} \
    -artifact_prefix="$work/$t/artifacts/" "$work/$t/corpus" >"$work/$t/log" 2>&1
}

# One target per core while there are enough of them, else one after the other.
count=$(echo $targets | wc -w)
status=0
if [ "$(nproc)" -ge "$count" ]; then
  pids=""
  for t in $targets; do
    run "$t" &
    pids="$pids $!"
  done
  for pid in $pids; do wait "$pid" || status=1; done
else
  for t in $targets; do run "$t" || status=1; done
fi

for t in $targets; do
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/$t/log" | tail -n 1 || true)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t/log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/$t/log")
  echo "$t: ${execs:-?} execs, ${speed:-?} exec/s; ${done_line:-no final line, see $work/$t/log}"
  ls "$work/$t/artifacts" | sed "s|^|  finding: $work/$t/artifacts/|"
done
echo "logs and generated inputs: $work"
exit $status
