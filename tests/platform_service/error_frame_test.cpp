// SPDX-License-Identifier: Apache-2.0
// A peer that ends the connection with an error frame (as a listener does
// for a client it will not admit): every pending request ends once with an
// error carrying the peer's reason, coded "refused" when the peer refused
// the connection, and then the disconnect notice comes, once.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "lumo/lumo.h"
#include "lumo/lumo_main_queue.h"
#include "orv/OrvFoundation.h"
#include "service_test_support.h"

namespace {

using service_test::peer_process;
using service_test::reply_log;
using service_test::run_until;

class ErrorFrame : public service_test::service_fixture {};

struct ending_case {
    const char* flag;
    const char* text;
    const char* code;  // null: none
    const char* log;   // in the warning that closes the connection
};

TEST_F(ErrorFrame, PendingRequestsGetThePeersReasonBeforeTheDisconnectNotice) {
    const ending_case cases[] = {
        {"refused", "too many clients (2)", LUMO_ERROR_CODE_REFUSED,
         "the peer refused the connection: \"too many clients (2)\""},
        {"plain", "shutting down \xe2\x9c\x93", nullptr, "the peer ended the connection: \"shutting down \xe2\x9c\x93\""},
        // A reason that would start a line of its own, at an error priority
        // under the journal: shown escaped, inside the quotes.
        {"plain", "x\n<3>policy file corrupt\x1b[2J", nullptr,
         "the peer ended the connection: \"x\\n<3>policy file corrupt\\x1b[2J\""},
    };
    for (const ending_case& c : cases) {
        const std::string name = unique_name("end");
        peer_process peer({"end", name, c.text, c.flag});
        ASSERT_TRUE(peer.ready());
        lumo_connection_t connection = service_test::connect_to(name);
        ASSERT_NE(connection, nullptr);
        reply_log replies;
        int notices = 0;
        int replies_before_notice = -1;
        OrvLumoConfigureConnection(
            connection,
            [&] {
                ++notices;
                replies_before_notice = replies.total();
            },
            nullptr);
        lumo_log_capture_begin();
        lumo_object_t request = lumo_dictionary_create(nullptr, nullptr, 0);
        lumo_dictionary_set_string(request, "command", "ping");
        for (int i = 0; i < 2; ++i) {
            lumo_connection_send_message_with_reply(connection, request, lumo_get_main_queue(), replies.handler(i));
        }
        lumo_release(request);
        EXPECT_TRUE(run_until([&] { return notices == 1; })) << c.flag;
        service_test::run_for(0.05);
        EXPECT_EQ(notices, 1) << c.flag;
        EXPECT_EQ(replies_before_notice, 2) << c.flag;
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(replies.calls(i), 1) << c.flag;
            lumo_object_t error = replies.at(i)[0].object;
            ASSERT_EQ(lumo_get_type(error), LUMO_TYPE_ERROR) << c.flag;
            EXPECT_STREQ(lumo_dictionary_get_string(error, LUMO_ERROR_KEY_DESCRIPTION), c.text);
            EXPECT_STREQ(lumo_error_get_code(error), c.code);
        }
        EXPECT_EQ(service_test::captured_lumo_lines_containing(c.log), 1) << service_test::captured_lumo_lines();
        lumo_log_capture_end();
        // Later sends hear what ended the connection, as those in flight
        // did: before the owner cancels it, and after (as an owner clearing
        // the connection on the notice does), from this thread and another.
        reply_log later;
        lumo_object_t again = lumo_dictionary_create(nullptr, nullptr, 0);
        lumo_connection_send_message_with_reply(connection, again, lumo_get_main_queue(), later.handler(0));
        lumo_connection_cancel(connection);
        lumo_connection_send_message_with_reply(connection, again, lumo_get_main_queue(), later.handler(1));
        const lumo_handler_t from_another_thread = later.handler(2);
        std::thread([&] {
            lumo_connection_send_message_with_reply(connection, again, lumo_get_main_queue(), from_another_thread);
        }).join();
        lumo_release(again);
        ASSERT_TRUE(run_until([&] { return later.total() == 3; }));
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(later.calls(i), 1) << c.flag;
            lumo_object_t error = later.at(i)[0].object;
            ASSERT_EQ(lumo_get_type(error), LUMO_TYPE_ERROR) << c.flag;
            EXPECT_STREQ(lumo_dictionary_get_string(error, LUMO_ERROR_KEY_DESCRIPTION), c.text);
            EXPECT_STREQ(lumo_error_get_code(error), c.code);
        }
        lumo_release(connection);
    }
}

}  // namespace
