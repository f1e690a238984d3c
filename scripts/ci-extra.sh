#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CI, after the tests: build the API reference, install the x86-64 build into a temporary prefix, check
# the installed manual pages and bash completion, build the example consumer
# against the installed tree both ways (CMake package and pkg-config), run
# the installed programs against a temporary agent, and build the benchmarks.
#
#   scripts/ci-extra.sh [BUILD_DIR]     (default: build/x86_64, as ./run test leaves it)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
build=${1:-$top/build/x86_64}
jobs=${VELK_JOBS:-$(nproc 2>/dev/null || echo 2)}

work=$(mktemp -d "${TMPDIR:-/tmp}/velk-ci-extra.XXXXXX")
agent_pid=
cleanup() {
    if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then kill -KILL "$agent_pid"; fi
    rm -rf "$work"
}
trap cleanup EXIT
step() { echo "== ci-extra: $*"; }

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
step "API reference (Doxygen; a warning fails it)"
# Doxygen is needed by this step alone, so it is installed here, not by ./run.
if ! command -v doxygen >/dev/null; then
    if [ "$(id -u)" -eq 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends doxygen >/dev/null
    else
        echo "doxygen is missing; install it with: sudo apt-get install -y doxygen" >&2
        exit 1
    fi
fi
# Configured again, so that the build finds it.
cmake "$build" >/dev/null
cmake --build "$build" --target doc >/dev/null

step "build and install into $work/prefix"
cmake --build "$build" -j "$jobs" --target VelkMessageServices lumo_platform_shared VelkMessageServicesAgent velkctl >/dev/null
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

libdir=$(dirname "$(find "$prefix" -name 'libVelkMessageServices.so' | head -n 1)")
soname=$(readelf -d "$libdir/libVelkMessageServices.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ "$soname" = libVelkMessageServices.so.2 ] || { echo "unexpected SONAME: $soname" >&2; exit 1; }
for f in include/VelkMessageServices/VelkMessageServicesCenter.h include/lumo-platform/lumo/lumo.h \
         bin/VelkMessageServicesAgent bin/velkctl lib/systemd/user/velkmessageservices-agent.socket; do
    [ -e "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
grep -q "^ExecStart=$prefix/bin/VelkMessageServicesAgent " "$prefix/lib/systemd/user/velkmessageservices-agent.service"
for f in README.md CHANGELOG.md LICENSE html/index.html html/classVelkMessageServicesCenter.html; do
    [ -e "$prefix/share/doc/velkmessageservices/$f" ] || { echo "not installed: share/doc/velkmessageservices/$f" >&2; exit 1; }
done

step "manual pages and completions"
# Each one in the source tree must be installed, and a page must render
# without a single warning from man (groff's complaints about the markup).
for page in velkctl.1 VelkMessageServicesAgent.8; do
    [ -f "packaging/man/$page" ] || { echo "   (packaging/man/$page is not in the tree)"; continue; }
    installed=$prefix/share/man/man${page##*.}/$page
    [ -f "$installed" ] || { echo "not installed: $installed" >&2; exit 1; }
    warnings=$(MANWIDTH=80 man -l --warnings "$installed" 2>&1 >/dev/null) || {
        echo "man cannot render $installed: $warnings" >&2; exit 1; }
    [ -z "$warnings" ] || { echo "man warns about $installed:" >&2; echo "$warnings" >&2; exit 1; }
done
# The completions, installed where each shell looks (the tests load them in
# their shells).
for f in share/bash-completion/completions/velkctl share/zsh/site-functions/_velkctl \
         share/fish/vendor_completions.d/velkctl.fish; do
    [ -f "$prefix/$f" ] || { echo "not installed: $prefix/$f" >&2; exit 1; }
done
bash -n "$prefix/share/bash-completion/completions/velkctl"
# shellcheck disable=SC2016
bash -c 'source "$1" && complete -p velkctl >/dev/null' completion "$prefix/share/bash-completion/completions/velkctl" || {
    echo "the installed bash completion does not register a completion for velkctl" >&2; exit 1; }
# A prefix of its own keeps a RUNPATH relative to the programs' place: they
# run from there as they are.
readelf -d "$prefix/bin/velkctl" | grep -q 'RUNPATH.*\[\$ORIGIN/\.\./lib' || {
    echo "the installed velkctl has no RUNPATH relative to its place" >&2; exit 1; }

step "example consumer with find_package(VelkMessageServices CONFIG)"
cmake -S examples/consumer -B "$work/consumer-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer-cmake" >/dev/null

step "example consumer with pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
g++ -std=c++20 -Wall -Wextra -Werror examples/consumer/main.cpp -o "$work/consumer-pkg-config" \
    $(pkg-config --cflags --libs 'velkmessageservices >= 0.2') -Wl,-rpath,"$libdir"

step "installed programs against a temporary agent"
export LUMO_SERVICE_DIR=$work/services
mkdir -m 700 "$LUMO_SERVICE_DIR"
# The consumers fail cleanly with no agent.
if "$work/consumer-cmake/consumer" 2>/dev/null; then echo "consumer answered without an agent" >&2; exit 1; fi
"$prefix/bin/VelkMessageServicesAgent" --policy "$prefix/share/velkmessageservices/policy.example.json" \
    2>"$work/agent.log" &
agent_pid=$!
for _ in $(seq 1 200); do grep -q "serving " "$work/agent.log" && break; sleep 0.05; done
"$work/consumer-cmake/consumer" | grep -qx "service: direct"
"$work/consumer-pkg-config" | grep -qx "callback interval: 10"
"$prefix/bin/velkctl" --json expire | grep -q '"callbackInterval":3600'
kill -TERM "$agent_pid"
wait "$agent_pid"
agent_pid=

# The encoded values of lumo/lumo_encoded.h, the platform's one public
# surface for answering with bytes encoded ahead, as a program built against
# the install uses them: it stands in for the agent, and the consumer hears
# its encoded answer.
step "encoded answers through the installed platform"
cmake -S examples/encoded_answer -B "$work/encoded-answer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/encoded-answer" >/dev/null
"$work/encoded-answer/encoded_answer" 1 >"$work/encoded-answer.out" 2>&1 &
agent_pid=$!
for _ in $(seq 1 200); do grep -q "serving" "$work/encoded-answer.out" && break; sleep 0.05; done
"$work/consumer-cmake/consumer" >"$work/consumer-encoded.out"
grep -qx "service: encoded" "$work/consumer-encoded.out"
grep -qx "callback interval: 42" "$work/consumer-encoded.out"
wait "$agent_pid" || { cat "$work/encoded-answer.out" >&2; echo "encoded_answer failed" >&2; exit 1; }
agent_pid=
# --- systemd unit hardening: the installed service unit's exposure, as
# systemd-analyze rates it offline, stays at 3.0 or below (the threshold is
# in tenths), and the unit passes systemd's own checks.
step "systemd service unit: verify and exposure"
unit=$prefix/lib/systemd/user/velkmessageservices-agent.service
# Its Documentation= names the manual pages, which verify looks up with man:
# the installed ones.
MANPATH=$prefix/share/man: systemd-analyze verify "$unit"
exposure=$(systemd-analyze security --offline=true "$unit" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
echo "exposure: $exposure"
systemd-analyze security --offline=true --threshold=30 "$unit" >/dev/null ||
    { echo "the service unit's exposure $exposure is above 3.0" >&2; exit 1; }
# Every system call that the unit's command makes, socket-activated,
# answering, reloading and stopping (traced with strace), is one that the
# unit's SystemCallFilter= lines let through.
step "systemd service unit: the agent's system calls pass its filter"
syscalls_of() {  # names and @sets -> the system calls they stand for, one a line
    local x
    for x in "$@"; do
        case $x in
            @*) # shellcheck disable=SC2046
                syscalls_of $(systemd-analyze syscall-filter "$x" | sed 1d | grep -v '#') ;;
            *) echo "$x" ;;
        esac
    done
}
# shellcheck disable=SC2046
syscalls_of $(sed -n 's/^SystemCallFilter=\([^~]\)/\1/p' "$unit") | sort -u >"$work/allowed"
# shellcheck disable=SC2046
syscalls_of $(sed -n 's/^SystemCallFilter=~//p' "$unit") | sort -u >"$work/denied"
read -r -a exec_start <<<"$(sed -n 's/^ExecStart=//p' "$unit")"
traced_dir=$work/traced-services
mkdir -m 700 "$traced_dir"
traced_socket=$traced_dir/org.velk.velkmessageservices.VelkMessageServicesAgent
LUMO_SERVICE_DIR=$traced_dir strace -f -qq -o "$work/trace" systemd-socket-activate -l "$traced_socket" \
    -E LUMO_SERVICE_DIR "${exec_start[@]}" --policy "$prefix/share/velkmessageservices/policy.example.json" \
    2>"$work/traced-agent.log" &
tracer_pid=$!
for _ in $(seq 1 200); do [ -S "$traced_socket" ] && break; sleep 0.05; done
LUMO_SERVICE_DIR=$traced_dir "$prefix/bin/velkctl" route | grep -q "callback interval: 300"
LUMO_SERVICE_DIR=$traced_dir "$prefix/bin/velkctl" expire | grep -q "callback interval: 3600"
traced_agent=$(pgrep -P "$tracer_pid")
kill -HUP "$traced_agent"
for _ in $(seq 1 200); do grep -q "SIGHUP: policy reloaded" "$work/traced-agent.log" && break; sleep 0.05; done
kill -TERM "$traced_agent"
wait "$tracer_pid"
grep -q "]: stopped" "$work/traced-agent.log"
# From the agent's own execve on (what systemd-socket-activate does first is
# systemd's part, before the filter applies).
sed -n '/execve("[^"]*VelkMessageServicesAgent"/,$p' "$work/trace" | awk '{print $2}' | sed -n 's/^\([a-z0-9_]*\)(.*/\1/p' |
    sort -u >"$work/used"
echo "system calls made: $(wc -l <"$work/used")"
outside=$(comm -23 "$work/used" "$work/allowed" | tr '\n' ' ')
refused=$(comm -12 "$work/used" "$work/denied" | tr '\n' ' ')
[ -z "$outside$refused" ] || { echo "the unit's filter would refuse: $outside$refused" >&2; exit 1; }
# --- end of the systemd unit check

# --- GLib example: the library driven from a GLib main loop through the
# main queue's descriptor, against the installed tree and a real agent.
step "GLib example against a temporary agent"
cmake -S examples/glib -B "$work/glib" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/glib" >/dev/null
"$prefix/bin/VelkMessageServicesAgent" 2>"$work/glib-agent.log" &
agent_pid=$!
for _ in $(seq 1 200); do grep -q "serving " "$work/glib-agent.log" && break; sleep 0.05; done
"$work/glib/glib_example" 10 >"$work/glib.out"
grep -qx "routing: service default, callback interval 300" "$work/glib.out"
grep -qx "expire state: 0, callback interval 3600" "$work/glib.out"
# The same with /proc hidden (a private mount namespace and an empty tmpfs
# over /proc, as some sandboxes run programs): the main queue's descriptor
# is its loop's own and needs nothing from /proc.
status=0
sh tests/support/without_proc.sh "$work/glib/glib_example" 10 >"$work/glib-without-proc.out" 2>&1 || status=$?
if [ "$status" -eq 77 ]; then
    echo "no mount namespace can be made here: the GLib example without /proc is skipped"
else
    [ "$status" -eq 0 ] || { cat "$work/glib-without-proc.out" >&2; echo "glib_example without /proc: status $status" >&2; exit 1; }
    grep -qx "routing: service default, callback interval 300" "$work/glib-without-proc.out"
    grep -qx "expire state: 0, callback interval 3600" "$work/glib-without-proc.out"
fi
# An agent that never answers: the example gives up with status 2.
kill -STOP "$agent_pid"
status=0
"$work/glib/glib_example" 1 >/dev/null 2>&1 || status=$?
kill -CONT "$agent_pid"
[ "$status" -eq 2 ] || { echo "glib_example: status $status with a silent agent, expected 2" >&2; exit 1; }
kill -TERM "$agent_pid"
wait "$agent_pid"
agent_pid=
# --- end of the GLib example

# --- The C surface, against the installed tree: every installed header as
# strict C11 (each included first in a unit of its own, as a C program
# would: GCC takes `#pragma once` in the file it is handed as a mistake).
step "installed headers as C11"
for header in $(cd "$prefix/include" && find . -name '*.h' | sed 's|^\./||' | sort); do
    printf '#include <%s>\nint velk_header_check;\n' "${header#lumo-platform/}" |
        gcc -x c -std=c11 -Wall -Wextra -Wpedantic -Werror -fsyntax-only \
            -I"$prefix/include" -I"$prefix/include/lumo-platform" - ||
        { echo "$header does not compile as C11" >&2; exit 1; }
done
[ -e "$prefix/share/doc/velkmessageservices/html/velk__center_8h.html" ] ||
    { echo "velk_center.h is not in the API reference" >&2; exit 1; }
# The ABI of both libraries against the dumps recorded for their SONAMEs
# (abi/): a removed or changed symbol fails. The 32-bit build too, when
# .ci/run has left one.
step "ABI against abi/ (abidiff)"
scripts/check-abi.sh "$build"
if [ -f "$top/build/m32/src/libVelkMessageServices.so" ]; then
    scripts/check-abi.sh "$top/build/m32"
fi

# The C example (examples/c, its own poll() loop) against the install, built
# with CMake and with pkg-config, and run against a real agent: answered,
# no agent, and the agent killed with requests in flight; the example
# itself fails when any request is heard twice (status 3) or not at all (2).
step "C example against a temporary agent"
cmake -S examples/c -B "$work/c-example" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/c-example" >/dev/null
c_example=$work/c-example/c_example
# shellcheck disable=SC2046
gcc -std=c11 -Wall -Wextra -Wpedantic -Werror examples/c/main.c -o "$work/c-example-pkg-config" \
    $(pkg-config --cflags --libs velkmessageservices) -Wl,-rpath,"$libdir"
c_dir=$work/c-services
mkdir -m 700 "$c_dir"
export LUMO_SERVICE_DIR=$c_dir
status=0
"$c_example" 6 >"$work/c-no-agent.out" 2>/dev/null || status=$?
[ "$status" -eq 1 ] || { echo "c_example without an agent: status $status, expected 1" >&2; exit 1; }
[ "$(grep -c ': no agent (no socket at ' "$work/c-no-agent.out")" -eq 6 ]
"$prefix/bin/VelkMessageServicesAgent" --policy "$prefix/share/velkmessageservices/policy.example.json" \
    2>"$work/c-agent.log" &
agent_pid=$!
for _ in $(seq 1 200); do grep -q "serving " "$work/c-agent.log" && break; sleep 0.05; done
grep -q "serving " "$work/c-agent.log" || { cat "$work/c-agent.log" >&2; echo "the agent did not start" >&2; exit 1; }
for program in "$c_example" "$work/c-example-pkg-config"; do
    "$program" 6 >"$work/c-answered.out"
    [ "$(grep -c '^request [0-9]: routing: answered, callback interval 10$' "$work/c-answered.out")" -eq 3 ]
    [ "$(grep -c '^request [0-9]: expire state: answered, callback interval 3600$' "$work/c-answered.out")" -eq 3 ]
done
# In flight: the agent stopped while the example sends, then killed.
kill -STOP "$agent_pid"
"$c_example" 8 >"$work/c-killed.out" 2>&1 &
example_pid=$!
for _ in $(seq 1 200); do grep -q "^sent 8$" "$work/c-killed.out" && break; sleep 0.05; done
kill -KILL "$agent_pid"
{ wait "$agent_pid"; } 2>/dev/null || true
agent_pid=
status=0
wait "$example_pid" || status=$?
[ "$status" -eq 1 ] || { cat "$work/c-killed.out" >&2; echo "c_example, agent killed: status $status, expected 1" >&2; exit 1; }
[ "$(grep -c ': agent went away (' "$work/c-killed.out")" -eq 8 ] ||
    { cat "$work/c-killed.out" >&2; echo "c_example: not every request ended once with 'agent went away'" >&2; exit 1; }

# The Python package from the install: pytest (python/tests) against the
# installed library and agent, the package found through the prefix's
# Python path alone.
step "Python package (installed) against a real agent"
python_dir=$prefix/lib/python3/dist-packages
installed=$(PYTHONPATH=$python_dir /usr/bin/python3 -c 'import velkmessageservices; print(velkmessageservices.__file__)')
case $installed in "$python_dir"/*) ;; *) echo "the package came from $installed, not the install" >&2; exit 1 ;; esac
# The tests run from a copy: `python3 -m` puts the folder it runs in first on
# the path, and python/ holds the package's sources.
mkdir "$work/python-tests"
cp -r python/tests python/pytest.ini "$work/python-tests/"
(cd "$work/python-tests" && PYTHONPATH=$python_dir PYTHONDONTWRITEBYTECODE=1 \
    VELK_AGENT=$prefix/bin/VelkMessageServicesAgent /usr/bin/python3 -m pytest -q -p no:cacheprovider tests)
export LUMO_SERVICE_DIR=$work/services
# --- end of the C surface

# The tests' build leaves the benchmarks out (their library is installed
# only for them); they must still build, with our warnings as errors.
step "the benchmarks build"
./run build --bench

step "passed"
