// SPDX-License-Identifier: Apache-2.0
// Why the agent could not be reached: the one reading of a failed connect
// that the library's center and velkctl's own connections (status,
// monitor) report, so that all of them say the same thing of the same
// failure.
#pragma once

#include <string>

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "lumo/lumo_connect_failure.h"

namespace velk::protocol {

struct agent_unreached {
    // The platform's cause; `none` when it told none.
    lumo_connect_failure cause = lumo_connect_failure::none;
    // Its words, naming the path and what is wrong ("no socket at PATH",
    // "PATH is not a socket", ...); empty with `none`.
    std::string description;

    // The noAgent result that the outcome forms report for it: no
    // dictionary, 0.0, the description (borrowed from this; null when there
    // is none), no reply.
    VelkMessageServicesResult result() const;
};

// Why the last connection attempt on the calling thread made no
// connection, as the platform tells it (lumo_connect_get_last_failure),
// copied: a later attempt on the thread replaces the platform's text. To be
// asked right after the attempt, on its thread.
agent_unreached why_agent_unreached();

}  // namespace velk::protocol
