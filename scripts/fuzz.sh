#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The libFuzzer harnesses: builds them (./run build --fuzz, clang, into
# build/fuzz), replays each seed corpus in fuzz/corpus/<name>/, then fuzzes
# each for a bounded time. New inputs collect in build/fuzz/corpus/<name>/
# (the tree's corpus stays as it is); a crash, a leak or a broken check
# leaves its input in build/fuzz/findings/<name>/ and fails the run.
#
#   scripts/fuzz.sh [--seconds N] [NAME...]   (default 30 s each; all harnesses)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

seconds=30
names=()
while [ $# -gt 0 ]; do
    case $1 in
        --seconds) seconds=${2:?--seconds needs a number}; shift 2 ;;
        -*) echo "usage: scripts/fuzz.sh [--seconds N] [NAME...]" >&2; exit 2 ;;
        *) names+=("$1"); shift ;;
    esac
done
if [ ${#names[@]} -eq 0 ]; then
    for dir in "$top"/fuzz/corpus/*/; do names+=("$(basename "$dir")"); done
fi

"$top/run" build --fuzz
build=$top/build/fuzz

for name in "${names[@]}"; do
    fuzzer=$build/fuzz/fuzz_$name
    seeds=$top/fuzz/corpus/$name
    [ -x "$fuzzer" ] && [ -d "$seeds" ] || { echo "fuzz: no harness or corpus for $name" >&2; exit 2; }
    corpus=$build/corpus/$name
    findings=$build/findings/$name
    mkdir -p "$corpus" "$findings"
    options=(-artifact_prefix="$findings/" -timeout=10 -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1)
    [ -f "$top/fuzz/$name.dict" ] && options+=(-dict="$top/fuzz/$name.dict")

    echo "== fuzz $name: replay $(find "$seeds" -type f | wc -l) seeds"
    "$fuzzer" "${options[@]}" -runs=0 "$seeds" 2>"$findings/replay.log" ||
        { cat "$findings/replay.log" >&2; exit 1; }

    echo "== fuzz $name: $seconds s"
    # -max_total_time bounds the run; libFuzzer stops at the first finding.
    if ! "$fuzzer" "${options[@]}" -max_total_time="$seconds" "$corpus" "$seeds" 2>"$findings/run.log"; then
        tail -n 60 "$findings/run.log" >&2
        echo "fuzz $name: finding, input in $findings/" >&2
        exit 1
    fi
    grep -E '^stat::(number_of_executed_units|peak_rss_mb|new_units_added):' "$findings/run.log" |
        sed "s/^/fuzz $name: /"
    grep -E '^#[0-9]+' "$findings/run.log" | tail -n 1 | sed "s/^/fuzz $name: /"
done
