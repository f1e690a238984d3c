// SPDX-License-Identifier: Apache-2.0
// Messages to a serving process and back, over a real socket.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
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
using service_test::run_until;
using service_test::description;

// Sends requests to a separate serving process over a real socket and checks what comes back on
// the main queue. SetUp starts the peer, waits for its ready line and only then connects; TearDown
// gives up the connection before it stops the peer. Reply handlers run while a test is running the
// main queue, so the tests send first and then wait with run_until. Most handlers write to the
// test's locals by reference, so those locals have to live until the last expected reply has come.
class RoundTrip : public service_test::service_fixture {
protected:
    void SetUp() override {
        service_fixture::SetUp();
        name_ = unique_name("echo");
        peer_ = std::make_unique<peer_process>(std::vector<std::string>{"serve", name_});
        ASSERT_TRUE(peer_->ready());
        connection_ = service_test::connect_to(name_);
        ASSERT_NE(connection_, nullptr);
    }
    // The base TearDown comes last: it drains the queue, so work left behind by the cancel runs
    // here and not in the next test, and then it removes the directory the socket name belongs to.
    void TearDown() override {
        lumo_connection_cancel(connection_);
        connection_ = lumo_release(connection_);
        peer_.reset();
        service_fixture::TearDown();
    }

    std::string name_;
    std::unique_ptr<peer_process> peer_;
    lumo_connection_t connection_ = nullptr;
};

// A dictionary holding every kind of value, nested.
lumo_object_t every_kind() {
    lumo_object_t inner = lumo_dictionary_create(nullptr, nullptr, 0);
    lumo_dictionary_set_string(inner, "unicode", "gr\xc3\xbc\xc3\x9f \xe2\x9c\x93");
    // The two ends of the range show a value that is narrowed or passes through a double on its
    // way: a double has 53 bits of precision and cannot hold the maximum exactly.
    lumo_dictionary_set_int64(inner, "min", std::numeric_limits<int64_t>::min());
    lumo_dictionary_set_int64(inner, "max", std::numeric_limits<int64_t>::max());
    lumo_object_t empty_dict = lumo_dictionary_create(nullptr, nullptr, 0);
    lumo_dictionary_set_value(inner, "empty", empty_dict);
    lumo_release(empty_dict);

    // The array keeps its own references, so the loop below gives up the ones made here. That
    // includes `inner`, at index 4, which from then on lives only through the list.
    lumo_object_t values[] = {lumo_string_create("one"), lumo_int64_create(-2), lumo_null_create(),
                              lumo_array_create(nullptr, 0), inner};
    lumo_object_t list = lumo_array_create(values, 5);
    for (lumo_object_t v : values) lumo_release(v);

    lumo_object_t d = lumo_dictionary_create(nullptr, nullptr, 0);
    lumo_dictionary_set_string(d, "string", "text");
    lumo_dictionary_set_string(d, "empty string", "");
    lumo_dictionary_set_int64(d, "int64", -42);
    // Does not fit a signed 64-bit integer, so it comes back intact only if signed and unsigned
    // values stay apart.
    lumo_dictionary_set_uint64(d, "uint64", std::numeric_limits<uint64_t>::max());
    lumo_dictionary_set_bool(d, "true", true);
    lumo_dictionary_set_bool(d, "false", false);
    lumo_dictionary_set_double(d, "double", 0.1);
    lumo_dictionary_set_double(d, "negative zero", -0.0);
    lumo_dictionary_set_double(d, "huge", 1e300);
    // The zero byte in the middle would end a C string after one character; all four bytes arrive
    // only if the length travels with them. The last byte is not valid UTF-8 either.
    const char bytes[] = {'a', '\0', 'b', '\xff'};
    lumo_dictionary_set_data(d, "data", bytes, sizeof bytes);
    lumo_dictionary_set_data(d, "empty data", nullptr, 0);
    lumo_object_t null = lumo_null_create();
    lumo_dictionary_set_value(d, "null", null);
    lumo_release(null);
    lumo_dictionary_set_value(d, "list", list);
    lumo_release(list);
    // The caller owns the dictionary and releases it; everything nested is held by its container
    // alone.
    return d;
}

