// SPDX-License-Identifier: Apache-2.0
// A listener that serves its clients on worker loops: clients spread over
// the loops, handlers on those loops' threads, each client's replies in its
// order and exactly once, and destroying the listener flushes what the
// loops have queued.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lumo/lumo.h"
#include "lumo/lumo_listener.h"
#include "lumo/lumo_main_queue.h"
#include "service_test_support.h"

namespace {

using service_test::run_until;

constexpr uint32_t kLoops = 3;

// A listener on the main queue serving on kLoops worker loops; it answers
// each request with its "n" entry and notes the threads it ran on.
class loops_served : public service_test::service_fixture {
protected:
    void TearDown() override {
        for (lumo_connection_t c : clients_) {
            lumo_connection_cancel(c);
            lumo_release(c);
        }
        clients_.clear();
        lumo_main_queue_drain();
        if (listener_ != nullptr) lumo_listener_destroy(listener_);
        listener_ = nullptr;
        service_fixture::TearDown();
    }

    void listen(uint32_t loops = kLoops) {
        name_ = unique_name("loops");
        const std::thread::id main_thread = std::this_thread::get_id();
        lumo_listener_options options;
        options.loops = loops;
        listener_ = lumo_listener_create(
            name_.c_str(), lumo_get_main_queue(),
            [this, main_thread](lumo_connection_t client) {
                const std::thread::id here = std::this_thread::get_id();
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    client_threads_.insert(here);
                }
                if (here == main_thread) ++on_main_thread_;
                lumo_connection_set_message_handler(client, [this, client, main_thread, here](lumo_object_t request) {
                    // Every handler of a client runs on the loop it was given.
                    if (std::this_thread::get_id() != here || here == main_thread) ++on_wrong_thread_;
                    lumo_object_t reply = lumo_dictionary_create_reply(request);
                    lumo_dictionary_set_int64(reply, "n", lumo_dictionary_get_int64(request, "n"));
                    lumo_connection_send_message(client, reply);
                    lumo_release(reply);
                    ++requests_;
                });
            },
            options);
        ASSERT_NE(listener_, nullptr);
    }

    lumo_connection_t client() {
        lumo_connection_t c = service_test::connect_to(name_);
        EXPECT_NE(c, nullptr);
        if (c != nullptr) clients_.push_back(c);
        return c;
    }

    // Sends requests n = 0..count-1 at once; `order` gets each reply's n (or
    // -1 for an error) in the order the handlers run.
    static void ask_many(lumo_connection_t c, int count, std::vector<int64_t>& order) {
        for (int n = 0; n < count; ++n) {
            lumo_object_t request = lumo_dictionary_create(nullptr, nullptr, 0);
            lumo_dictionary_set_int64(request, "n", n);
            lumo_connection_send_message_with_reply(c, request, lumo_get_main_queue(), [&order](lumo_object_t reply) {
                order.push_back(lumo_get_type(reply) == LUMO_TYPE_DICTIONARY ? lumo_dictionary_get_int64(reply, "n")
                                                                              : -1);
            });
            lumo_release(request);
        }
    }

    std::string name_;
    lumo_listener_t listener_ = nullptr;
    std::vector<lumo_connection_t> clients_;
    std::mutex mutex_;
    std::set<std::thread::id> client_threads_;
    std::atomic<int> on_main_thread_{0};
    std::atomic<int> on_wrong_thread_{0};
    std::atomic<int> requests_{0};
};

TEST_F(loops_served, ClientsSpreadOverTheLoopsEachGetsItsRepliesInOrderOnce) {
    listen();
    constexpr int kClients = 4 * kLoops;
    constexpr int kEach = 300;
    std::vector<std::vector<int64_t>> order(kClients);
    for (int i = 0; i < kClients; ++i) {
        lumo_connection_t c = client();
        ASSERT_NE(c, nullptr);
        ask_many(c, kEach, order[i]);
    }
    ASSERT_TRUE(run_until([&] {
        size_t done = 0;
        for (const auto& o : order) done += o.size();
        return done == size_t{kClients} * kEach;
    }));
    std::vector<int64_t> expected(kEach);
    for (int n = 0; n < kEach; ++n) expected[n] = n;
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(order[i], expected) << "client " << i;
    EXPECT_EQ(requests_.load(), kClients * kEach);
    EXPECT_EQ(on_main_thread_.load(), 0);
    EXPECT_EQ(on_wrong_thread_.load(), 0);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        EXPECT_EQ(client_threads_.size(), size_t{kLoops}) << "the clients went to the least busy loops";
    }
    EXPECT_EQ(lumo_listener_get_client_count(listener_), size_t{kClients});
    // Clients leaving are noticed on their loops, and the listener lets go.
    for (lumo_connection_t c : clients_) lumo_connection_cancel(c);
    ASSERT_TRUE(run_until([&] { return lumo_listener_get_client_count(listener_) == 0; }));
}

TEST_F(loops_served, DestroyFlushesWhatTheLoopsQueuedAndEachRequestHearsOnce) {
    listen();
    constexpr int kRequests = 5000;
    std::vector<int64_t> order;
    lumo_connection_t c = client();
    ASSERT_NE(c, nullptr);
    ask_many(c, kRequests, order);
    ASSERT_TRUE(run_until([&] { return !order.empty(); }));
    const std::string path = dir() + "/" + name_;
    lumo_listener_destroy(listener_);
    listener_ = nullptr;
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_TRUE(run_until([&] { return order.size() == size_t{kRequests}; }));
    // Answers first, in order, then the errors of the requests the
    // listener had not taken when it went.
    size_t answered = 0;
    while (answered < order.size() && order[answered] == static_cast<int64_t>(answered)) ++answered;
    for (size_t i = answered; i < order.size(); ++i) ASSERT_EQ(order[i], -1) << "at " << i;
    EXPECT_GE(answered, 1u);
    EXPECT_GE(static_cast<size_t>(requests_.load()), answered) << "every answer the loop made reached the client";
    EXPECT_EQ(static_cast<size_t>(requests_.load()), answered) << "a reply made on a loop was lost in the flush";
}

TEST_F(loops_served, OneLoopKeepsEverythingOnTheListenersQueue) {
    listen(1);
    std::vector<int64_t> order;
    ask_many(client(), 10, order);
    ASSERT_TRUE(run_until([&] { return order.size() == 10; }));
    EXPECT_EQ(order.back(), 9);
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(client_threads_, std::set<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(on_main_thread_.load(), 1);
}

}  // namespace
