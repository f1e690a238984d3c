// SPDX-License-Identifier: Apache-2.0
// A listener's clients against its memory budget, over real sockets with
// peer processes: clients that send and never read are closed once what
// all hold passes the budget, the one holding the most first, with a
// warning that gives the figures; a well-behaved client is answered all
// along; what the closed ones held is given back. A budget left to the
// listener is its own, of LUMO_MEMORY_BUDGET_BYTES.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lumo/lumo.h"
#include "lumo/lumo_listener.h"
#include "lumo/lumo_main_queue.h"
#include "lumo/lumo_memory_budget.h"
#include "budget_warning.h"
#include "service_test_support.h"

namespace {

using service_test::peer_process;
using service_test::run_until;
using service_test::scoped_env;

constexpr uint64_t kBudget = 1 << 20;
// Each reply carries this much, so that a crowd's unsent replies grow fast.
const std::string kPadding(4096, 'p');

// A listener on the main queue that answers every request with kPadding.
lumo_listener_t padded_listener(const std::string& name, lumo_memory_budget_t budget) {
    lumo_listener_options options;
    options.memory_budget = budget;
    return lumo_listener_create(
        name.c_str(), lumo_get_main_queue(),
        [](lumo_connection_t client) {
            lumo_connection_set_message_handler(client, [client](lumo_object_t request) {
                lumo_object_t reply = lumo_dictionary_create_reply(request);
                lumo_dictionary_set_data(reply, "padding", kPadding.data(), kPadding.size());
                lumo_connection_send_message(client, reply);
                lumo_release(reply);
            });
        },
        options);
}

// A client of this process that asks one request after another, each once
// the last is answered, until stopped.
struct polite_client {
    explicit polite_client(const std::string& name) : connection(service_test::connect_to(name)) {
        if (connection != nullptr) {
            lumo_connection_set_disconnect_handler(connection, [this] { lost = true; });
        }
    }
    ~polite_client() {
        if (connection != nullptr) {
            lumo_connection_cancel(connection);
            lumo_release(connection);
        }
    }
    void ask() {
        if (stopped || lost) return;
        ++asked;
        lumo_object_t request = lumo_dictionary_create(nullptr, nullptr, 0);
        lumo_dictionary_set_string(request, "command", "ping");
        lumo_connection_send_message_with_reply(connection, request, lumo_get_main_queue(),
                                                [this](lumo_object_t reply) {
                                                    if (lumo_dictionary_get_value(reply, "padding") != nullptr) {
                                                        ++answered;
                                                    }
                                                    ask();
                                                });
        lumo_release(request);
    }
    lumo_connection_t connection;
    int asked = 0;
    int answered = 0;
    bool lost = false;
    bool stopped = false;
};

class ListenerBudget : public service_test::service_fixture {};

TEST_F(ListenerBudget, NeverReadingCrowdIsClosedPastTheBudgetWhileAWellBehavedClientIsServed) {
    constexpr int kCrowd = 6;
    // 16 MiB of replies each: far past the budget, and past each one's own
    // bound (8 MiB here) only after the budget's.
    constexpr const char* kRequests = "4000";
    scoped_env queued("LUMO_MAX_QUEUED_BYTES", std::to_string(8 << 20));
    const std::string name = unique_name("budget");
    lumo_memory_budget_t budget = lumo_memory_budget_create(kBudget);
    lumo_listener_t listener = padded_listener(name, budget);
    ASSERT_NE(listener, nullptr);
    polite_client polite(name);
    ASSERT_NE(polite.connection, nullptr);

    lumo_log_capture_begin();
    polite.ask();
    std::vector<std::unique_ptr<peer_process>> crowd;
    for (int i = 0; i < kCrowd; ++i) {
        crowd.push_back(std::make_unique<peer_process>(std::vector<std::string>{"flood", name, kRequests}));
        ASSERT_TRUE(crowd.back()->ready());
    }
    // Every one of the crowd goes; the polite client stays, answered.
    ASSERT_TRUE(run_until([&] { return lumo_memory_budget_get_figures(budget).closed == kCrowd; }))
        << lumo_memory_budget_get_figures(budget).closed << " closed\n"
        << service_test::captured_lumo_lines();
    for (auto& peer : crowd) EXPECT_EQ(peer->read_line(), "closed");
    const int answered_during = polite.answered;
    ASSERT_TRUE(run_until([&] { return polite.answered >= answered_during + 10; }));
    polite.stopped = true;
    ASSERT_TRUE(run_until([&] { return polite.answered == polite.asked; }));
    EXPECT_FALSE(polite.lost);

    const lumo_memory_budget_figures figures = lumo_memory_budget_get_figures(budget);
    const std::string lines = service_test::captured_lumo_lines();
    std::printf("[ figures ] budget %llu: at most %llu held at once; %llu closed; the polite client answered %d of "
                "%d; now held %llu\n",
                static_cast<unsigned long long>(figures.limit), static_cast<unsigned long long>(figures.most_held),
                static_cast<unsigned long long>(figures.closed), polite.answered, polite.asked,
                static_cast<unsigned long long>(figures.held));
    // Where the budget bites: past the limit by at most the growth that
    // passed it, which the one holding the most had grown by at least.
    velk::test::budget_warning first;
    ASSERT_TRUE(velk::test::first_budget_warning(lines, first)) << lines;
    EXPECT_EQ(first.limit, kBudget);
    EXPECT_GT(first.all_held, kBudget);
    EXPECT_LE(first.all_held, kBudget + first.held) << lines;
    // The one holding the most holds at least its share of all.
    EXPECT_GE(first.held * (kCrowd + 1), first.all_held) << lines;
    // Closed by the budget, not by their own bound, and told in few lines.
    EXPECT_EQ(service_test::captured_lumo_lines_containing("too much unsent data"), 0) << lines;
    EXPECT_GE(service_test::captured_lumo_lines_containing("the memory budget is spent"), 1);
    EXPECT_LE(service_test::captured_lumo_lines_containing("the memory budget is spent"), kCrowd);
    lumo_log_capture_end();
    // What they held is given back: the polite client's buffers are left.
    EXPECT_LT(figures.held, uint64_t{64} << 10);
    EXPECT_LE(figures.most_held, 2 * kBudget);

    lumo_listener_destroy(listener);
    lumo_memory_budget_destroy(budget);
}

// A listener given no budget has one of its own, of the setting: a crowd
// past it is closed as before.
TEST_F(ListenerBudget, WithoutOneGivenTheSettingBoundsTheListenersOwn) {
    scoped_env limit("LUMO_MEMORY_BUDGET_BYTES", std::to_string(kBudget));
    const std::string name = unique_name("ownbudget");
    lumo_listener_t listener = padded_listener(name, nullptr);
    ASSERT_NE(listener, nullptr);
    lumo_log_capture_begin();
    peer_process flood({"flood", name, "4000"});
    ASSERT_TRUE(flood.ready());
    // It says so and ends once its connection is closed.
    ASSERT_TRUE(run_until([&] { return !flood.running(); }));
    EXPECT_EQ(flood.read_line(), "closed");
    // Closed at the budget, long before its own bound (16 MiB); the budget's
    // warning itself may be held back by one said just before.
    EXPECT_EQ(service_test::captured_lumo_lines_containing("too much unsent data"), 0)
        << service_test::captured_lumo_lines();
    lumo_log_capture_end();
    lumo_listener_destroy(listener);
}

}  // namespace
