// SPDX-License-Identifier: Apache-2.0
// How a request ended, in velkctl's words: one line and an exit status for
// each outcome, read from the library's outcome (never from its log).
#pragma once

#include <string>

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "protocol/agent_reach.h"

namespace velk::ctl {

// The agent's socket path as the settings in force name it ("" when the
// name or path is refused).
std::string agent_socket_path();

// One exit status per way a request can end; --help, the README and the man
// page list them (exit_status_table).
enum exit_status : int {
    exit_answered = 0,
    exit_not_sent = 1,  // the message service refused to send the request
    exit_usage = 2,
    exit_no_agent = 3,
    exit_agent_went_away = 4,
    exit_timed_out = 5,
    exit_error_reply = 6,
    exit_without_dictionary = 7,
    exit_unexpected_reply = 8,
    exit_agent_refused = 9,    // the agent refused the connection (too many clients)
    exit_output_failed = 10,   // standard output could not be written
};

// "  0  ...\n" for every status, for --help.
std::string exit_status_table();

// What velkctl needs to word a report.
struct request_context {
    bool status_request = false;  // velkctl status: any dictionary is the answer
    const char* missing_dictionary;  // "a routing dictionary", "an expire-state dictionary"
    std::string socket_path;      // where the agent was looked for ("" if unknown)
    double timeout_seconds;
    // Why no connection could be made (no agent): the platform's cause and
    // its words, read right after the failed attempt.
    velk::protocol::agent_unreached unreached;
};

struct report {
    int status;           // exit_answered for an answer
    std::string outcome;  // VelkMessageServicesOutcomeName, "error reply" for a refusal too
    std::string message;  // the line without "velkctl: " and newline; "" for an answer
};

// The report for one request's result. An answer without its dictionary (or,
// for status, any dictionary) that carries the agent's refusal text is an
// error reply with that text: the agent refused the request.
report report_for(const VelkMessageServicesResult& result, const request_context& context);

}  // namespace velk::ctl
