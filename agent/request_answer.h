// SPDX-License-Identifier: Apache-2.0
// Reading one request and writing the agent's answer into its reply.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "lumo/lumo.h"
#include "policy.h"

namespace velk::agent {

// Texts of a request, borrowed from it; null where the entry is absent.
struct request_fields {
    std::optional<protocol::command> command;
    const char* guid = nullptr;
    const char* chat_guid = nullptr;
    // The caller's 32-bit code as it came: zero-extended (0 .. 2^32-1) or
    // sign-extended (-2^31 .. -1).
    int64_t error = 0;
};

struct request_outcome {
    request_fields fields;
    // Whether the request was answered (false: refused, with `problem`).
    bool answered = false;
    // The matched answer of a route or expire request, else null.
    const policy_answer* answer = nullptr;
    // Why it could not be answered; also sent under the refusal key.
    std::string problem;
};

// Writes the agent's status into a reply; called only for status requests.
using status_writer = std::function<void(lumo_object_t reply)>;

// Reads `request` ("command", "GUID", "chatGUID", and "error" for routes)
// and fills `reply`. A route or expire request gets the matched dictionary
// under the command's published key (left out when the answer has none) and
// the callback interval as a signed 64-bit integer; a status request what
// `status` writes; a monitor request nothing (the caller's monitors answer
// it). A request with a missing or unknown "command", an entry of the
// wrong kind, or an "error" that is no 32-bit code (outside -2^31 .. 2^32-1),
// gets a text under the refusal key
// (protocol/agent_vocabulary.h) instead. Entries it does not know are
// ignored.
request_outcome answer_request(const policy& policy, const status_writer& status, lumo_object_t request,
                               lumo_object_t reply);
// answer_request in two steps: what the request asks and, for a route or
// expire request, the policy's answer; then what goes into its reply. A
// caller that sends the answer's encoded reply as it is skips the second.
request_outcome read_request(const policy& policy, lumo_object_t request);
void write_reply(const request_outcome& outcome, const status_writer& status, lumo_object_t reply);

// One line that tells what was asked and what was answered, for the log.
std::string describe_outcome(const request_outcome& outcome);

}  // namespace velk::agent
