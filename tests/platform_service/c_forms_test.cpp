// SPDX-License-Identifier: Apache-2.0
// The C forms (`_f`) of the calls that take a closure: each hands its
// context back to its function under the rules of the C++ form, across a
// real socket where a peer is involved, and a null function is the empty
// closure. Beside them, the heap: a round trip through the C form calls the
// heap no more often than one through the C++ form it shares its road with.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "lumo/lumo.h"
#include "lumo/lumo_main_queue.h"
#include "lumo/lumo_ref.h"
#include "lumo/lumo_reply_callback.h"
#include "service_test_support.h"
#if VELK_HEAP_COUNTED
#include "heap_counter.h"
#endif

namespace {

// What one context heard: each call's object, retained.
struct heard {
    std::vector<lumo_ref> objects;
    int calls = 0;
};

void record(void* context, lumo_object_t object) {
    heard* h = static_cast<heard*>(context);
    ++h->calls;
    h->objects.push_back(lumo_ref::retain(object));
}

void count_call(void* context) { ++*static_cast<int*>(context); }

lumo_ref request_with(const char* key, int64_t value) {
    lumo_ref request = lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0));
    lumo_dictionary_set_int64(request.get(), key, value);
    return request;
}

class CForms : public service_test::service_fixture {};

// Each request's function hears its own reply once, with its own context; a
// request sent with no function is answered and the answer dropped, and the
// connection carries on.
TEST_F(CForms, EachReplyReachesItsOwnContextOnce) {
    const std::string name = unique_name("cforms");
    service_test::peer_process peer(std::vector<std::string>{"serve", name});
    ASSERT_TRUE(peer.ready());
    lumo_ref connection = lumo_ref::adopt(service_test::connect_to(name));
    ASSERT_TRUE(connection);
    constexpr int kRequests = 16;
    std::vector<heard> contexts(kRequests);
    for (int i = 0; i < kRequests; ++i) {
        lumo_ref request = request_with("index", i);
        // Every other request also sends one without a function beside it.
        if (i % 2 == 0) {
            lumo_connection_send_message_with_reply_f(connection.get(), request.get(), lumo_get_main_queue(), nullptr,
                                                      nullptr);
        }
        lumo_connection_send_message_with_reply_f(connection.get(), request.get(), lumo_get_main_queue(),
                                                  &contexts[i], record);
        // Never before the call returns.
        EXPECT_EQ(contexts[i].calls, 0);
    }
    ASSERT_TRUE(service_test::run_until([&] {
        for (const heard& h : contexts) {
            if (h.calls == 0) return false;
        }
        return true;
    }));
    service_test::run_for(0.05);
    for (int i = 0; i < kRequests; ++i) {
        ASSERT_EQ(contexts[i].calls, 1) << "request " << i;
        EXPECT_EQ(lumo_get_type(contexts[i].objects[0].get()), LUMO_TYPE_DICTIONARY);
        EXPECT_EQ(lumo_dictionary_get_int64(contexts[i].objects[0].get(), "index"), i);
    }
}

// The failures reach the C form as they reach the C++ one: a handle that is
// no connection, a cancelled connection, a peer that goes away; each once.
TEST_F(CForms, FailuresReachTheContextOnceAsTheirErrors) {
    const std::string name = unique_name("cforms_fail");
    service_test::peer_process peer(std::vector<std::string>{"serve", name});
    ASSERT_TRUE(peer.ready());
    lumo_ref connection = lumo_ref::adopt(service_test::connect_to(name));
    ASSERT_TRUE(connection);

    heard no_connection;
    lumo_ref message = request_with("index", 0);
    lumo_connection_send_message_with_reply_f(nullptr, message.get(), lumo_get_main_queue(), &no_connection, record);

    // The peer exits on this one without answering; the one before it stays
    // unanswered with it (no_reply), so both hear the loss.
    heard unanswered, lost;
    lumo_ref silent = request_with("no_reply", 1);
    lumo_connection_send_message_with_reply_f(connection.get(), silent.get(), lumo_get_main_queue(), &unanswered,
                                              record);
    lumo_ref leaving = lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0));
    lumo_dictionary_set_bool(leaving.get(), "exit_now", true);
    lumo_connection_send_message_with_reply_f(connection.get(), leaving.get(), lumo_get_main_queue(), &lost, record);
    ASSERT_TRUE(service_test::run_until([&] { return no_connection.calls + unanswered.calls + lost.calls == 3; }));

    // After a cancel, on a fresh connection to a fresh peer.
    const std::string again = unique_name("cforms_cancel");
    service_test::peer_process second(std::vector<std::string>{"serve", again});
    ASSERT_TRUE(second.ready());
    lumo_ref other = lumo_ref::adopt(service_test::connect_to(again));
    ASSERT_TRUE(other);
    heard cancelled;
    lumo_connection_send_message_with_reply_f(other.get(), silent.get(), lumo_get_main_queue(), &cancelled, record);
    lumo_connection_cancel(other.get());
    ASSERT_TRUE(service_test::run_until([&] { return cancelled.calls == 1; }));
    service_test::run_for(0.05);

    const struct {
        const char* what;
        const heard& h;
        lumo_object_t error;
    } cases[] = {
        {"no connection", no_connection, lumo_error_connection_invalid()},
        {"unanswered when the peer left", unanswered, lumo_error_connection_interrupted()},
        {"the request the peer left on", lost, lumo_error_connection_interrupted()},
        {"cancelled", cancelled, lumo_error_connection_invalid()},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.h.calls, 1) << c.what;
        EXPECT_EQ(c.h.objects[0].get(), c.error) << c.what;
    }
}

