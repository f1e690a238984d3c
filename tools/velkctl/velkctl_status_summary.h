// SPDX-License-Identifier: Apache-2.0
// velkctl status as text: a short summary of the agent's status dictionary
// (--json prints the whole of it).
#pragma once

#include <cstdint>
#include <string>

#include "lumo/lumo.h"

namespace velk::ctl {

// A few lines: the agent's version, pid and uptime; its clients and
// monitors; the requests by kind and how they ended; the last minute's
// answer times; the policy in force. An entry the agent did not send (an
// older agent) leaves its part out.
//   VelkMessageServicesAgent 0.2.0, pid 14532, up 2 h 3 min
//   clients: 1 connected, 0 monitors
//   requests: 12 route, 3 expire, 1 status, 0 refused
//   outcomes: 14 answered, 1 without dictionary, 0 error replies
//   answer times, last minute: route 12 (p50 15 us, p99 40 us, max 57 us), expire none, status none
//   policy: built-in, loaded 2026-12-24T00:56:55Z
std::string status_summary(lumo_object_t status);

// "42 s", "5 min 3 s", "2 h 3 min", "3 d 4 h".
std::string uptime_text(int64_t seconds);

}  // namespace velk::ctl
