#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the benchmarks of an x86-64 build configured with
# -DVELK_BUILD_BENCHMARKS=ON and prints a summary:
#
#   scripts/bench.sh BUILD_DIR
#
# 1. bench_codec (repeated, medians), then rounds of baseline_raw_socket and
#    bench_round_trip taken in turn, so that the raw socket and the message
#    service meet the same machine conditions; their JSON is kept in a
#    temporary directory;
# 2. the summary table (velk_bench_summary): raw socket, message service and
#    library side by side, sequential latency in us and pipelined requests/s,
#    with the ratio to the raw socket; medians over the rounds;
# 3. when valgrind is installed, instructions, allocations and system calls
#    per round trip (scripts/callgrind_round_trip.sh).
#
# Settings (environment):
#   VELK_BENCH_MIN_TIME     seconds per benchmark run (default 0.3)
#   VELK_BENCH_ROUNDS       rounds of raw socket + round trips (default 3)
#   VELK_BENCH_COUNTS=0     skips step 3
#   VELK_BENCH_PIN=CLIENT_CPU,SERVER_CPU
#                           bind the benchmark programs and the processes
#                           they start to two fixed processors
# The defaults keep the whole run well under two minutes.
set -euo pipefail

build=${1:?usage: bench.sh BUILD_DIR}
bench=$build/bench
min_time=${VELK_BENCH_MIN_TIME:-0.3}
rounds=${VELK_BENCH_ROUNDS:-3}
here=$(cd "$(dirname "$0")" && pwd)

for program in bench_codec baseline_raw_socket bench_round_trip velk_bench_summary; do
    if [ ! -x "$bench/$program" ]; then
        echo "bench.sh: $bench/$program is missing; configure $build with -DVELK_BUILD_BENCHMARKS=ON and build it" >&2
        exit 1
    fi
done

pin=()
if [ -n "${VELK_BENCH_PIN:-}" ]; then
    pin=(taskset -c "${VELK_BENCH_PIN%%,*}")
fi

out=$(mktemp -d "${TMPDIR:-/tmp}/velk-bench-results-XXXXXX")
trap 'rm -rf "$out"' EXIT

# run PROGRAM JSON [ARGS...]: the benchmark's own table goes to standard
# error, its figures to JSON.
run() {
    local program=$1 json=$2; shift 2
    echo "== $program $*" >&2
    "${pin[@]}" "$bench/$program" --benchmark_min_time="$min_time" --benchmark_out="$json" \
        --benchmark_out_format=json "$@" 2>&1 | grep -v '^\*\*\*WARNING\*\*\* Library was built as DEBUG' >&2
}

run bench_codec "$out/codec.json" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
files=("$out/codec.json")
for round in $(seq 1 "$rounds"); do
    run baseline_raw_socket "$out/raw.$round.json"
    run bench_round_trip "$out/round_trip.$round.json"
    files+=("$out/raw.$round.json" "$out/round_trip.$round.json")
done

echo
"$bench/velk_bench_summary" "${files[@]}"

if [ "${VELK_BENCH_COUNTS:-1}" != 0 ] && command -v valgrind >/dev/null; then
    echo
    "$here/callgrind_round_trip.sh" "$build" 500
fi
