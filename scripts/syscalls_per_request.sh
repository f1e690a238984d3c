#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# System calls per request on each side, counted (strace -c), for the
# platform's message service and for the raw epoll peer of the comparison:
#
#   scripts/syscalls_per_request.sh BUILD_DIR [COUNT]
#
# Each shape runs twice, with COUNT and 2*COUNT requests, so that start-up,
# connecting and warm-up cancel out of the difference. Ours: the client loop
# (velk_bench_client_loop) against velk_bench_server, and the library against
# the real agent; the client is counted alone (strace -c) and with the
# server it starts (strace -f -c), the server's share is the difference. Raw
# epoll: velk_bench_raw's server and client, each under its own strace.
# Needs strace; x86-64 build with the benchmarks.
set -euo pipefail

build=${1:?usage: syscalls_per_request.sh BUILD_DIR [COUNT]}
count=${2:-2000}
bench=$build/bench
for program in velk_bench_client_loop velk_bench_raw; do
    [ -x "$bench/$program" ] || { echo "syscalls_per_request: $bench/$program is not built" >&2; exit 1; }
done
command -v strace >/dev/null || { echo "syscalls_per_request: strace is not installed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velk-syscalls-XXXXXX")
server_pid=
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# calls FILE [NAME]: the calls of an strace -c summary (all by default).
calls() {
    awk -v name="${2:-total}" '$NF == name { print ($4 ~ /^[0-9]+$/) ? $4 : $3; found = 1 } END { if (!found) print 0 }' "$1"
}
# breakdown A B: the calls per request by name, the most frequent first.
breakdown() {
    local name
    while read -r name; do
        printf '%s %s\n' "$(per_request "$(calls "$1" "$name")" "$(calls "$2" "$name")")" "$name"
    done < <(awk '$NF ~ /^[a-z_0-9]+$/ && $NF != "syscall" && $NF != "total" { print $NF }' "$2") |
        awk '$1 >= 0.01' | sort -rn | awk '{ printf "%s%s %s", sep, $2, $1; sep = ", " }'
}
details=()
# per_request A B: (B - A) / count, one decimal.
per_request() { awk -v a="$1" -v b="$2" -v n="$count" 'BEGIN { printf "%.2f", (b - a) / n }'; }

# ours LABEL MODE [IN_FLIGHT]: client and server per request.
ours() {
    local label=$1 mode=$2; shift 2
    local n
    for n in 1 2; do
        strace -c -o "$work/c$n" "$bench/velk_bench_client_loop" "$mode" "$((n * count))" "$@" >/dev/null
        strace -f -c -o "$work/b$n" "$bench/velk_bench_client_loop" "$mode" "$((n * count))" "$@" >/dev/null
    done
    local client both
    client=$(per_request "$(calls "$work/c1")" "$(calls "$work/c2")")
    both=$(per_request "$(calls "$work/b1")" "$(calls "$work/b2")")
    printf '%-40s %10s %10s\n' "$label" "$client" "$(awk -v a="$client" -v b="$both" 'BEGIN { printf "%.2f", b - a }')"
    details+=("$label, client: $(breakdown "$work/c1" "$work/c2")" "$label, both sides: $(breakdown "$work/b1" "$work/b2")")
}

# raw LABEL PHASE_OPTIONS...: the raw epoll peer, client and server.
raw() {
    local label=$1; shift
    local n
    for n in 1 2; do
        local socket=$work/raw.sock
        rm -f "$socket"
        strace -c -o "$work/rs$n" "$bench/velk_bench_raw" serve epoll "$socket" 60 200 &
        server_pid=$!
        for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
        local served
        served=$(pgrep -P "$server_pid" | head -1)
        strace -c -o "$work/rc$n" "$bench/velk_bench_raw" client epoll --address="$socket" --server-pid="$served" \
            --request-bytes=60 --reply-bytes=200 --warm-up=100 --total-count=0 --time-limit=60 \
            $(printf -- "${*//COUNT/$((n * count))} ") >/dev/null
        kill "$served"
        wait "$server_pid" 2>/dev/null || true
        server_pid=
    done
    printf '%-40s %10s %10s\n' "$label" "$(per_request "$(calls "$work/rc1")" "$(calls "$work/rc2")")" \
        "$(per_request "$(calls "$work/rs1")" "$(calls "$work/rs2")")"
    details+=("$label, client: $(breakdown "$work/rc1" "$work/rc2")" "$label, server: $(breakdown "$work/rs1" "$work/rs2")")
}

printf '%-40s %10s %10s\n' "system calls per request (COUNT=$count)" client server
ours "ours: message service, 1 in flight" lumo
raw "raw epoll, 1 in flight" --latency-count=COUNT --throughput-count=0 --in-flight=1
ours "ours: message service, 16 in flight" lumo 16
raw "raw epoll, 16 in flight" --latency-count=0 --throughput-count=COUNT --in-flight=16
ours "ours: library + agent, 1 in flight" library

echo
echo "By call, per request:"
for line in "${details[@]}"; do echo "  $line"; done
