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
// kStripes threads; more share them), so that loops answering at once do
// not pass one cache line between them for every request; a read sums the
// stripes.
struct request_counters {
    struct alignas(64) stripe {
        std::atomic<uint64_t> route{0};
        std::atomic<uint64_t> expire{0};
        std::atomic<uint64_t> status{0};
        std::atomic<uint64_t> refused{0};
    };
    static constexpr size_t kStripes = 16;
    stripe stripes[kStripes];

    // Counts one answered (or refused) request.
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

// Fills `report` with the counters' values.
void read_counters(const request_counters& counters, status_report& report);

// Writes `report` into `reply` under the status keys of the protocol
// (protocol/agent_vocabulary.h); the reload error only when there is one.
void write_status(lumo_object_t reply, const status_report& report);

// "2026-12-24T00:30:05Z"
std::string iso8601_utc(std::chrono::system_clock::time_point when);

}  // namespace velk::agent
