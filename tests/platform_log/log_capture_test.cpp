// SPDX-License-Identifier: Apache-2.0
// The in-process capture: what each writer records, across threads, and
// the capture's own life (snapshot, end, begin again).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "log/platform_log.h"
#include "log_test_support.h"
#include "lumo/lumo.h"
#include "orv/OrvLog.h"
#include "pello/Pello.h"

namespace {

using log_test::scoped_capture;

// Compares what the log writers hand to the in-process capture with lists of expected records.
// Each writer formats its arguments into a message, and the record adds the sink, the warning flag
// and whatever level and categories that writer was given; the rest stay zero or empty. A capture
// must be running before a writer is called, started by scoped_capture or by
// lumo_log_capture_begin, or the call is not recorded. Records come back in the order they were
// made, which the comparisons rely on.
struct expected_record {
    lumo_log_sink sink;
    bool warning;
    int level;
    std::string category;
    std::string subcategory;
    std::string message;
};

void expect_records(const std::vector<lumo_log_record>& got, const std::vector<expected_record>& want) {
    // The sizes must match before the loop indexes both lists. A failure here returns from this
    // helper only, and the calling test goes on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // Adds the index and the expected message to any failure in this pass, since the checks
        // below would otherwise look alike for every record.
        SCOPED_TRACE("record " + std::to_string(i) + ": " + want[i].message);
        EXPECT_EQ(got[i].sink, want[i].sink);
        EXPECT_EQ(got[i].warning, want[i].warning);
        EXPECT_EQ(got[i].level, want[i].level);
        EXPECT_EQ(got[i].category, want[i].category);
        EXPECT_EQ(got[i].subcategory, want[i].subcategory);
        EXPECT_EQ(got[i].message, want[i].message);
    }
}

class log_capture : public testing::Test {
protected:
    // The writers never ask the gates; closing them shows that warnings and
    // writes go through whatever the gates say.
    log_test::clean_gates clean_;
};

TEST_F(log_capture, records_what_each_writer_was_given) {
    const char* const null_text = nullptr;
    scoped_capture capture;
    PelloLogZarnLevel("VelkMessageServices", 1, "MessageServices", "Forcing a disconnect, %s", "terminating");
    PelloLogZarnLevel("VelkMessageServices", 0, "MessageServices", "interval %lld", int64_t{-42});
    // %d reads the 32 bits of 0xFFFFFFFF as a signed number, so the record says -1.
    PelloWarnZarn("VelkMessageServices", "Warning", "error code %d", 0xFFFFFFFFu);
    _OrvAlwaysLog(0, "MessageServices", "guid: %@", nullptr);
    _OrvWarn("Unable to connect to %s", "agent");
    lumo_log_warning("refusing %s: %d", "name", 3);
    // Null as category, as subcategory and as the %s argument each comes out as the text "(null)".
    PelloLogZarnLevel(null_text, 0, null_text, "nulls %s", null_text);
    _OrvAlwaysLog(0, "MessageServices", "two\nlines");

    expect_records(capture.records(),
                   {
                       {lumo_log_sink::pello, false, 1, "VelkMessageServices", "MessageServices",
                        "Forcing a disconnect, terminating"},
                       {lumo_log_sink::pello, false, 0, "VelkMessageServices", "MessageServices", "interval -42"},
                       {lumo_log_sink::pello, true, 0, "VelkMessageServices", "Warning", "error code -1"},
                       {lumo_log_sink::orv, false, 0, "MessageServices", "", "guid: (null)"},
                       {lumo_log_sink::orv, true, 0, "", "", "Unable to connect to agent"},
                       {lumo_log_sink::lumo, true, 0, "", "", "refusing name: 3"},
                       {lumo_log_sink::pello, false, 0, "(null)", "(null)", "nulls (null)"},
                       // The capture keeps the message as formatted; only the
                       // written line is escaped.
                       {lumo_log_sink::orv, false, 0, "MessageServices", "", "two\nlines"},
                   });
}