// The disconnect notice reaches its context once when the peer goes; a
// cleared one (null function) and one on a cancelled connection never run.
// The message handler hears what the peer sends unasked.
TEST_F(CForms, ConnectionHandlersHearTheirEventsWithTheirContexts) {
    const std::string name = unique_name("cforms_events");
    service_test::peer_process peer(std::vector<std::string>{"serve", name});
    ASSERT_TRUE(peer.ready());
    lumo_ref connection = lumo_ref::adopt(service_test::connect_to(name));
    ASSERT_TRUE(connection);
    lumo_ref cleared = lumo_ref::adopt(service_test::connect_to(name));
    ASSERT_TRUE(cleared);
    lumo_ref cancelled = lumo_ref::adopt(service_test::connect_to(name));
    ASSERT_TRUE(cancelled);

    int disconnects = 0, cleared_disconnects = 0, cancelled_disconnects = 0;
    lumo_connection_set_disconnect_handler_f(connection.get(), &disconnects, count_call);
    lumo_connection_set_disconnect_handler_f(cleared.get(), &cleared_disconnects, count_call);
    lumo_connection_set_disconnect_handler_f(cleared.get(), nullptr, nullptr);
    lumo_connection_set_disconnect_handler_f(cancelled.get(), &cancelled_disconnects, count_call);
    lumo_connection_cancel(cancelled.get());

    // A delayed reply with "announce": the peer sends a note after it, a
    // message of its own that only the message handler hears.
    heard notes, reply;
    lumo_connection_set_message_handler_f(connection.get(), &notes, record);
    lumo_ref announced = request_with("delay_ms", 1);
    lumo_dictionary_set_bool(announced.get(), "announce", true);
    lumo_connection_send_message_with_reply_f(connection.get(), announced.get(), lumo_get_main_queue(), &reply,
                                              record);
    ASSERT_TRUE(service_test::run_until([&] { return notes.calls == 1 && reply.calls == 1; }));
    EXPECT_STREQ(lumo_dictionary_get_string(notes.objects[0].get(), "note"), "delayed reply sent");

    lumo_ref leaving = lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0));
    lumo_dictionary_set_bool(leaving.get(), "exit_now", true);
    lumo_connection_send_message(connection.get(), leaving.get());
    ASSERT_TRUE(service_test::run_until([&] { return disconnects == 1; }));
    service_test::run_for(0.1);
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(cleared_disconnects, 0);
    EXPECT_EQ(cancelled_disconnects, 0);
    EXPECT_EQ(notes.calls, 1);
}

