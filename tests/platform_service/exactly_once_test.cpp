// SPDX-License-Identifier: Apache-2.0
// Every reply handler runs exactly once, whatever happens to the connection;
// the disconnect handler runs once on loss and never after a cancel.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lumo/lumo.h"
#include "lumo/lumo_main_queue.h"
#include "orv/OrvFoundation.h"
#include "service_test_support.h"

namespace {

using service_test::peer_process;
using service_test::reply_log;
using service_test::run_for;
using service_test::run_until;
using service_test::scoped_env;

lumo_object_t request(std::initializer_list<const char*> flags = {}, int64_t delay_ms = 0) {
    lumo_object_t d = lumo_dictionary_create(nullptr, nullptr, 0);
    lumo_dictionary_set_string(d, "command", "test");
    for (const char* flag : flags) lumo_dictionary_set_bool(d, flag, true);
    if (delay_ms > 0) lumo_dictionary_set_int64(d, "delay_ms", delay_ms);
    return d;
}

void send(lumo_connection_t c, lumo_object_t message, const lumo_handler_t& handler) {
    lumo_connection_send_message_with_reply(c, message, lumo_get_main_queue(), handler);
    lumo_release(message);
}

// Counts disconnect notices and remembers when (in the reply log's
// sequence) the last one came.
struct disconnect_counter {
    explicit disconnect_counter(reply_log& log) : sequence(log.sequence) {}
    lumo_event_handler_t handler() {
        return [this] {
            ++calls;
            at = ++*sequence;
        };
    }
    std::shared_ptr<std::atomic<int>> sequence;
    int calls = 0;
    int at = 0;
};

class ExactlyOnce : public service_test::service_fixture {
protected:
    void TearDown() override {
        for (lumo_connection_t c : connections_) {
            lumo_connection_cancel(c);
            lumo_release(c);
        }
        connections_.clear();
        peer_.reset();
        service_fixture::TearDown();
    }

    // Starts a serving peer and connects to it.
    lumo_connection_t serve_and_connect(const char* mode = "serve") {
        name_ = unique_name(mode);
        peer_ = std::make_unique<peer_process>(std::vector<std::string>{mode, name_});
        EXPECT_TRUE(peer_->ready());
        return connect_again();
    }

    lumo_connection_t connect_again() {
        lumo_connection_t c = service_test::connect_to(name_);
        EXPECT_NE(c, nullptr);
        if (c != nullptr) connections_.push_back(c);
        return c;
    }

    // Makes sure the peer has read everything sent so far on `c`: requests
    // are answered in order, so once a later one is answered, the earlier
    // ones have arrived.
    void wait_until_peer_has_read(lumo_connection_t c) {
        bool answered = false;
        send(c, request(), [&](lumo_object_t reply) { answered = lumo_get_type(reply) == LUMO_TYPE_DICTIONARY; });
        ASSERT_TRUE(run_until([&] { return answered; }));
    }

    void forget(lumo_connection_t c) { std::erase(connections_, c); }

