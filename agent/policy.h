// SPDX-License-Identifier: Apache-2.0
// What the agent answers: for each command a default answer and answers
// matched by chat GUID and by message GUID.
//
// A policy is immutable once built, so one can be shared by every client and
// swapped whole on reload while replies made from the old one are still in
// flight (they hold their own references to its dictionaries).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumo/lumo_ref.h"
#include "protocol/agent_commands.h"

namespace velk::agent {

// Words quoted and listed for error texts: "\"a\", \"b\" or \"c\"".
std::string quoted_words(const std::vector<const char*>& words);
// The commands a request may carry, so listed.
std::string expected_command_words();

// One answer: the dictionary sent under the command's published key (empty:
// the reply leaves that entry out) and the callback interval.
struct policy_answer {
    lumo_ref dictionary;
    int64_t callback_interval = 0;
    // Where the answer was written, for log lines ("/route/chats/<GUID>").
    std::string origin;
    // The whole reply that carries it (write_answer's entries), encoded
    // once when the policy is read (lumo/lumo_encoded.h): what each request it
    // answers is sent. Empty for an answer made otherwise, which is then
    // written into a reply dictionary per request.
    lumo_ref encoded_reply;
};

// Answers by GUID. Looked up by the request's text as it is (std::less<>):
// a lookup makes no string of its own.
using answers_by_guid = std::map<std::string, policy_answer, std::less<>>;

struct command_policy {
    policy_answer fallback;
    answers_by_guid by_chat;  // route only
    answers_by_guid by_message;
};

struct policy {
    command_policy route;
    command_policy expire;
    // The file it came from, or "<built-in>".
    std::string source;
    // When it was read.
    std::chrono::system_clock::time_point loaded_at;

    // For route and expire, the commands a policy answers.
    const command_policy& for_command(protocol::command command) const {
        return command == protocol::command::route ? route : expire;
    }
};

// Writes `answer` into `reply` as the agent sends it: the dictionary under
// the command's published key (left out when the answer has none) and the
// callback interval as a signed 64-bit integer.
void write_answer(lumo_object_t reply, protocol::command command, const policy_answer& answer);

// The answer for a request, most specific first: the message GUID, then
// the chat GUID (route only), then the command's default. A null GUID
// matches nothing; an empty one matches an entry written as "".
const policy_answer& match_answer(const policy& policy, protocol::command command, const char* guid,
                                  const char* chat_guid);

}  // namespace velk::agent
