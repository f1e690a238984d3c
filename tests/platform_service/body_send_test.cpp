// SPDX-License-Identifier: Apache-2.0
// Bodies written directly, sent to a serving process over a real socket: the
// peer hears what it hears of the dictionary they stand for, from the
// connection's own thread and from another; what cannot be sent fails as
// the dictionary fails, with the same error and the same log line; every
// handler runs once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lumo/lumo.h"
#include "lumo/lumo_ref.h"
#include "lumo/lumo_main_queue.h"
#include "platform/log_control.h"
#include "service/body_send.h"
#include "service_directory.h"
#include "service_test_support.h"
#include "written_body.h"

namespace {

using service_test::peer_process;
using service_test::reply_log;
using service_test::run_until;
using service_test::description;
using velk::test::route_request;

// Handed to write_object as a function pointer, so the tests convert leaf values in one shared
// way.
lumo_object_t encode_leaf(lumo_object_t value) { return lumo_encoded_value_create(value, nullptr); }

// adopt takes over the reference the create call returns, so callers of this helper release
// nothing by hand.
lumo_ref dictionary() { return lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0)); }

// Gathers values that are easy to lose on the way: a negative zero, bytes with a NUL among them,
// an integer above the signed 64-bit range, a null inside an array and a 300-character text.
lumo_ref nested() {
    lumo_ref inner = dictionary();
    lumo_dictionary_set_double(inner.get(), "double", -0.0);
    // The length is given because the first byte is NUL; measured as a C string the data would be
    // empty.
    lumo_dictionary_set_data(inner.get(), "data", "\x00\xff", 2);
    lumo_dictionary_set_uint64(inner.get(), "uint64", UINT64_MAX);
    lumo_ref list = lumo_ref::adopt(lumo_array_create(nullptr, 0));
    lumo_array_append_value(list.get(), inner.get());
    lumo_array_append_value(list.get(), lumo_ref::adopt(lumo_null_create()).get());
    lumo_ref d = dictionary();
    lumo_dictionary_set_string(d.get(), "text", std::string(300, 't').c_str());
    lumo_dictionary_set_bool(d.get(), "yes", true);
    lumo_dictionary_set_value(d.get(), "list", list.get());
    return d;
}

// The thread a send is made from; the replies are asked for on the main queue either way.
enum class from { loop, other_thread };

class BodySend : public service_test::service_fixture {
protected:
    // The cancel is skipped when connect() stopped before it had a connection. The connection goes
    // before the peer, so the peer's end is not what closes it.
    void TearDown() override {
        if (connection_ != nullptr) lumo_connection_cancel(connection_);
        connection_ = lumo_release(connection_);
        peer_.reset();
        service_fixture::TearDown();
    }

    // Connects under the settings in force (a test sets its limits first).
    void connect() {
        name_ = unique_name("body");
        peer_ = std::make_unique<peer_process>(std::vector<std::string>{"serve", name_});
        // A failed ASSERT leaves only connect(), not the test that called it.
        ASSERT_TRUE(peer_->ready());
        connection_ = service_test::connect_to(name_);
        ASSERT_NE(connection_, nullptr);
    }

    // Runs `send` from the connection's loop or from another thread.
    static void send_from(from where, const std::function<void()>& send) {
        if (where == from::loop) {
            bool sent = false;
            // The flag is set after send() in the same turn, so seeing it means the sends were
            // made, not that their replies have come.
            lumo_queue_async(lumo_get_main_queue(), [&] {
                send();
                sent = true;
            });
            ASSERT_TRUE(run_until([&] { return sent; }));
        } else {
            // The join makes send() finish before this returns, so what it captured by reference
            // on the caller's stack is still there while the thread runs.
            std::thread(send).join();
        }
    }

    // Sends `value` as a dictionary (tag 2*i) and as a body (tag 2*i+1).
    void send_both_ways(const lumo_ref& value, int i, reply_log& replies, from where) {
        // The body is written once, on the calling thread, before either send. Both sends then
        // happen in one closure, dictionary first, so a pair shares its thread and connection.
        // Value 3, for example, answers under tags 6 and 7.
        lumo_body body;
        velk::test::write_object(&body, value.get(), encode_leaf);
        send_from(where, [&] {
            lumo_connection_send_message_with_reply(connection_, value.get(), lumo_get_main_queue(),
                                                    replies.handler(2 * i));
            lumo_connection_send_body_with_reply(connection_, &body, lumo_get_main_queue(),
                                                 lumo_reply_callback(replies.handler(2 * i + 1)));
        });
    }