    std::string name_;
    std::unique_ptr<peer_process> peer_;
    std::vector<lumo_connection_t> connections_;
};

TEST_F(ExactlyOnce, PeerKilledWithRequestsPending) {
    lumo_connection_t c = serve_and_connect();
    reply_log replies;
    disconnect_counter lost(replies);
    OrvLumoConfigureConnection(c, lost.handler(), nullptr);
    constexpr int kPending = 5;
    for (int i = 0; i < kPending; ++i) send(c, request({"no_reply"}), replies.handler(i));
    wait_until_peer_has_read(c);

    peer_->kill_now();
    ASSERT_TRUE(run_until([&] { return lost.calls > 0; }));
    run_for(0.2);  // room for a second notice or a second call, which must not come
    EXPECT_EQ(lost.calls, 1);
    for (int i = 0; i < kPending; ++i) {
        ASSERT_EQ(replies.calls(i), 1) << i;
        EXPECT_EQ(replies.at(i)[0].object, lumo_error_connection_interrupted());
        EXPECT_LT(replies.at(i)[0].order, lost.at) << "every reply handler has its error before the notice";
    }
    // A send on the lost connection fails the same way, once.
    send(c, request(), replies.handler(kPending));
    ASSERT_TRUE(run_until([&] { return replies.calls(kPending) == 1; }));
    EXPECT_EQ(replies.at(kPending)[0].object, lumo_error_connection_interrupted());
    EXPECT_EQ(lost.calls, 1);
}

// A request sent from another thread waits for the loop; if the loop meets
// the loss first, that request is still pending and must hear of it before
// the disconnect handler runs.
TEST_F(ExactlyOnce, RequestSentOffTheLoopJustBeforeTheLossHasItsErrorBeforeTheNotice) {
    lumo_connection_t c = serve_and_connect();
    reply_log replies;
    disconnect_counter lost(replies);
    OrvLumoConfigureConnection(c, lost.handler(), nullptr);
    wait_until_peer_has_read(c);
    peer_->kill_now();  // reaped: the end of file is there to be read

    // The queued closure runs after the loop's next look at the socket, so
    // the end of file is taken right after it, before the staged send.
    bool sent = false;
    lumo_queue_async(lumo_get_main_queue(), [&] {
        std::thread other([&] { send(c, request(), replies.handler(0)); });
        other.join();
        sent = true;
    });
    ASSERT_TRUE(run_until([&] { return sent && lost.calls > 0 && replies.calls(0) > 0; }));
    run_for(0.05);
    ASSERT_EQ(replies.calls(0), 1);
    EXPECT_EQ(replies.at(0)[0].object, lumo_error_connection_interrupted());
    EXPECT_EQ(lost.calls, 1);
    EXPECT_LT(replies.at(0)[0].order, lost.at) << "the reply handler has its error before the notice";
}

// A cancel from another thread that returns before the loop sees the loss
// still answers the pending requests as cancelled.
TEST_F(ExactlyOnce, CancelFromAnotherThreadJustBeforeTheLossAnswersAsCancelled) {
    lumo_connection_t c = serve_and_connect();
    reply_log replies;
    disconnect_counter lost(replies);
    OrvLumoConfigureConnection(c, lost.handler(), nullptr);
    send(c, request({"no_reply"}), replies.handler(0));
    wait_until_peer_has_read(c);
    peer_->kill_now();

    // As above: the end of file is taken right after this closure.
    bool cancelled = false;
    lumo_queue_async(lumo_get_main_queue(), [&] {
        std::thread other([&] { lumo_connection_cancel(c); });
        other.join();
        cancelled = true;
    });
    ASSERT_TRUE(run_until([&] { return cancelled && replies.calls(0) > 0; }));
    run_for(0.05);
    ASSERT_EQ(replies.calls(0), 1);
    EXPECT_EQ(replies.at(0)[0].object, lumo_error_connection_invalid());
    EXPECT_EQ(lost.calls, 0);
}

// Sends from other threads while the loop is busy must not pile up without
// bound: past the unsent-data bound they fail at once.
TEST_F(ExactlyOnce, SendsFromAnotherThreadWhileTheLoopIsBusyAreBounded) {
    scoped_env limit("LUMO_MAX_QUEUED_BYTES", std::to_string(256 * 1024));
    lumo_connection_t c = serve_and_connect();
    wait_until_peer_has_read(c);
    reply_log replies;
    const std::string chunk(64 * 1024, 's');
    constexpr int kSends = 64;  // 4 MiB staged while the loop does nothing
    lumo_log_capture_begin();
    std::thread other([&] {
        for (int i = 0; i < kSends; ++i) {
            lumo_object_t m = request({"no_reply"});
            lumo_dictionary_set_data(m, "chunk", chunk.data(), chunk.size());
            send(c, m, replies.handler(i));
        }
    });
    other.join();
    // Nothing has run the loop yet: the refusals came from the sends.
    EXPECT_GE(service_test::captured_lumo_lines_containing("too much unsent data"), kSends / 2)
        << service_test::captured_lumo_lines();
    lumo_log_capture_end();
    lumo_connection_cancel(c);
    ASSERT_TRUE(run_until([&] { return replies.total() == kSends; }));
    run_for(0.05);
    for (int i = 0; i < kSends; ++i) {
        ASSERT_EQ(replies.calls(i), 1) << i;
        EXPECT_EQ(replies.at(i)[0].object, lumo_error_connection_invalid()) << i;
    }
}

TEST_F(ExactlyOnce, CancelWithRequestsPending) {
    lumo_connection_t c = serve_and_connect();
    reply_log replies;
    disconnect_counter lost(replies);
    OrvLumoConfigureConnection(c, lost.handler(), nullptr);
    constexpr int kPending = 5;
    for (int i = 0; i < kPending; ++i) send(c, request({"no_reply"}), replies.handler(i));
    wait_until_peer_has_read(c);

    lumo_connection_cancel(c);
    lumo_connection_cancel(c);  // idempotent
    send(c, request(), replies.handler(kPending));
    ASSERT_TRUE(run_until([&] { return replies.total() == kPending + 1; }));
    for (int i = 0; i <= kPending; ++i) {
        ASSERT_EQ(replies.calls(i), 1) << i;
        EXPECT_EQ(replies.at(i)[0].object, lumo_error_connection_invalid());
    }
    // The peer going away afterwards is not reported.
    peer_->kill_now();
    (void)peer_->wait_exit(service_test::kHangGuardSeconds);
    run_for(0.2);
    EXPECT_EQ(lost.calls, 0);
    EXPECT_EQ(replies.total(), kPending + 1);
}

TEST_F(ExactlyOnce, DisconnectHandlerOnceWhenThePeerLeavesAfterReplying) {
    lumo_connection_t c = serve_and_connect();
    reply_log replies;
    disconnect_counter lost(replies);
    OrvLumoConfigureConnection(c, lost.handler(), nullptr);
    send(c, request({"exit_after_reply"}), replies.handler(0));
    ASSERT_TRUE(run_until([&] { return lost.calls > 0; }));
    run_for(0.2);
    EXPECT_EQ(lost.calls, 1);
    ASSERT_EQ(replies.calls(0), 1);
    EXPECT_EQ(replies.at(0)[0].type, LUMO_TYPE_DICTIONARY);
    EXPECT_LT(replies.at(0)[0].order, lost.at);
}

TEST_F(ExactlyOnce, HandlerSetAfterTheLossStillHearsOfItOnce) {
    lumo_connection_t c = serve_and_connect();
    peer_->kill_now();
    reply_log replies;
    send(c, request(), replies.handler(0));
    ASSERT_TRUE(run_until([&] { return replies.calls(0) == 1; }));
    EXPECT_EQ(replies.at(0)[0].object, lumo_error_connection_interrupted());
    disconnect_counter lost(replies);
    OrvLumoConfigureConnection(c, lost.handler(), nullptr);
    EXPECT_EQ(lost.calls, 0);  // not inside the call
    ASSERT_TRUE(run_until([&] { return lost.calls > 0; }));
    OrvLumoConfigureConnection(c, lost.handler(), nullptr);  // already told
    run_for(0.1);
    EXPECT_EQ(lost.calls, 1);
}

TEST_F(ExactlyOnce, ConfigureWithNullConnectionKeepsNothing) {
    auto captured = std::make_shared<int>(1);
    bool called = false;
    OrvLumoConfigureConnection(nullptr, [captured, &called] { called = true; }, nullptr);
    EXPECT_EQ(captured.use_count(), 1);
    run_for(0.05);
    EXPECT_FALSE(called);
}

TEST_F(ExactlyOnce, OversizeMessageFailsAloneAndTheConnectionGoesOn) {
    scoped_env limit("LUMO_MAX_FRAME_BYTES", "65536");
    lumo_connection_t c = serve_and_connect();
    reply_log replies;
    disconnect_counter lost(replies);
    OrvLumoConfigureConnection(c, lost.handler(), nullptr);
    const std::string big(100 * 1024, 'b');
    lumo_log_capture_begin();
    lumo_object_t large = request();
    lumo_dictionary_set_data(large, "blob", big.data(), big.size());
    lumo_retain(large);
    // Once from the loop's own thread, once from another.
    lumo_queue_async(lumo_get_main_queue(), [&] { send(c, large, replies.handler(0)); });
    std::thread([&] { send(c, large, replies.handler(1)); }).join();
    lumo_queue_async(lumo_get_main_queue(), [&] { send(c, request(), replies.handler(2)); });
    ASSERT_TRUE(run_until([&] { return replies.total() == 3; }));
    run_for(0.05);
    EXPECT_EQ(replies.calls(0), 1);
    EXPECT_EQ(replies.calls(1), 1);
    // Refused before sending: an error of its own, with the reason.
    for (int i : {0, 1}) {
        const lumo_object_t error = replies.at(i)[0].object;
        EXPECT_STREQ(lumo_error_get_code(error), LUMO_ERROR_CODE_NOT_SENT) << i;
        const std::string description = lumo_dictionary_get_string(error, LUMO_ERROR_KEY_DESCRIPTION);
        EXPECT_EQ(description.rfind("not sent: the message is larger than the frame limit", 0), 0u) << description;
    }
    ASSERT_EQ(replies.calls(2), 1);
    EXPECT_EQ(replies.at(2)[0].type, LUMO_TYPE_DICTIONARY);
    EXPECT_EQ(service_test::captured_lumo_lines_containing("larger than the frame limit"), 2)
        << service_test::captured_lumo_lines();
    lumo_log_capture_end();
    EXPECT_EQ(lost.calls, 0);
}

TEST_F(ExactlyOnce, PeerDyingMidWriteNeitherKillsUsNorLosesAHandler) {
    // Without MSG_NOSIGNAL (or the like) the write to the dead peer would
    // raise SIGPIPE and end this test process.
    lumo_connection_t c = serve_and_connect("noread");
    reply_log replies;
    disconnect_counter lost(replies);
    OrvLumoConfigureConnection(c, lost.handler(), nullptr);
    const std::string chunk(256 * 1024, 'w');
    constexpr int kSends = 16;  // 4 MiB: more than the socket holds, less than the bound
    for (int i = 0; i < kSends; ++i) {
        lumo_object_t m = request();
        lumo_dictionary_set_data(m, "chunk", chunk.data(), chunk.size());
        send(c, m, replies.handler(i));
    }
    run_for(0.05);  // writes start and stall on the full socket
    peer_->kill_now();
    ASSERT_TRUE(run_until([&] { return lost.calls == 1; }));
    run_for(0.05);
    for (int i = 0; i < kSends; ++i) {
        ASSERT_EQ(replies.calls(i), 1) << i;
        EXPECT_EQ(replies.at(i)[0].object, lumo_error_connection_interrupted()) << i;
    }
    EXPECT_EQ(lost.calls, 1);
}

TEST_F(ExactlyOnce, ReplyTimeoutFiresOnceAndTheLateReplyIsDropped) {
    // Wide margins: the prompt replies must beat the timeout even on a
    // loaded machine; the late one misses it by far.
    scoped_env timeout("LUMO_REPLY_TIMEOUT_MS", "1000");
    lumo_connection_t c = serve_and_connect();
    reply_log replies;
    disconnect_counter lost(replies);
    OrvLumoConfigureConnection(c, lost.handler(), nullptr);
    // The peer says when it has sent the late reply; that message comes
    // behind the reply on the same stream.
    bool late_reply_sent = false;
    lumo_connection_set_message_handler(c, [&](lumo_object_t) { late_reply_sent = true; });
    lumo_log_capture_begin();
    send(c, request({"announce"}, 2500), replies.handler(0));  // answered far too late
    send(c, request(), replies.handler(1));                    // answered at once
    ASSERT_TRUE(run_until([&] { return replies.calls(0) == 1; }));
    EXPECT_EQ(replies.at(0)[0].object, lumo_error_timed_out());
    ASSERT_EQ(replies.calls(1), 1);
    EXPECT_EQ(replies.at(1)[0].type, LUMO_TYPE_DICTIONARY);
    ASSERT_TRUE(run_until([&] { return late_reply_sent; }));
    // The late reply was dropped: no second call, and the connection lives.
    send(c, request(), replies.handler(2));
    ASSERT_TRUE(run_until([&] { return replies.calls(2) == 1; }));
    EXPECT_EQ(replies.at(2)[0].type, LUMO_TYPE_DICTIONARY);
    EXPECT_EQ(service_test::captured_lumo_lines_containing("closing connection"), 0)
        << service_test::captured_lumo_lines();
    lumo_log_capture_end();
    EXPECT_EQ(replies.calls(0), 1);
    EXPECT_EQ(lost.calls, 0);
}

TEST_F(ExactlyOnce, UnsendableMessagesFailOnce) {
    lumo_connection_t c = serve_and_connect();
    reply_log replies;
    lumo_log_capture_begin();
    send(c, lumo_string_create("not a dictionary"), replies.handler(0));
    lumo_object_t with_error = request();
    lumo_dictionary_set_value(with_error, "error", lumo_error_connection_invalid());
    send(c, with_error, replies.handler(1));
    lumo_connection_send_message_with_reply(nullptr, nullptr, lumo_get_main_queue(), replies.handler(2));
    EXPECT_EQ(replies.total(), 0);
    ASSERT_TRUE(run_until([&] { return replies.total() == 3; }));
    lumo_log_capture_end();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(replies.calls(i), 1) << i;
    // Not a dictionary, and no connection: the invalid connection's error.
    EXPECT_EQ(replies.at(0)[0].object, lumo_error_connection_invalid());
    EXPECT_EQ(replies.at(2)[0].object, lumo_error_connection_invalid());
    // A dictionary that cannot be encoded: not sent, and why.
    const lumo_object_t not_sent = replies.at(1)[0].object;
    EXPECT_STREQ(lumo_error_get_code(not_sent), LUMO_ERROR_CODE_NOT_SENT);
    EXPECT_STREQ(lumo_dictionary_get_string(not_sent, LUMO_ERROR_KEY_DESCRIPTION),
                 "not sent: an object of type error cannot be encoded");
    wait_until_peer_has_read(c);  // the connection itself is fine
}

TEST_F(ExactlyOnce, EmptyHandlerDropsItsReplyQuietly) {
    lumo_connection_t c = serve_and_connect();
    reply_log replies;
    disconnect_counter lost(replies);
    OrvLumoConfigureConnection(c, lost.handler(), nullptr);
    lumo_log_capture_begin();
    lumo_object_t message = request();
    lumo_connection_send_message_with_reply(c, message, lumo_get_main_queue(), lumo_handler_t{});
    lumo_release(message);
    wait_until_peer_has_read(c);
    EXPECT_EQ(service_test::captured_lumo_lines_containing("closing connection"), 0);
    lumo_log_capture_end();
    EXPECT_EQ(lost.calls, 0);
}

// Replies that came in one read run one after another in one turn; a handler
// among them that ends the connection must leave every other handler with
// exactly one call: its reply if it was already taken in, or the invalid
// error, never both and never neither.
enum class end_by { cancel, release };

class EndFromAReplyHandler : public ExactlyOnce, public ::testing::WithParamInterface<end_by> {};

TEST_P(EndFromAReplyHandler, EveryOtherHandlerStillRunsOnce) {
    lumo_connection_t c = serve_and_connect();
    reply_log replies;
    disconnect_counter lost(replies);
    OrvLumoConfigureConnection(c, lost.handler(), nullptr);
    constexpr int kCount = 64;
    bool ended = false;
    const auto end_connection = [&] {
        if (ended) return;
        ended = true;
        if (GetParam() == end_by::cancel) {
            lumo_connection_cancel(c);
        } else {
            forget(c);
            lumo_release(c);
        }
    };
    // Sent in one turn so that they leave in one write and their replies
    // come back close together.
    lumo_queue_async(lumo_get_main_queue(), [&] {
        for (int i = 0; i < kCount; ++i) {
            lumo_handler_t record = replies.handler(i);
            send(c, request(), [record, i, &end_connection](lumo_object_t reply) {
                record(reply);
                if (i == 0) end_connection();
            });
        }
    });
    ASSERT_TRUE(run_until([&] { return replies.total() == kCount; }));
    run_for(0.2);  // room for a second call, which must not come
    ASSERT_EQ(replies.calls(0), 1);
    EXPECT_EQ(replies.at(0)[0].type, LUMO_TYPE_DICTIONARY);
    bool failed_before = false;
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(replies.calls(i), 1) << i;
        const auto& got = replies.at(i)[0];
        if (got.type == LUMO_TYPE_DICTIONARY) {
            EXPECT_FALSE(failed_before) << i << ": a reply after a later-sent request was failed";
        } else {
            EXPECT_EQ(got.object, lumo_error_connection_invalid()) << i;
            failed_before = true;
        }
    }
    EXPECT_EQ(lost.calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, EndFromAReplyHandler, ::testing::Values(end_by::cancel, end_by::release));

// Ending a connection with a request pending, by a cancel from another
// thread or by releasing the last reference: the disconnect handler's copy
// goes at once, the request hears the invalid error once, and the peer
// leaving afterwards is not reported.
class EndWithARequestPending : public ExactlyOnce, public ::testing::WithParamInterface<end_by> {};

TEST_P(EndWithARequestPending, DropsTheDisconnectHandlerAndAnswersOnce) {
    lumo_connection_t c = serve_and_connect();
    auto captured = std::make_shared<int>(7);
    bool called = false;
    OrvLumoConfigureConnection(c, [captured, &called] { called = true; }, nullptr);
    EXPECT_EQ(captured.use_count(), 2);
    reply_log replies;
    send(c, request({"no_reply"}), replies.handler(0));
    if (GetParam() == end_by::cancel) {
        std::thread([c] { lumo_connection_cancel(c); }).join();
    } else {
        forget(c);
        lumo_release(c);
    }
    EXPECT_EQ(captured.use_count(), 1) << "the copy goes with the end, not later";
    ASSERT_TRUE(run_until([&] { return replies.calls(0) == 1; }));
    EXPECT_EQ(replies.at(0)[0].object, lumo_error_connection_invalid());
    peer_->kill_now();
    run_for(0.2);
    EXPECT_FALSE(called);
    EXPECT_EQ(replies.calls(0), 1);
}

INSTANTIATE_TEST_SUITE_P(Ends, EndWithARequestPending, ::testing::Values(end_by::cancel, end_by::release));

}  // namespace
