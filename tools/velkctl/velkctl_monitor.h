// SPDX-License-Identifier: Apache-2.0
// velkctl monitor: the agent's traffic as it passes, one line per request
// and its answer, until Ctrl-C.
#pragma once

#include <optional>
#include <string>

#include "lumo/lumo.h"
#include "velkctl_options.h"

namespace velk::ctl {

// Which events are printed: all, or those of one kind and/or one GUID.
struct monitor_filter {
    std::optional<std::string> kind;  // a command word
    std::optional<std::string> guid;

    bool passes(lumo_object_t event) const;
};

// One event as a line of text (without the newline):
// "2026-12-24T00:30:05.123456Z pid 812 route GUID "m" chat "c" error 0 ->
//  answered from /route/default interval 300 {"Service":"default"} in 57 us"
std::string event_text(lumo_object_t event);
// One event as a JSON object (without the last newline): its entries as the
// agent sent them, on one line for indent -1, else indented (json_text).
std::string event_json(lumo_object_t event, int indent);
// "N events dropped", or {"dropped": N} for --json.
std::string dropped_text(long long count, bool json, int indent);

// Runs the monitor the options describe; its exit status. Ends with 0 on
// SIGINT or SIGTERM, or once --timeout has passed when it was given, else as
// a failed request would (no agent, the agent went away, it refused the
// request).
int run_monitor(const ctl_options& options);

}  // namespace velk::ctl
