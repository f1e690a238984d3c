// SPDX-License-Identifier: Apache-2.0
// The agent's health, as the reply to a status request tells it: what runs,
// for how long, whom it serves, how much it answered, and from which policy.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "lumo/lumo.h"

namespace velk::agent {

struct request_outcome;

// Requests answered, by kind. Atomic, so that loops on several threads may
// count into one set; each count is exact, a snapshot of all four is not
// taken at one instant. Each thread counts into a stripe of its own (up to
// kStripes - 1 threads; later ones share the last: thread_stripe.h), so
// that loops answering at once do not pass one cache line between them for
// every request, and a thread alone on its stripe adds without a locked
// instruction; a read sums the stripes.
struct request_counters {
    struct alignas(64) stripe {
        std::atomic<uint64_t> route{0};
        std::atomic<uint64_t> expire{0};
        std::atomic<uint64_t> status{0};
        std::atomic<uint64_t> refused{0};
        // Route and expire answers by what they held: the answer's
        // dictionary, or none (the policy's answer for it is null).
        std::atomic<uint64_t> with_dictionary{0};
        std::atomic<uint64_t> without_dictionary{0};
    };
    static constexpr size_t kStripes = 16;
    stripe stripes[kStripes];

    // Counts one answered (or refused) request; monitor requests are not
    // questions and are not counted.
    void count(const request_outcome& outcome);
};

struct status_report {
    std::string version;
    int64_t pid = 0;
    int64_t uptime_seconds = 0;
    uint64_t clients = 0;
    // Answered before the status request that asks.
    uint64_t route = 0, expire = 0, status = 0, refused = 0;
    std::string policy_source;  // a file path, or "built-in"
    std::chrono::system_clock::time_point policy_loaded;
    std::string last_reload_error;  // empty when the last load went well
};

// What the agent has been doing, beside its health: answers by outcome,
// the monitors attached, and the times to answer over the last minute.
struct activity_report {
    uint64_t answered = 0;                   // with the kind's dictionary
    uint64_t answered_without_dictionary = 0;
    uint64_t error_replies = 0;              // refused requests
    uint64_t monitors = 0;
    // Clients the platform turned away or closed (lumo_listener_counts).
    uint64_t refused_cap = 0, refused_other_user = 0, closed_deadline = 0, closed_slow_reader = 0;
    // Clients closed to keep within the memory budget, and the budget's
    // figures in bytes: its limit, held now, the most held at once.
    uint64_t closed_over_budget = 0;
    uint64_t memory_budget = 0, memory_held = 0, memory_most_held = 0;
    struct times {
        uint64_t count = 0, p50 = 0, p99 = 0, max = 0;  // microseconds
    };
    times route, expire, status;
};

// Fills the answers of `report` from the counters.
void read_answers(const request_counters& counters, activity_report& report);

// Writes `report` into `reply` under the activity keys of the protocol.
void write_activity(lumo_object_t reply, const activity_report& report);

// Fills `report` with the counters' values.
void read_counters(const request_counters& counters, status_report& report);

// Writes `report` into `reply` under the status keys of the protocol
// (protocol/agent_vocabulary.h); the reload error only when there is one.
void write_status(lumo_object_t reply, const status_report& report);

// "2026-12-24T00:30:05Z"
std::string iso8601_utc(std::chrono::system_clock::time_point when);

}  // namespace velk::agent
