#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Per-round-trip costs, counted rather than timed:
#
#   scripts/callgrind_round_trip.sh BUILD_DIR [COUNT]
#
# For each client mode (the message service alone, the library against
# velk_bench_server, the library against the real agent, in its plain and
# outcome forms and through the C entry point; sequential, and the message
# service with 16 in flight) it runs velk_bench_client_loop twice,
# with COUNT and 2*COUNT round trips, so that start-up and warm-up cancel out
# of the difference:
#   * under callgrind (following the server it starts): instructions and
#     allocations (calls to malloc) per round trip, client and server;
#   * under strace -c, if installed: system calls per round trip of the
#     client alone and of client and server together (-f).
# Then the hottest functions of the sequential message-service run.
# Needs valgrind; x86-64 build only (valgrind does not run the -m32 one).
set -euo pipefail

build=${1:?usage: callgrind_round_trip.sh BUILD_DIR [COUNT]}
count=${2:-1000}
loop=$build/bench/velk_bench_client_loop
[ -x "$loop" ] || { echo "callgrind_round_trip: $loop not built (configure with -DVELK_BUILD_BENCHMARKS=ON)" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "callgrind_round_trip: valgrind is not installed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velk-callgrind-XXXXXX")
trap 'rm -rf "$work"' EXIT

# profile PREFIX ARGS...: the loop and the server it starts under callgrind,
# one output file per process (PREFIX.PID).
profile() {
    local prefix=$1; shift
    valgrind --tool=callgrind --trace-children=yes --callgrind-out-file="$prefix.%p" "$loop" "$@" >/dev/null 2>&1
}

# profile_of PREFIX client|server: the output file of that side.
profile_of() {
    local f side
    for f in "$1".*; do
        side=server
        grep -q '^cmd: .*velk_bench_client_loop' "$f" && side=client
        if [ "$side" = "$2" ]; then
            echo "$f"
            return 0
        fi
    done
    echo "callgrind_round_trip: no $2 profile for $1" >&2
    return 1
}

instructions() { awk '/^summary:/ { print $2 }' "$1"; }

# Calls to malloc over the whole run, summed over its callers.
malloc_calls() {
    callgrind_annotate --tree=caller "$1" 2>/dev/null | awk '
        /^ *$/ { sum = 0; next }
        /^ *[0-9,]+ .*< / { if (match($0, /\(([0-9,]+)x\)/)) { n = substr($0, RSTART + 1, RLENGTH - 3); gsub(",", "", n); sum += n } next }
        /\*  .*malloc\.c:malloc \[/ { total += sum; sum = 0; next }
        /\* / { sum = 0 }
        END { print total + 0 }'
}

# per_round_trip A B: (B - A) / count, one decimal.
per_round_trip() { awk -v a="$1" -v b="$2" -v n="$count" 'BEGIN { printf "%.1f", (b - a) / n }'; }

# strace_calls FILE [SYSCALL]: calls in an strace -c summary (total by default).
strace_calls() {
    awk -v name="${2:-total}" '$NF == name { print ($4 ~ /^[0-9]+$/) ? $4 : $3; found = 1 } END { if (!found) print 0 }' "$1"
}

# strace_breakdown A B: the system calls made per round trip, by name.
strace_breakdown() {
    local name d line=""
    while read -r name; do
        d=$(per_round_trip "$(strace_calls "$1" "$name")" "$(strace_calls "$2" "$name")")
        if awk -v d="$d" 'BEGIN { exit !(d >= 0.05) }'; then line+="$name $d  "; fi
    done < <(awk '$NF ~ /^[a-z_0-9]+$/ && $NF != "syscall" && $NF != "total" { print $NF }' "$2")
    echo "$line"
}

have_strace=0
command -v strace >/dev/null && have_strace=1

printf '%-34s %12s %12s %12s %12s %12s %12s\n' "per round trip (COUNT=$count)" "client Ir" "client mallocs" \
    "server Ir" "server mallocs" "client sys" "both sys"
details=()
run_mode() {
    local label=$1 tag=$2; shift 2
    local one=$work/$tag.1 two=$work/$tag.2
    profile "$one" "$@" "$count" "${in_flight[@]}"
    profile "$two" "$@" "$((2 * count))" "${in_flight[@]}"
    local c1 c2 s1 s2
    c1=$(profile_of "$one" client) c2=$(profile_of "$two" client)
    s1=$(profile_of "$one" server) s2=$(profile_of "$two" server)
    local sys_client=- sys_both=-
    if [ $have_strace -eq 1 ]; then
        strace -c -o "$one.sc" "$loop" "$@" "$count" "${in_flight[@]}"
        strace -c -o "$two.sc" "$loop" "$@" "$((2 * count))" "${in_flight[@]}"
        strace -f -c -o "$one.sf" "$loop" "$@" "$count" "${in_flight[@]}"
        strace -f -c -o "$two.sf" "$loop" "$@" "$((2 * count))" "${in_flight[@]}"
        sys_client=$(per_round_trip "$(strace_calls "$one.sc")" "$(strace_calls "$two.sc")")
        sys_both=$(per_round_trip "$(strace_calls "$one.sf")" "$(strace_calls "$two.sf")")
        details+=("$label, client: $(strace_breakdown "$one.sc" "$two.sc")")
        details+=("$label, client+server: $(strace_breakdown "$one.sf" "$two.sf")")
    fi
    printf '%-34s %12s %12s %12s %12s %12s %12s\n' "$label" \
        "$(per_round_trip "$(instructions "$c1")" "$(instructions "$c2")")" \
        "$(per_round_trip "$(malloc_calls "$c1")" "$(malloc_calls "$c2")")" \
        "$(per_round_trip "$(instructions "$s1")" "$(instructions "$s2")")" \
        "$(per_round_trip "$(malloc_calls "$s1")" "$(malloc_calls "$s2")")" \
        "$sys_client" "$sys_both"
}

in_flight=()
run_mode "message service, sequential" lumo lumo
run_mode "library+bench server, sequential" library_bench library-reply-server
run_mode "library+agent, sequential" library_agent library
run_mode "  outcome form, sequential" library_outcome library-outcome
run_mode "  C entry point, sequential" library_c library-c
in_flight=(16)
run_mode "message service, 16 in flight" lumo16 lumo

if [ ${#details[@]} -gt 0 ]; then
    echo
    echo "System calls per round trip:"
    for line in "${details[@]}"; do echo "  $line"; done
else
    echo "(strace is not installed: no system-call counts)"
fi

# hottest FILE TITLE: the top of a profile by exclusive instructions.
hottest() {
    echo
    echo "$2"
    callgrind_annotate "$1" 2>/dev/null |
        awk '/file:function/ { on = 1; getline; next } on && NF { print "  " $0; next } on { exit }' |
        head -"${3:-20}" | sed -e 's| \[/[^]]*\]$||' -e "s|$(cd "$(dirname "$0")/.." && pwd)/||" | cut -c1-160 || true
}
hottest "$(profile_of "$work/lumo.2" client)" \
    "Hottest functions, message service sequential, client (exclusive Ir over $((2 * count)) round trips and start-up):"
hottest "$(profile_of "$work/lumo.2" server)" "The same, velk_bench_server:" 12
