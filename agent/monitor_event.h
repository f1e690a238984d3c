// SPDX-License-Identifier: Apache-2.0
// One event of the agent's monitor view: a request and how it was answered,
// copied out of the request so that it outlives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "lumo/lumo.h"
#include "lumo/lumo_ref.h"
#include "request_answer.h"

namespace velk::agent {

struct monitor_event {
    std::chrono::system_clock::time_point time;  // when the request came
    int32_t pid = 0;                             // the client's process
    std::optional<protocol::command> kind;       // none when unreadable
    std::optional<std::string> guid, chat_guid;  // as the request had them
    std::optional<int64_t> error;                // route only
    bool answered = false;
    std::string refusal;  // why not, when not answered
    // The policy answer (route, expire): where it came from, its interval,
    // and its dictionary (shared with the policy: never changed).
    bool has_answer = false;
    std::string from;
    int64_t callback_interval = 0;
    lumo_ref dictionary;
    uint64_t micros = 0;  // time to answer
};

// What the event for `outcome` holds in memory: the event itself and the
// texts it copies out of the request and the policy (a peer's GUID may be
// megabytes long), so that a monitor's queue is bounded in bytes. The same
// figure for the event made of it (monitor_event_bytes below).
size_t monitor_event_bytes(const request_outcome& outcome);
size_t monitor_event_bytes(const monitor_event& event);

// The event for one answered or refused request.
monitor_event make_monitor_event(const request_outcome& outcome, int32_t pid,
                                 std::chrono::system_clock::time_point time, uint64_t micros);

// The event as the monitor reply carries it (protocol/agent_vocabulary.h).
// Owned by the caller.
lumo_object_t monitor_event_dictionary(const monitor_event& event);

// "2026-12-24T00:30:05.123456Z"
std::string iso8601_utc_micros(std::chrono::system_clock::time_point when);

}  // namespace velk::agent
