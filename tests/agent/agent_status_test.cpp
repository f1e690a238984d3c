// SPDX-License-Identifier: Apache-2.0
// The status reply as the agent writes it, and the counting behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "agent_status.h"
#include "lumo/lumo_ref.h"
#include "request_answer.h"

using namespace velk::agent;

// Checks the status reply without running an agent: how times are formatted, which keys
// write_status() puts in the dictionary, and the totals read_counters() hands from
// request_counters to a status_report. The epoch covers time zero, and the 999 ms case would end
// in 06Z if the fraction were rounded rather than cut.
TEST(AgentStatus, TimesAreUtcIso8601) {
    using std::chrono::seconds;
    using std::chrono::system_clock;
    EXPECT_EQ(iso8601_utc(system_clock::time_point()), "1970-01-01T00:00:00Z");
    // 2026-12-24T00:30:05Z, with a fraction that is dropped.
    EXPECT_EQ(iso8601_utc(system_clock::time_point(seconds(1798072205)) + std::chrono::milliseconds(999)),
              "2026-12-24T00:30:05Z");
}

TEST(AgentStatus, ReloadErrorOnlyWhenThereIsOne) {
    status_report report;
    report.version = "9.8.7";
    report.pid = 42;
    report.route = 5;
    report.policy_source = "built-in";
    // The report is reused, but each round fills a fresh reply, so neither sees keys left by the
    // other. No error gives seven top-level keys, and an error adds the eighth.
    for (const char* error : {"", "p.json:3: bad"}) {
        SCOPED_TRACE(error);
        report.last_reload_error = error;
        lumo_ref reply = lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0));
        write_status(reply.get(), report);
        EXPECT_STREQ(lumo_dictionary_get_string(reply.get(), "version"), "9.8.7");
        EXPECT_EQ(lumo_dictionary_get_int64(reply.get(), "pid"), 42);
        EXPECT_EQ(lumo_dictionary_get_int64(lumo_dictionary_get_value(reply.get(), "requests"), "route"), 5);
        EXPECT_EQ(lumo_dictionary_get_count(reply.get()), *error ? 8u : 7u);
        const char* written = lumo_dictionary_get_string(reply.get(), "lastReloadError");
        if (*error) {
            EXPECT_STREQ(written, error);
        } else {
            EXPECT_EQ(written, nullptr);
        }
    }
}

TEST(AgentStatus, CountersTakeEveryCountFromManyThreads) {
    request_counters counters;
    request_outcome route, refused;
    route.answered = true;
    route.fields.command = velk::protocol::command::route;
    constexpr int kThreads = 4;
    constexpr int kEach = 10000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // Odd and even i alternate, so a thread adds 5000 of each kind and four threads make
            // 20000; a lost update would leave less.
            for (int i = 0; i < kEach; ++i) counters.count(i % 2 ? route : refused);
        });
    }
    // Joining first makes every count visible to the read below.
    for (std::thread& t : threads) t.join();
    status_report report;
    read_counters(counters, report);
    EXPECT_EQ(report.route, uint64_t{kThreads} * kEach / 2);
    EXPECT_EQ(report.refused, uint64_t{kThreads} * kEach / 2);
    EXPECT_EQ(report.expire + report.status, 0u);
}