TEST_F(log_capture, objects_are_recorded_by_description) {
    lumo_object_t guid = lumo_string_create("1234-ABCD");
    char* description = lumo_copy_description(guid);
    ASSERT_NE(description, nullptr);
    // The expected text is built from the library's own description, so the test holds whatever
    // form that takes.
    const std::string expected = std::string("guid: ") + description;
    std::free(description);

    scoped_capture capture;
    _OrvAlwaysLog(0, "MessageServices", "guid: %@", guid);
    const std::vector<lumo_log_record> records = capture.records();
    // The message was formatted when it was logged, so the object can go before the text is
    // compared.
    lumo_release(guid);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, expected);
}

TEST_F(log_capture, snapshot_leaves_it_running_and_end_stops_it) {
    lumo_log_capture_begin(true);
    _OrvWarn("first");
    // The result is a copy taken at this moment: "second" does not appear in it later.
    const std::vector<lumo_log_record> early = lumo_log_capture_snapshot();
    _OrvWarn("second");
    // Ending gives everything since the start, including what the snapshot already returned, so
    // two records and not one.
    const std::vector<lumo_log_record> all = lumo_log_capture_end();
    _OrvWarn("after the end");  // not recorded: no capture runs (written to stderr)

    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(early[0].message, "first");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].message, "second");
    // With no capture running, both calls answer an empty list.
    EXPECT_TRUE(lumo_log_capture_snapshot().empty());
    EXPECT_TRUE(lumo_log_capture_end().empty());

    lumo_log_capture_begin(true);
    _OrvWarn("fresh");
    const std::vector<lumo_log_record> again = lumo_log_capture_end();
    ASSERT_EQ(again.size(), 1u) << "a new capture starts empty";
    EXPECT_EQ(again[0].message, "fresh");
}

// Threads writing at once: every call is recorded once, whole, and each
// thread's records keep that thread's order.
TEST_F(log_capture, records_calls_from_many_threads_in_order) {
    constexpr int threads = 6;
    constexpr int calls = 400;
    // A long message makes it more likely that two threads mixing their text would show up as a
    // damaged record.
    const std::string payload(200, 'p');
    scoped_capture capture;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t, &payload] {
            for (int i = 0; i < calls; ++i) {
                // The call number picks the writer: 0 goes to pello, 1 to orv, 2 to lumo, 3 to
                // pello again. `sink_of_call` below must list the sinks in this same order.
                switch (i % 3) {
                    case 0: PelloLogZarnLevel("VelkMessageServices", 0, "MessageServices", "%d %d %s", t, i, payload); break;
                    case 1: _OrvAlwaysLog(0, "MessageServices", "%d %d %s", t, i, payload); break;
                    default: lumo_log_warning("%d %d %s", t, i, payload); break;
                }
            }
        });
    }
    // All writers must be done before the records are read, and before `payload`, which they use
    // by reference, goes away.
    for (std::thread& w : writers) w.join();
    const std::vector<lumo_log_record> records = capture.records();

    ASSERT_EQ(records.size(), static_cast<size_t>(threads * calls));
    // Holds the call number due next from each thread. Threads may interleave in any way, so order
    // is checked only within one thread.
    std::vector<int> next(threads, 0);
    const lumo_log_sink sink_of_call[] = {lumo_log_sink::pello, lumo_log_sink::orv, lumo_log_sink::lumo};
    for (const lumo_log_record& r : records) {
        int t = -1;
        int i = -1;
        // Room for the seven characters that %7s takes, plus the terminator. The full payload is
        // compared further down.
        char rest[8] = {};
        ASSERT_EQ(std::sscanf(r.message.c_str(), "%d %d %7s", &t, &i, rest), 3) << r.message;
        // `t` comes from parsed text and is used as an index right after, so a bad value has to
        // stop the test here.
        ASSERT_TRUE(t >= 0 && t < threads) << r.message;
        EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
        // Counting on from the number seen, not the one expected, reports a single gap once
        // instead of for every later record.
        next[t] = i + 1;
        EXPECT_EQ(r.sink, sink_of_call[i % 3]);
        EXPECT_EQ(r.message, std::to_string(t) + " " + std::to_string(i) + " " + payload);
    }
    // Each thread must have reached 400; with 2400 records in all, none is missing or doubled.
    for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], calls);
}

}  // namespace
