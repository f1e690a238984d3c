// SPDX-License-Identifier: Apache-2.0
// A peer that sends malformed, oversize or out-of-order frames: only its
// own connection closes, with a log line saying why; a healthy connection
// in the same process goes on. A frame whose header is sound but whose body
// cannot be read costs only that message: it is dropped with a log line
// saying why, and the connection stays.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lumo/lumo.h"
#include "lumo/lumo_main_queue.h"
#include "orv/OrvFoundation.h"
#include "raw_frames.h"
#include "service_test_support.h"

namespace {

using service_test::peer_process;
using service_test::reply_log;
using service_test::run_for;
using service_test::run_until;

// One row of the table: the name is handed to the raw peer to pick what it sends and also names
// the test. Rows that leave out the last field get closes = true, so just the dropped-message rows
// spell out false.
struct hostile_case {
    const char* name;
    const char* reason;  // part of the log line that says why
    // Whether the connection closes; else the frame alone is dropped.
    bool closes = true;
};

// GoogleTest finds this by argument-dependent lookup, so a failing case prints its name instead of
// the raw bytes of the struct.
void PrintTo(const hostile_case& c, std::ostream* out) { *out << c.name; }

class HostilePeer : public service_test::service_fixture, public ::testing::WithParamInterface<hostile_case> {};

// The caller owns the returned dictionary and must release it.
lumo_object_t ping() {
    lumo_object_t d = lumo_dictionary_create(nullptr, nullptr, 0);
    lumo_dictionary_set_string(d, "command", "ping");
    return d;
}

// Two peers run as separate processes and both connections are served on this process's main
// queue, so damage that spread beyond the bad connection would show on the good one.
TEST_P(HostilePeer, ClosesOnlyItsConnectionAndSaysWhy) {
    const hostile_case& c = GetParam();
    const std::string healthy_name = unique_name("healthy");
    peer_process healthy({"serve", healthy_name});
    ASSERT_TRUE(healthy.ready());
    const std::string hostile_name = unique_name("hostile");
    peer_process hostile({"raw", c.name, hostile_name});
    ASSERT_TRUE(hostile.ready());

    lumo_connection_t good = service_test::connect_to(healthy_name);
    lumo_connection_t bad = service_test::connect_to(hostile_name);
    ASSERT_NE(good, nullptr);
    ASSERT_NE(bad, nullptr);
    // The handlers capture these counters by reference. They count rather than set a flag so that
    // a loss reported twice is caught.
    int good_lost = 0;
    int bad_lost = 0;
    OrvLumoConfigureConnection(good, [&] { ++good_lost; }, nullptr);
    OrvLumoConfigureConnection(bad, [&] { ++bad_lost; }, nullptr);

    // Capture starts before the ping goes out, because the log counts below are exact and cover
    // what the exchange provokes.
    lumo_log_capture_begin();
    reply_log replies;
    lumo_object_t message = ping();
    lumo_connection_send_message_with_reply(bad, message, lumo_get_main_queue(), replies.handler(0));
    // A dropped message produces no loss to wait for, so in that case the log line is the sign
    // that the bad frame has been handled.
    if (c.closes) {
        EXPECT_TRUE(run_until([&] { return bad_lost > 0; })) << c.name;
    } else {
        EXPECT_TRUE(run_until([&] { return service_test::captured_lumo_lines_containing(c.reason) > 0; })) << c.name;
    }
    // The healthy peer is asked after the bad frame has taken effect, so its answer shows that the
    // connection outlived the event. The same message object serves for both sends.
    lumo_connection_send_message_with_reply(good, message, lumo_get_main_queue(), replies.handler(1));
    EXPECT_TRUE(run_until([&] { return replies.calls(1) == 1; }));
    // The queue runs a little longer so that a second reply, a second loss or a repeated log line
    // would arrive before the exact counts are checked.
    run_for(0.05);
    lumo_release(message);

    EXPECT_EQ(bad_lost, c.closes ? 1 : 0);
    if (c.closes) {
        ASSERT_EQ(replies.calls(0), 1);
        // Errors are compared by identity with the shared error object. A loss caused by the peer
        // gives "interrupted", while cancelling on this side gives "invalid" further down.
        EXPECT_EQ(replies.at(0)[0].object, lumo_error_connection_interrupted());
    } else {
        // The hostile peer never answers: the request is still waiting.
        EXPECT_EQ(replies.calls(0), 0);
        EXPECT_EQ(service_test::captured_lumo_lines_containing("dropped a message on " + hostile_name), 1)
            << service_test::captured_lumo_lines();
    }
    ASSERT_EQ(replies.calls(1), 1);
    EXPECT_EQ(replies.at(1)[0].type, LUMO_TYPE_DICTIONARY);
    EXPECT_EQ(good_lost, 0);
    EXPECT_EQ(service_test::captured_lumo_lines_containing("closing connection " + hostile_name), c.closes ? 1 : 0)
        << service_test::captured_lumo_lines();
    // The reason must appear once in the whole capture. For "garbage" the reason is the closing
    // line itself, so the same line satisfies this check and the one before it.
    EXPECT_EQ(service_test::captured_lumo_lines_containing(c.reason), 1) << service_test::captured_lumo_lines();
    EXPECT_EQ(service_test::captured_lumo_lines_containing("closing connection " + healthy_name), 0);
    lumo_log_capture_end();

    lumo_connection_cancel(good);
    lumo_connection_cancel(bad);
    // The unanswered request is completed by the cancel. Waiting for it here also keeps its
    // handler from being still pending when the reply log goes out of scope.
    if (!c.closes) {
        ASSERT_TRUE(run_until([&] { return replies.calls(0) == 1; }));
        EXPECT_EQ(replies.at(0)[0].object, lumo_error_connection_invalid());
    }
    lumo_release(good);
    lumo_release(bad);
}

// The order must match raw_frames::hostile_names(), which the last test compares with this table.
// In the oversize row the limit 4194304 is 4 * 1024 * 1024, and the claimed length is just under
// 2^32.
const hostile_case kCases[] = {
    {"oversize", "frame larger than the limit (4294967040 > 4194304 bytes)"},
    {"truncated", "in the middle of a frame"},
    {"malformed", "malformed message: malformed at byte 0", false},
    {"nul-key", "malformed message: a key or string holds a NUL byte at byte 1", false},
    {"nul-string", "malformed message: a key or string holds a NUL byte at byte 3", false},
    {"deep", "malformed message: nesting deeper than 64 at byte 66", false},
    {"unknown-reply", "reply to unknown serial 424242"},
    {"bad-version", "another protocol version"},
    {"bad-magic", "foreign magic number"},
    {"no-hello", "a frame before the handshake"},
    {"second-hello", "a second handshake"},
    {"reserved-bits", "reserved header bits set"},
    {"unknown-kind", "unknown frame kind"},
    {"bad-flags", "unknown message flags"},
    {"not-dictionary", "message of kind int64, not a dictionary", false},
    {"trailing", "malformed message: trailing bytes", false},
    {"garbage", "closing connection"},
    {"hello-with-body", "malformed handshake"},
    {"error-unknown-serial", "error for unknown serial 424242"},
    {"error-not-text", "error frame of kind int64, not a string"},
    {"error-bad-body", "malformed error frame: a key or string is not UTF-8 at byte 0"},
    {"error-bad-flags", "unknown error flags"},
    {"refusal-with-reply", "refusal answering a request"},
    {"unknown-reply-bad-body", "reply to unknown serial 424242"},
};

INSTANTIATE_TEST_SUITE_P(Frames, HostilePeer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<hostile_case>& info) {
                             // GoogleTest accepts letters, digits and underscores in these names,
                             // so "nul-key" becomes "nul_key". Names must stay distinct after the
                             // replacement.
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 if (ch == '-') ch = '_';
                             }
                             return name;
                         });

// Comparing vectors checks length, content and order, so a sequence added to the raw frames
// without a row here fails this test instead of going untested.
TEST(HostileCases, TableCoversEveryHostileSequence) {
    std::vector<std::string> covered;
    for (const hostile_case& c : kCases) covered.push_back(c.name);
    EXPECT_EQ(covered, raw_frames::hostile_names());
}

}  // namespace
