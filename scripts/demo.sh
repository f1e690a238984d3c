#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The main job: start VelkMessageServicesAgent on a private service directory
# with its built-in policy, ask it a routing and an expire-state question
# through velkctl (with the library's log lines showing), print the answers
# and stop the agent. Exits 0 only when both questions were answered.
#
#   scripts/demo.sh BUILD_DIR
set -uo pipefail

build=${1:?usage: scripts/demo.sh BUILD_DIR}
agent=$build/agent/VelkMessageServicesAgent
velkctl=$build/tools/velkctl/velkctl
for program in "$agent" "$velkctl"; do
    if [ ! -x "$program" ]; then
        echo "demo: $program is not built" >&2
        exit 1
    fi
done

# A private service directory: the agent's socket lives there and nowhere
# else, so the demo never meets another agent on this machine.
service_dir=$(mktemp -d "${TMPDIR:-/tmp}/velk-demo.XXXXXX")
agent_log=$service_dir/agent.log
agent_pid=
cleanup() {
    if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then
        kill -KILL "$agent_pid" 2>/dev/null
        wait "$agent_pid" 2>/dev/null
    fi
    rm -rf "$service_dir"
}
trap cleanup EXIT
export LUMO_SERVICE_DIR=$service_dir
# The built-in policy, whatever policy file the user keeps in ~/.config.
export XDG_CONFIG_HOME=$service_dir

section() { printf '\n== %s\n' "$*"; }

section "starting the agent (built-in policy) in $service_dir"
"$agent" -v 2>"$agent_log" &
agent_pid=$!
for _ in $(seq 1 200); do
    grep -q "serving " "$agent_log" 2>/dev/null && break
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 0.05
done
if ! grep -q "serving " "$agent_log" 2>/dev/null; then
    echo "demo: the agent did not start:" >&2
    cat "$agent_log" >&2
    exit 1
fi
cat "$agent_log"
shown=$(wc -l <"$agent_log")

answered=0
ask() {
    section "velkctl $*"
    if "$velkctl" "$@"; then
        answered=$((answered + 1))
    else
        echo "demo: velkctl $* got no answer" >&2
    fi
}
ask -v route --guid 6F1C2A9E-0B7D-4E55-9A63-2D8E4C1B7F00 --chat chat-0F3B7C2E --error 0
ask -v expire --guid 6F1C2A9E-0B7D-4E55-9A63-2D8E4C1B7F00

section "stopping the agent (SIGTERM)"
kill -TERM "$agent_pid"
status=0
wait "$agent_pid" || status=$?
agent_pid=
section "the agent's log since it started"
tail -n +"$((shown + 1))" "$agent_log"
if [ "$status" -ne 0 ]; then
    echo "demo: the agent exited with status $status" >&2
    exit 1
fi

section "done: $answered of 2 questions answered"
[ "$answered" -eq 2 ]
