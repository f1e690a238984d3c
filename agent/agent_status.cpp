// SPDX-License-Identifier: Apache-2.0
#include "agent_status.h"

#include <ctime>

#include "lumo/lumo_ref.h"
#include "protocol/agent_vocabulary.h"
#include "request_answer.h"

namespace velk::agent {

using namespace velk::protocol;

namespace {
// The calling thread's stripe, given out in turn to threads as they first
// count.
size_t own_stripe() {
    static std::atomic<size_t> next{0};
    thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % request_counters::kStripes;
    return mine;
}
}  // namespace

void request_counters::count(const request_outcome& outcome) {
    stripe& s = stripes[own_stripe()];
    std::atomic<uint64_t>* counter = &s.refused;
    if (outcome.answered) {
        switch (*outcome.fields.command) {
            case protocol::command::route: counter = &s.route; break;
            case protocol::command::expire: counter = &s.expire; break;
            case protocol::command::status: counter = &s.status; break;
        }
    }
    counter->fetch_add(1, std::memory_order_relaxed);
}

void read_counters(const request_counters& counters, status_report& report) {
    report.route = report.expire = report.status = report.refused = 0;
    for (const request_counters::stripe& s : counters.stripes) {
        report.route += s.route.load(std::memory_order_relaxed);
        report.expire += s.expire.load(std::memory_order_relaxed);
        report.status += s.status.load(std::memory_order_relaxed);
        report.refused += s.refused.load(std::memory_order_relaxed);
    }
}

std::string iso8601_utc(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    if (gmtime_r(&seconds, &utc) == nullptr) return "";
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, length);
}

namespace {
// Counts travel as signed 64-bit integers, like every integer of the
// protocol; a count beyond INT64_MAX cannot be reached in practice.
int64_t as_int(uint64_t count) { return static_cast<int64_t>(count); }
}  // namespace

void write_status(lumo_object_t reply, const status_report& report) {
    lumo_dictionary_set_string(reply, kStatusVersionKey, report.version.c_str());
    lumo_dictionary_set_int64(reply, kStatusPidKey, report.pid);
    lumo_dictionary_set_int64(reply, kStatusUptimeKey, report.uptime_seconds);
    lumo_dictionary_set_int64(reply, kStatusClientsKey, as_int(report.clients));
    lumo_ref requests = lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0));
    lumo_dictionary_set_int64(requests.get(), kRouteCommand, as_int(report.route));
    lumo_dictionary_set_int64(requests.get(), kExpireCommand, as_int(report.expire));
    lumo_dictionary_set_int64(requests.get(), kStatusCommand, as_int(report.status));
    lumo_dictionary_set_int64(requests.get(), kStatusRefusedKey, as_int(report.refused));
    lumo_dictionary_set_value(reply, kStatusRequestsKey, requests.get());
    lumo_dictionary_set_string(reply, kStatusPolicySourceKey, report.policy_source.c_str());
    lumo_dictionary_set_string(reply, kStatusPolicyLoadedKey, iso8601_utc(report.policy_loaded).c_str());
    if (!report.last_reload_error.empty()) {
        lumo_dictionary_set_string(reply, kStatusReloadErrorKey, report.last_reload_error.c_str());
    }
}

}  // namespace velk::agent