    std::string name_;
    std::unique_ptr<peer_process> peer_;
    // Holds a reference that TearDown gives back; a cancel in a test leaves the pointer set, so it
    // can still be passed to a send.
    lumo_connection_t connection_ = nullptr;
};

class BodySendFrom : public BodySend, public ::testing::WithParamInterface<from> {};

TEST_P(BodySendFrom, ThePeerHearsWhatTheDictionaryWouldTell) {
    connect();
    // A null and an empty first argument are separate cases, and 0xFFFFFFFF is the largest 32-bit
    // number.
    const std::vector<lumo_ref> values{route_request(nullptr, nullptr, 0),
                                       route_request("6C1E3A8B-0D2F-4E55-9A7B-1F2E3D4C5B6A", "chat", 0xFFFFFFFFu),
                                       route_request("", nullptr, 17), nested()};
    reply_log replies;
    // Everything is sent before any reply is awaited: four values make eight requests under way at
    // once, with tags 0 to 7.
    for (size_t i = 0; i < values.size(); ++i) send_both_ways(values[i], static_cast<int>(i), replies, GetParam());
    ASSERT_TRUE(run_until([&] { return replies.total() == static_cast<int>(2 * values.size()); }));
    for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(i);
        const int tag = static_cast<int>(i);
        // The total alone could hide one handler called twice and another not at all, so each tag
        // is counted, and that before its first entry is read.
        ASSERT_EQ(replies.calls(2 * tag), 1);
        ASSERT_EQ(replies.calls(2 * tag + 1), 1);
        lumo_object_t as_dictionary = replies.at(2 * tag)[0].object;
        lumo_object_t as_body = replies.at(2 * tag + 1)[0].object;
        ASSERT_EQ(lumo_get_type(as_body), LUMO_TYPE_DICTIONARY) << description(as_body);
        // The peer answers with the request's entries, then its own.
        EXPECT_EQ(description(as_body), description(as_dictionary));
        // The peer's own entries are taken out so that the request alone remains. This changes
        // as_body, so the comparison with as_dictionary has to come first.
        for (const char* key : {"peer_pid", "peer_saw_uid", "activation_env_left"}) {
            lumo_dictionary_set_value(as_body, key, nullptr);
        }
        // Comparing the two replies would not notice a fault common to both paths; this holds the
        // body's reply against the value that was sent.
        EXPECT_EQ(description(as_body), description(values[i].get()));
    }
}

INSTANTIATE_TEST_SUITE_P(BothThreads, BodySendFrom, ::testing::Values(from::loop, from::other_thread));

// What the dictionary path refuses, the body path refuses alike.
struct refusal_case {
    const char* name;
    const char* limit_name;  // a setting to lower first, or null
    const char* limit_value;
    // Called inside the test, after the limit is set and the connection made, not when the cases
    // are listed.
    std::function<lumo_ref()> make;
};

// GoogleTest finds this overload by the argument's type and prints the case's name instead of the
// raw bytes of the struct.
void PrintTo(const refusal_case& c, std::ostream* out) { *out << c.name; }

