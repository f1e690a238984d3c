#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the benchmarks of an x86-64 build configured with
# -DVELK_BUILD_BENCHMARKS=ON:
#
#   scripts/bench.sh BUILD_DIR [--quick] [--rounds=N] [--pin=C,S] [--connections=N]
#
# 1. bench_codec (Google Benchmark): encoding and decoding the messages;
# 2. bench_loop (Google Benchmark): the queues' event loop against sd-event;
# 3. bench_policy_load: the agent's policy loader on 20,000 and 200,000
#    values, the time per value of each;
# 4. bench_memory: the agent's resident size around a crowd of 2,000
#    connections, and a client's allocator figures over agent restarts
#    (1,000; 100 with --quick);
# 5. velk_bench: the library against the real agent, side by side with a raw
#    AF_UNIX socket (blocking and epoll), sd-bus peer to peer and ZeroMQ,
#    interleaved round by round, then many client processes at once (the
#    library, a raw epoll server and a ZeroMQ ROUTER, each on four loops),
#    and the targets, each with its same-round ratio, met or missed, for
#    this run's pinning (--pin: pinned; none: unpinned). Its table goes to
#    standard output and its figures to BUILD_DIR/bench/bench-results.json;
# 6. velk_bench_monitor: the agent's throughput at 256 in flight with one
#    velkctl monitor attached and with none, in interleaved rounds;
# 7. with strace installed: system calls per request on each side, ours and
#    the raw epoll peer (scripts/syscalls_per_request.sh);
# 8. with VELK_BENCH_COUNTS=1 and valgrind installed: instructions,
#    allocations and system calls per round trip
#    (scripts/callgrind_round_trip.sh).
#
# Settings (environment; the options above win):
#   VELK_BENCH_QUICK=1        fewer requests: a few minutes in all (the full
#                             run, a million requests per client, takes
#                             about ten)
#   VELK_BENCH_ROUNDS=N       rounds of the comparison (default 5)
#   VELK_BENCH_PIN=C,S        clients on processor C, servers on S; unset:
#                             where the scheduler puts them
#   VELK_BENCH_CONNECTIONS=N  client processes of the many-connections shape
#                             (default 1000; 0 leaves it out)
#   VELK_BENCH_AGENT_ARGS     extra agent arguments (for instance its loop
#                             threads), split at spaces
#   VELK_BENCH_MIN_TIME       seconds per codec benchmark (default 0.2)
#   VELK_BENCH_MONITOR_STALLED=1  velk_bench_monitor stops its monitor once
#                             attached: the agent then only counts drops
set -euo pipefail

build=${1:?usage: bench.sh BUILD_DIR [velk_bench options]}
shift
bench=$build/bench
here=$(cd "$(dirname "$0")" && pwd)

for program in bench_codec bench_loop bench_policy_load bench_memory velk_bench; do
    if [ ! -x "$bench/$program" ]; then
        echo "bench.sh: $bench/$program is missing; configure $build with -DVELK_BUILD_BENCHMARKS=ON and build it" >&2
        exit 1
    fi
done

# The codec runs on the clients' processor when pinned.
pin=${VELK_BENCH_PIN:-}
for arg in "$@"; do
    case $arg in --pin=*) pin=${arg#--pin=} ;; esac
done
taskset=()
[ -n "$pin" ] && taskset=(taskset -c "${pin%%,*}")

echo "== bench_codec"
"${taskset[@]}" "$bench/bench_codec" --benchmark_min_time="${VELK_BENCH_MIN_TIME:-0.2}" 2>&1 |
    grep -v '^\*\*\*WARNING\*\*\* Library was built as DEBUG'

echo
echo "== bench_loop (the queues' event loop against sd-event: a readiness and a post)"
"${taskset[@]}" "$bench/bench_loop" --benchmark_min_time="${VELK_BENCH_MIN_TIME:-0.2}" 2>&1 |
    grep -v '^\*\*\*WARNING\*\*\* Library was built as DEBUG'

echo
echo "== bench_policy_load"
"${taskset[@]}" "$bench/bench_policy_load"

echo
echo "== bench_memory"
"$bench/bench_memory" flood
if [ "${VELK_BENCH_QUICK:-0}" = 1 ]; then restarts=100; else restarts=1000; fi
for arg in "$@"; do
    case $arg in --quick) restarts=100 ;; esac
done
"$bench/bench_memory" restarts --restarts="$restarts"

echo
echo "== velk_bench $*"
"$bench/velk_bench" --json="$bench/bench-results.json" "$@"

if [ -x "$bench/velk_bench_monitor" ]; then
    echo
    "$bench/velk_bench_monitor" "$@"
fi

if command -v strace >/dev/null; then
    echo
    echo "== system calls per request, ours and the raw epoll peer"
    "$here/syscalls_per_request.sh" "$build" 2000
fi

if [ "${VELK_BENCH_COUNTS:-0}" = 1 ] && command -v valgrind >/dev/null; then
    echo
    "$here/callgrind_round_trip.sh" "$build" 500
fi
