#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Valgrind memcheck over the unit and integration tests of a build: every
# test program runs under valgrind and fails on any memory error and on any
# definite or indirect leak. The processes the tests start (the agent, test
# peers) run outside valgrind. `./run test --memcheck` builds x86-64 and
# calls this.
#
#   scripts/memcheck.sh BUILD_DIR [ctest args...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: scripts/memcheck.sh BUILD_DIR [ctest args...]}; shift
jobs=${VELK_JOBS:-$(nproc 2>/dev/null || echo 2)}

# Not run under valgrind: velk_shared_library_exports is a CMake script that
# reads the library with nm, the completion tests run the shells and
# python_package_tests the Python interpreter, no program of ours; and
# agent_heap_calls_tests counts malloc through a counter that valgrind's own
# malloc takes the place of, so that it would count nothing.
exclude='velk_shared_library_exports|^completion\.|python_package_tests|agent_heap_calls_tests'

options=(--error-exitcode=1 --leak-check=full --show-leak-kinds=definite,indirect
         --errors-for-leak-kinds=definite,indirect --track-origins=yes --num-callers=30
         "--suppressions=$top/scripts/valgrind.supp")

logs=$build/Testing/Temporary
rm -f "$logs"/MemoryChecker.*.log
status=0
# Valgrind runs the programs some 20-50 times slower; each test's own bounds
# are generous enough for that, and the timeout here only stops a hang.
ctest --test-dir "$build" -T memcheck --output-on-failure -j "$jobs" --timeout 900 -E "$exclude" \
    --overwrite MemoryCheckCommand="$(command -v valgrind)" \
    --overwrite MemoryCheckCommandOptions="${options[*]}" "$@" || status=$?
if [ "$status" -ne 0 ]; then
    # The reports of the programs valgrind found fault with.
    for log in "$logs"/MemoryChecker.*.log; do
        [ -e "$log" ] || continue
        if grep -qE '== (ERROR SUMMARY: [1-9]|[0-9,]+ bytes in [0-9,]+ blocks are (definitely|indirectly) lost)' "$log"; then
            echo "== $log"
            cat "$log"
        fi
    done
    exit "$status"
fi