class BodyRefusal : public BodySend, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(BodyRefusal, FailsWithTheDictionarysErrorAndLogLineAndTheConnectionGoesOn) {
    const refusal_case& c = GetParam();
    std::unique_ptr<velk::test::scoped_env> limit;
    // Set before connect(), and held in a variable of the whole test so that the lowered limit
    // covers every send below.
    if (c.limit_name != nullptr) limit = std::make_unique<velk::test::scoped_env>(c.limit_name, c.limit_value);
    connect();
    const lumo_ref value = c.make();
    reply_log replies;
    // Begun after connect(), so lines written while connecting are not counted.
    lumo_log_capture_begin();
    send_both_ways(value, 0, replies, from::loop);
    send_both_ways(value, 1, replies, from::other_thread);
    ASSERT_TRUE(run_until([&] { return replies.total() == 4; }));
    const std::string lines = service_test::captured_lumo_lines();
    lumo_log_capture_end();
    // The dictionary sent from the loop (tag 0) is the measure; the other three errors must carry
    // its code and its text.
    const lumo_object_t expected = replies.at(0)[0].object;
    ASSERT_STREQ(lumo_error_get_code(expected), LUMO_ERROR_CODE_NOT_SENT) << description(expected);
    const std::string expected_text = lumo_dictionary_get_string(expected, LUMO_ERROR_KEY_DESCRIPTION);
    for (int tag = 0; tag < 4; ++tag) {
        SCOPED_TRACE(tag);
        ASSERT_EQ(replies.calls(tag), 1);
        const lumo_object_t error = replies.at(tag)[0].object;
        EXPECT_STREQ(lumo_error_get_code(error), LUMO_ERROR_CODE_NOT_SENT);
        EXPECT_EQ(lumo_dictionary_get_string(error, LUMO_ERROR_KEY_DESCRIPTION), expected_text);
    }
    // One line per send, the same for both paths.
    const std::string line = "cannot send a message on ";
    // The error text without its "not sent: " opening is the reason, and each log line must
    // contain it. A text shorter than that opening would make substr throw.
    const std::string reason = expected_text.substr(std::string("not sent: ").size());
    size_t lines_seen = 0;
    for (size_t at = lines.find(line); at != std::string::npos; at = lines.find(line, at + 1)) {
        // On a last line without a newline, end is npos and substr simply runs to the end of the
        // text.
        const size_t end = lines.find('\n', at);
        EXPECT_NE(lines.substr(at, end - at).find(reason), std::string::npos) << lines;
        ++lines_seen;
    }
    EXPECT_EQ(lines_seen, 4u) << lines;
    // Nothing left: a body that can go still goes.
    reply_log after;
    // The lowered limit is still in force here, so this request has to be one that fits under it.
    lumo_body body;
    velk::test::write_object(&body, route_request("m", nullptr, 0).get(), encode_leaf);
    lumo_connection_send_body_with_reply(connection_, &body, lumo_get_main_queue(), lumo_reply_callback(after.handler(0)));
    ASSERT_TRUE(run_until([&] { return after.total() == 1; }));
    EXPECT_EQ(after.at(0)[0].type, LUMO_TYPE_DICTIONARY);
}

// Three maps, one inside the other, which is one more than the depth of 2 its case allows.
lumo_ref three_levels() {
    lumo_ref inner = dictionary();
    lumo_dictionary_set_bool(inner.get(), "leaf", true);
    lumo_ref middle = dictionary();
    lumo_dictionary_set_value(middle.get(), "inner", inner.get());
    lumo_ref outer = dictionary();
    lumo_dictionary_set_value(outer.get(), "middle", middle.get());
    return outer;
}

// Each case breaks one rule: \xe9 opens a UTF-8 sequence that never continues, three maps exceed a
// depth of 2, and a text of 70000 bytes alone exceeds a frame of 65536.
INSTANTIATE_TEST_SUITE_P(
    Refusals, BodyRefusal,
    ::testing::Values(refusal_case{"TextNotUtf8", nullptr, nullptr, [] { return route_request("caf\xe9", nullptr, 0); }},
                      refusal_case{"DeeperThanTheLimit", "LUMO_MAX_DEPTH", "2", three_levels},
                      refusal_case{"LargerThanTheFrameLimit", "LUMO_MAX_FRAME_BYTES", "65536",
                                   [] { return route_request(std::string(70000, 'g').c_str(), nullptr, 0); }}));