TEST_F(RoundTrip, NestedDictionaryOfEveryKindComesBackIntact) {
    lumo_object_t request = every_kind();
    reply_log replies;
    lumo_connection_send_message_with_reply(connection_, request, lumo_get_main_queue(), replies.handler(0));
    EXPECT_EQ(replies.calls(0), 0);  // never inside the send
    ASSERT_TRUE(run_until([&] { return replies.calls(0) == 1; }));
    // Borrowed from the log, which retained it and releases it in its destructor, so the test must
    // not release it.
    lumo_object_t reply = replies.at(0)[0].object;
    ASSERT_EQ(lumo_get_type(reply), LUMO_TYPE_DICTIONARY) << description(reply);
    EXPECT_EQ(lumo_dictionary_get_int64(reply, "peer_pid"), peer_->pid());
    EXPECT_EQ(lumo_dictionary_get_int64(reply, "peer_saw_uid"), static_cast<int64_t>(::geteuid()));
    // The reply starts with the request's entries, in order; the peer's
    // own entries follow.
    for (const char* key : {"peer_pid", "peer_saw_uid", "activation_env_left"}) lumo_dictionary_set_value(reply, key, nullptr);
    // Comparing the text checks every nested value in one go, but it also depends on the order of
    // the entries, and on the peer's own entries having been removed first.
    EXPECT_EQ(description(reply), description(request));
    // -0.0 == 0.0 is true, so an ordinary comparison would miss a lost sign.
    EXPECT_TRUE(std::signbit(lumo_dictionary_get_double(reply, "negative zero")));
    lumo_release(request);
}

TEST_F(RoundTrip, RequestReleasedRightAfterTheSendStillGetsItsReply) {
    reply_log replies;
    for (int i = 0; i < 3; ++i) {
        lumo_object_t request = lumo_dictionary_create(nullptr, nullptr, 0);
        OrvInsertStringsToLumoDictionary(request, "command", "route", nullptr);
        OrvInsertIntsToLumoDictionary(request, "index", i, nullptr);
        lumo_connection_send_message_with_reply(connection_, request, lumo_get_main_queue(), replies.handler(i));
        // Drops the test's only reference before the queue has run, so from here the send must
        // hold whatever it still needs.
        lumo_release(request);
    }
    ASSERT_TRUE(run_until([&] { return replies.total() == 3; }));
    for (int i = 0; i < 3; ++i) {
        // An assertion, not an expectation: with no call recorded, the [0] below would read past
        // the end of an empty list.
        ASSERT_EQ(replies.calls(i), 1);
        EXPECT_EQ(OrvGetLumoIntFromDictionary(replies.at(i)[0].object, "index"), i);
        EXPECT_STREQ(lumo_dictionary_get_string(replies.at(i)[0].object, "command"), "route");
    }
}

TEST_F(RoundTrip, SendsFromOtherThreadsAllArriveAndHandlersRunOnTheQueue) {
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    std::vector<int> seen(kThreads * kEach, 0);
    int wrong_thread = 0;
    const std::thread::id loop_thread = std::this_thread::get_id();
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Each thread has its own block of ids: thread 2 sending its message 7 uses 2 * 50
                // + 7 = 107. The 200 ids fill `seen` without overlap.
                const int id = t * kEach + i;
                lumo_object_t request = lumo_dictionary_create(nullptr, nullptr, 0);
                lumo_dictionary_set_int64(request, "id", id);
                lumo_connection_send_message_with_reply(connection_, request, lumo_get_main_queue(),
                                                        [&](lumo_object_t reply) {
                                                            // `seen` and `wrong_thread` have no lock. That holds
                                                            // only because the handlers run on the loop's
                                                            // thread, which is also the one that reads them.
                                                            if (std::this_thread::get_id() != loop_thread) ++wrong_thread;
                                                            const int64_t got = lumo_dictionary_get_int64(reply, "id");
                                                            // The range check keeps a damaged id from writing
                                                            // outside the vector; the id it should have been
                                                            // then stays at 0 and the wait fails.
                                                            if (got >= 0 && got < kThreads * kEach) ++seen[got];
                                                        });
                lumo_release(request);
            }
        });
    }
    // The loop runs meanwhile, on this thread, while the others send.
    auto all_seen = [&] {
        for (int s : seen) {
            if (s == 0) return false;
        }
        return true;
    };
    // Must not be an ASSERT: returning here would destroy threads that are still joinable, which
    // ends the whole process.
    EXPECT_TRUE(run_until(all_seen));
    for (auto& t : senders) t.join();
    // The wait stops as soon as every id has been seen once. This runs what is already posted, so
    // that a second call for the same id shows up as a 2 below.
    lumo_main_queue_drain();
    for (int id = 0; id < kThreads * kEach; ++id) EXPECT_EQ(seen[id], 1) << id;
    EXPECT_EQ(wrong_thread, 0);
}

TEST_F(RoundTrip, PeerCredentialsAreRecorded) {
    EXPECT_EQ(lumo_connection_get_peer_uid(connection_), ::geteuid());
    EXPECT_EQ(lumo_connection_get_peer_pid(connection_), peer_->pid());
    EXPECT_EQ(lumo_get_type(connection_), LUMO_TYPE_CONNECTION);
    // UINT32_MAX is (uid_t)-1, which no real user has, so the answer for a null connection can't
    // be taken for a peer's uid.
    EXPECT_EQ(lumo_connection_get_peer_uid(nullptr), UINT32_MAX);
}

