// SPDX-License-Identifier: Apache-2.0
// velk_soak: clients at depth against the real agent while the agent is
// stopped and started again, checking that every request is answered
// exactly once and that nothing grows.
//
// One program, two roles: the driver (the default) starts the agent and the
// client processes, restarts the agent, prints progress and the verdict; a
// client (--client) keeps requests in flight through the library's public
// operations and reports its counts to the driver on standard output.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace velk::soak {

// GUIDs the policy answers specially; requests cycle through them so that a
// reply delivered to the wrong request shows as a wrong interval.
inline constexpr int guid_count = 16;
std::string message_guid(int k);
std::string chat_guid(int k);
// The callback intervals the driver's policy gives.
inline constexpr int64_t route_default_interval = 300;
inline constexpr int64_t expire_default_interval = 3600;
inline constexpr int64_t route_message_interval_base = 1000;  // + k
inline constexpr int64_t expire_message_interval_base = 2000;
inline constexpr int64_t route_chat_interval_base = 3000;
// The policy file's text.
std::string policy_text();

// What a client reports, once a second ("S ...") and at its end ("F ...").
struct client_counts {
    uint64_t issued = 0;
    uint64_t answered = 0;   // the agent's answer, the right one for the request
    uint64_t failed = 0;     // (null, 0.0): no agent, or it went away
    uint64_t wrong = 0;      // an answer that does not fit the request
    uint64_t twice = 0;      // a callback for a request already completed
    uint64_t in_flight = 0;  // issued, not completed; lost if left at the end
    uint64_t warnings = 0;   // warnings the library wrote
    uint64_t rss_kb = 0;
    uint64_t fds = 0;
};
std::string format_counts(char tag, const client_counts& counts);
bool parse_counts(const std::string& line, char& tag, client_counts& counts);

// Resident set size in KiB and open descriptors of a process ("self" or a
// pid); 0 when it cannot be read.
uint64_t rss_kb(const std::string& pid);
uint64_t open_fds(const std::string& pid);

struct client_options {
    double seconds = 60;        // how long to issue requests
    double drain_seconds = 30;  // then how long to wait for those in flight
    int depth = 64;
    int index = 0;
};
int run_client(const client_options& options);

struct driver_options {
    double minutes = 5;
    int clients = 4;
    int depth = 64;
    double restart_min_seconds = 2;
    double restart_max_seconds = 5;
    std::string agent_path;
    std::string self_path;
};
int run_driver(const driver_options& options);

}  // namespace velk::soak