TEST_F(BodySend, ABodyThatIsNoMessageOrNoConnectionGetsTheInvalidError) {
    connect();
    const lumo_ref key = lumo_ref::adopt(lumo_encoded_key_create("command", nullptr));
    lumo_body unfinished;
    // Two entries are announced and only one is written, so the map stays incomplete.
    lumo_body_begin_map(&unfinished, 2);
    lumo_body_write_key(&unfinished, key.get());
    lumo_body_write_text(&unfinished, "route");
    lumo_body array;
    // With zero items this array is complete at once; what rules it out is that a message must be
    // a map.
    lumo_body_begin_array(&array, 0);
    lumo_body whole;
    velk::test::write_object(&whole, route_request(nullptr, nullptr, 0).get(), encode_leaf);
    reply_log replies;
    lumo_connection_send_body_with_reply(connection_, &unfinished, lumo_get_main_queue(),
                                         lumo_reply_callback(replies.handler(0)));
    lumo_connection_send_body_with_reply(connection_, &array, lumo_get_main_queue(),
                                         lumo_reply_callback(replies.handler(1)));
    lumo_connection_send_body_with_reply(connection_, nullptr, lumo_get_main_queue(),
                                         lumo_reply_callback(replies.handler(2)));
    // The body is good here, so the missing connection is the only cause of the error.
    lumo_connection_send_body_with_reply(nullptr, &whole, lumo_get_main_queue(), lumo_reply_callback(replies.handler(3)));
    EXPECT_EQ(replies.total(), 0);  // never inside the send
    ASSERT_TRUE(run_until([&] { return replies.total() == 4; }));
    for (int tag = 0; tag < 4; ++tag) {
        ASSERT_EQ(replies.calls(tag), 1) << tag;
        // Compared by pointer: the handler must get the shared error object itself, not one that
        // merely looks like it.
        EXPECT_EQ(replies.at(tag)[0].object, lumo_error_connection_invalid()) << tag;
    }
    // Cancelled: the same error, once.
    lumo_connection_cancel(connection_);
    reply_log late;
    lumo_connection_send_body_with_reply(connection_, &whole, lumo_get_main_queue(), lumo_reply_callback(late.handler(0)));
    ASSERT_TRUE(run_until([&] { return late.total() == 1; }));
    // Leaves the loop time to deliver a second call, which the count after it would show.
    service_test::run_for(0.05);
    EXPECT_EQ(late.calls(0), 1);
    EXPECT_EQ(late.at(0)[0].object, lumo_error_connection_invalid());
}

// Fire and forget: a body that is no message is dropped with a log line and
// sends nothing; a whole one reaches the peer, which reads it as the map it
// is ({"exit_now": true} ends it, and with it the connection).
TEST_F(BodySend, AMessageWithoutReplyIsDroppedWithALineOrReachesThePeer) {
    connect();
    bool lost = false;
    lumo_connection_set_disconnect_handler(connection_, [&] { lost = true; });
    const lumo_ref exit_now = lumo_ref::adopt(lumo_encoded_key_create("exit_now", nullptr));
    lumo_body unfinished;
    // One entry is announced and only its key written, so the map still owes the value.
    lumo_body_begin_map(&unfinished, 1);
    lumo_body_write_key(&unfinished, exit_now.get());
    lumo_log_capture_begin();
    lumo_connection_send_body(connection_, &unfinished);
    // The loop has not run since the send, so the line must have been written inside the call
    // itself.
    EXPECT_EQ(service_test::captured_lumo_lines_containing(
                  "a map or array still owes items"),
              1)
        << service_test::captured_lumo_lines();
    lumo_log_capture_end();
    // The connection is as it was: a request is still answered.
    reply_log replies;
    lumo_body asked;
    velk::test::write_object(&asked, route_request("m", nullptr, 0).get(), encode_leaf);
    lumo_connection_send_body_with_reply(connection_, &asked, lumo_get_main_queue(), lumo_reply_callback(replies.handler(0)));
    ASSERT_TRUE(run_until([&] { return replies.total() == 1; }));
    EXPECT_EQ(replies.at(0)[0].type, LUMO_TYPE_DICTIONARY);
    // The loop ran while the reply was awaited, so a disconnect notice already queued had its
    // chance to set the flag.
    EXPECT_FALSE(lost);

    lumo_body whole;
    lumo_body_begin_map(&whole, 1);
    lumo_body_write_key(&whole, exit_now.get());
    lumo_body_write_bool(&whole, true);
    lumo_connection_send_body(connection_, &whole);
    // No reply is asked for, so the disconnect is the only sign that the peer read the message.
    ASSERT_TRUE(run_until([&] { return lost; }));
}

}  // namespace