TEST_F(RoundTrip, ManyRequestsInOneTurnAllGetTheirOwnReply) {
    constexpr int kCount = 2000;
    std::vector<int> got(kCount, 0);
    int mismatched = 0;
    // All sent from one closure on the loop, so they leave together.
    lumo_queue_async(lumo_get_main_queue(), [&] {
        for (int i = 0; i < kCount; ++i) {
            lumo_object_t request = lumo_dictionary_create(nullptr, nullptr, 0);
            lumo_dictionary_set_int64(request, "i", i);
            // Padding runs from 0 to 299 bytes and starts again (request 301 has 1 byte), so
            // message boundaries fall at changing places in the stream.
            lumo_dictionary_set_string(request, "pad", std::string(static_cast<size_t>(i % 300), 'p').c_str());
            // The handler takes `i` by value because the loop has moved on by the time a reply
            // comes; `got` and `mismatched` are shared by reference.
            lumo_connection_send_message_with_reply(connection_, request, lumo_get_main_queue(),
                                                    [&, i](lumo_object_t r) {
                                                        if (lumo_dictionary_get_int64(r, "i") != i) ++mismatched;
                                                        ++got[i];
                                                    });
            lumo_release(request);
        }
    });
    int total = 0;
    ASSERT_TRUE(run_until([&] {
        // Counted afresh at each check, since the condition runs many times.
        total = 0;
        for (int g : got) total += g;
        return total == kCount;
    }));
    EXPECT_EQ(mismatched, 0);
    // The sum alone is not enough: one reply heard twice and another lost would also add up to
    // 2000.
    for (int g : got) EXPECT_EQ(g, 1);
}


// A reply is borrowed by its handler, which may read it from several
// threads at once and keep parts of it by retaining them. Kept parts (a
// list, and through it a nested dictionary and its text) read as they came
// after the handler has returned and 1,000 later replies of the same shape
// have come and gone through the same memory (the sanitizers check the
// reads, ThreadSanitizer the threads); the rest of the reply goes with it.
TEST_F(RoundTrip, AReplyReadFromSeveralThreadsKeepsWhatItsHandlerRetains) {
    lumo_object_t request = every_kind();
    lumo_object_t kept_list = nullptr;
    // One slot for each reader, so the threads count their errors without sharing a variable.
    std::vector<int> wrong(4, 0);
    bool done = false;
    lumo_connection_send_message_with_reply(connection_, request, lumo_get_main_queue(), [&](lumo_object_t reply) {
        std::vector<std::thread> readers;
        for (int t = 0; t < 4; ++t) {
            readers.emplace_back([reply, &wrong, t] {
                for (int i = 0; i < 500; ++i) {
                    if (std::string(lumo_dictionary_get_string(reply, "string")) != "text") ++wrong[t];
                    if (lumo_dictionary_get_int64(reply, "int64") != -42) ++wrong[t];
                    lumo_object_t list = lumo_dictionary_get_value(reply, "list");
                    if (lumo_array_get_count(list) != 5) ++wrong[t];
                    // Reader t does this at i = t, t + 50 and so on, 10 times in 500 rounds, so
                    // the reference count of the nested dictionary changes while other threads
                    // read it.
                    if (i % 50 == t) lumo_release(lumo_retain(lumo_array_get_value(list, 4)));
                }
            });
        }
        // The readers use the borrowed reply, so they have to finish before the handler returns.
        for (std::thread& r : readers) r.join();
        kept_list = lumo_retain(lumo_dictionary_get_value(reply, "list"));
        done = true;
    });
    ASSERT_TRUE(run_until([&] { return done; }));
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
    const std::string kept_before = description(kept_list);

    int later = 0;
    for (int i = 0; i < 1000; ++i) {
        lumo_object_t other = every_kind();
        // Four letters, as long as the "text" it replaces, so the later replies keep the same size
        // while their content differs: reply 27 carries "bbbb".
        lumo_dictionary_set_string(other, "string", std::string(4, static_cast<char>('a' + i % 26)).c_str());
        lumo_connection_send_message_with_reply(connection_, other, lumo_get_main_queue(),
                                                [&](lumo_object_t) { ++later; });
        lumo_release(other);
    }
    ASSERT_TRUE(run_until([&] { return later == 1000; }));

    EXPECT_EQ(description(kept_list), kept_before);
    // Borrowed from the kept list, so it is valid until the release below and is not released
    // itself.
    lumo_object_t inner = lumo_array_get_value(kept_list, 4);
    EXPECT_STREQ(lumo_dictionary_get_string(inner, "unicode"), "gr\xc3\xbc\xc3\x9f \xe2\x9c\x93");
    EXPECT_STREQ(lumo_string_get_string_ptr(lumo_array_get_value(kept_list, 0)), "one");
    lumo_release(kept_list);
    lumo_release(request);
}

}  // namespace