TEST(CFormsQueue, WorkRunsOnceInPostingOrderWithTheCxxForm) {
    std::vector<int> order;
    struct step {
        std::vector<int>* order;
        int value;
    };
    step steps[] = {{&order, 1}, {&order, 3}};
    const auto append = [](void* context) {
        const step* s = static_cast<const step*>(context);
        s->order->push_back(s->value);
    };
    lumo_queue_async_f(lumo_get_main_queue(), &steps[0], append);
    lumo_queue_async(lumo_get_main_queue(), [&order] { order.push_back(2); });
    lumo_queue_async_f(lumo_get_main_queue(), &steps[1], append);
    // Ignored, as an empty closure or a null queue is.
    lumo_queue_async_f(lumo_get_main_queue(), &steps[0], nullptr);
    lumo_queue_async_f(nullptr, &steps[0], append);
    EXPECT_TRUE(order.empty());
    lumo_main_queue_drain();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(CFormsQueue, RunUntilAsksItsContextAndANullConditionLastsTheTimeout) {
    struct countdown {
        int left;
        int asked = 0;
    } c{3};
    const auto done = [](void* context) {
        countdown* d = static_cast<countdown*>(context);
        ++d->asked;
        return --d->left <= 0;
    };
    // Work to wake the loop between the questions.
    int ran = 0;
    for (int i = 0; i < 5; ++i) lumo_queue_async_f(lumo_get_main_queue(), &ran, count_call);
    EXPECT_TRUE(lumo_main_queue_run_until_f(&c, done, service_test::kHangGuardSeconds));
    EXPECT_EQ(c.asked, 3);
    EXPECT_FALSE(lumo_main_queue_run_until_f(nullptr, nullptr, 0.01));
    lumo_main_queue_drain();
    EXPECT_EQ(ran, 5);
}

TEST(CFormsDictionary, ApplyVisitsInOrderAndStopsWhereTheFunctionSays) {
    const char* keys[] = {"a", "b", "c"};
    lumo_ref values[] = {lumo_ref::adopt(lumo_int64_create(1)), lumo_ref::adopt(lumo_string_create("two")),
                         lumo_ref::adopt(lumo_bool_create(true))};
    lumo_object_t raw[] = {values[0].get(), values[1].get(), values[2].get()};
    lumo_ref dictionary = lumo_ref::adopt(lumo_dictionary_create(keys, raw, 3));
    struct walk {
        std::string keys;
        std::vector<lumo_object_t> values;
        size_t stop_after;
    };
    const auto visit = [](void* context, const char* key, lumo_object_t value) {
        walk* w = static_cast<walk*>(context);
        w->keys += key;
        w->values.push_back(value);
        return w->keys.size() < w->stop_after;
    };
    const struct {
        size_t stop_after;
        bool whole;
        const char* keys;
    } cases[] = {{10, true, "abc"}, {2, false, "ab"}, {1, false, "a"}};
    for (const auto& c : cases) {
        walk w{"", {}, c.stop_after};
        EXPECT_EQ(lumo_dictionary_apply_f(dictionary.get(), &w, visit), c.whole) << c.keys;
        EXPECT_EQ(w.keys, c.keys);
        for (size_t i = 0; i < w.values.size(); ++i) EXPECT_EQ(w.values[i], raw[i]) << c.keys;
    }
    // Nothing to visit: a null function, or an object that is no dictionary.
    walk none{"", {}, 10};
    EXPECT_TRUE(lumo_dictionary_apply_f(dictionary.get(), &none, nullptr));
    EXPECT_TRUE(lumo_dictionary_apply_f(values[0].get(), &none, visit));
    EXPECT_TRUE(none.keys.empty());
}

// One round trip at a time, steady, through each form: the heap calls the
// C form makes per round trip are those of the C++ form it wraps (the
// context and the function are kept in the callback's own room).
TEST_F(CForms, TheCFormAddsNoHeapCallPerRoundTrip) {
#if !VELK_HEAP_COUNTED
    GTEST_SKIP() << "heap calls are not counted under the sanitizers, whose allocators are their own";
#else
    const std::string name = unique_name("cforms_heap");
    service_test::peer_process peer(std::vector<std::string>{"serve", name});
    ASSERT_TRUE(peer.ready());
    lumo_ref connection = lumo_ref::adopt(service_test::connect_to(name));
    ASSERT_TRUE(connection);
    lumo_ref request = request_with("index", 7);
    int answered = 0;
    const auto c_round_trip = [&] {
        const int before = answered;
        lumo_connection_send_message_with_reply_f(connection.get(), request.get(), lumo_get_main_queue(), &answered,
                                                  [](void* context, lumo_object_t) { ++*static_cast<int*>(context); });
        return service_test::run_until([&] { return answered > before; });
    };
    const auto cxx_round_trip = [&] {
        const int before = answered;
        lumo_connection_send_message_with_reply(connection.get(), request.get(), lumo_get_main_queue(),
                                                lumo_reply_callback([&answered](lumo_object_t) { ++answered; }));
        return service_test::run_until([&] { return answered > before; });
    };
    constexpr int kRounds = 200;
    // Warmed up, so that buffers and caches have grown to what the stream needs.
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(c_round_trip() && cxx_round_trip());
    const auto heap_calls_of = [&](const auto& round_trip) {
        const velk::test::heap_calls before = velk::test::heap_calls_here();
        for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(round_trip());
        return (velk::test::heap_calls_here() - before).total();
    };
    const uint64_t cxx = heap_calls_of(cxx_round_trip);
    const uint64_t c = heap_calls_of(c_round_trip);
    EXPECT_LE(c, cxx) << "C form: " << c << " heap calls in " << kRounds << " round trips, C++ form: " << cxx;
#endif
}

}  // namespace
