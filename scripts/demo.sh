#!/usr/bin/env bash
# The main job: start the agent, ask it, stop it. (The agent arrives with its
# own change; until then this says so.)
set -euo pipefail
dir=$1
if [ ! -x "$dir/agent/VelkMessageServicesAgent" ]; then
    echo "VelkMessageServices: the agent is not built yet; nothing to demonstrate."
    exit 0
fi
