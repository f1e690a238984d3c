// SPDX-License-Identifier: Apache-2.0
// The agent's memory budget, against the real agent with the budget set
// small: a crowd that sends and never reads is held to it (the one holding
// the most closed first, with the warning's figures) while a well-behaved
// client is answered all along; monitors that never pull are held to their
// part of it, past their cap refused, told what they dropped, and give
// their memory back when they leave; and status tells the figures.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "agent_test_support.h"
#include "budget_warning.h"
#include "codec/wire_codec.h"
#include "lumo/lumo_main_queue.h"
#include "lumo_json/lumo_json.h"
#include "protocol/agent_request.h"
#include "protocol/agent_vocabulary.h"
#include "raw_client.h"

using namespace velk::test;
using velk::json;
namespace vocabulary = velk::protocol;

namespace {

constexpr int64_t kBudget = 4 << 20;
constexpr size_t kMostMonitors = 16;  // the agent's cap on monitors

class AgentBudget : public agent_test {
protected:
    void TearDown() override {
        crowd_.clear();
        agent_test::TearDown();
    }

    // The agent's status with its activity, asked on `client`.
    static json status(test_client& client) {
        const lumo_ref reply = client.ask(lumo_ref::adopt(vocabulary::make_activity_status_request()));
        if (lumo_get_type(reply.get()) != LUMO_TYPE_DICTIONARY) return json::object();
        return velk::lumo_to_json(reply.get());
    }
    static int64_t memory(const json& shown, const char* key) {
        return shown.value(vocabulary::kStatusMemoryKey, json::object()).value(key, int64_t{-1});
    }

    std::vector<std::unique_ptr<child_process>> crowd_;
};

struct crowd_case {
    const char* loops;  // LUMO_LISTENER_THREADS of the agent
    // The most held at once, in budgets (the crowd unbounded would hold
    // 16): past the limit by what one count found grown (a reply buffer's
    // doubling, a read's buffers and handlers) on each loop, and on several
    // by what those told there hold until their loop's next count closes
    // them, which a loaded machine may put off.
    int64_t most_budgets;
};

void PrintTo(const crowd_case& c, std::ostream* out) { *out << c.loops << " loops"; }

class AgentBudgetCrowd : public AgentBudget, public ::testing::WithParamInterface<crowd_case> {};

TEST_P(AgentBudgetCrowd, ThatNeverReadsIsHeldToTheBudgetWhileAWellBehavedClientIsAnswered) {
    constexpr int kCrowd = 8;
    // Each answer carries 4 KB: 8 MB of replies each, far past the budget
    // together and alone, short of each one's own bound (16 MiB), in few
    // frames.
    constexpr const char* kRequests = "2000";
    const std::string note(4000, 'n');
    const std::string policy = R"({"route": {"default": {"dictionary": {"note": ")" + note +
                               R"("}, "callbackInterval": 300}},
                                  "expire": {"default": {"dictionary": {}, "callbackInterval": 3600}}})";
    start_agent({"--policy", write_policy("policy.json", policy)},
                {"LUMO_MEMORY_BUDGET_BYTES=" + std::to_string(kBudget), "LUMO_MAX_CLIENTS=32",
                 std::string("LUMO_LISTENER_THREADS=") + GetParam().loops});
    test_client polite;
    ASSERT_TRUE(polite.connected());
    for (int i = 0; i < kCrowd; ++i) {
        crowd_.push_back(std::make_unique<child_process>(
            command_line(LUMO_TEST_PEER_PATH, {"flood", VelkMessageServicesAgentServiceName, kRequests, "route"}),
            piped_output()));
        ASSERT_EQ(crowd_.back()->read_line(hang_guard_seconds), "ready");
    }
    // The polite client asks one request after another until the whole
    // crowd is gone, and once more after.
    const auto crowd_left = [&] {
        int left = 0;
        for (const auto& flood : crowd_) left += flood->running() ? 1 : 0;
        return left;
    };
    int asked = 0;
    int answered = 0;
    int answered_with_crowd = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(hang_guard_seconds);
    for (bool last = false; !last && std::chrono::steady_clock::now() < give_up;) {
        last = crowd_left() == 0;
        const bool with_crowd = !last;
        ++asked;
        if (lumo_get_type(polite.ask(text_request({{"command", "route"}, {"GUID", "m-2"}})).get()) ==
            LUMO_TYPE_DICTIONARY) {
            ++answered;
            answered_with_crowd += with_crowd ? 1 : 0;
        }
    }
    ASSERT_EQ(crowd_left(), 0) << agent_->errors();
    for (const auto& flood : crowd_) EXPECT_EQ(flood->read_line(hang_guard_seconds), "closed");
    EXPECT_EQ(answered, asked);
    EXPECT_GT(answered_with_crowd, 0);
    // The figures below are asked on it.
    ASSERT_FALSE(polite.lost()) << agent_->errors();

    const json shown = status(polite);
    SCOPED_TRACE(shown.dump(2));
    const std::string log = agent_->errors();
    std::printf("[ figures ] budget %lld: most held at once %lld, held now %lld; %lld closed over the budget; the "
                "polite client answered %d of %d (%d while the crowd was there)\n",
                static_cast<long long>(memory(shown, vocabulary::kStatusBudgetKey)),
                static_cast<long long>(memory(shown, vocabulary::kStatusMostHeldKey)),
                static_cast<long long>(memory(shown, vocabulary::kStatusHeldKey)),
                static_cast<long long>(shown[vocabulary::kStatusClosedClientsKey]
                                           .value(vocabulary::kStatusOverBudgetKey, int64_t{-1})),
                answered, asked, answered_with_crowd);
    EXPECT_EQ(memory(shown, vocabulary::kStatusBudgetKey), kBudget);
    EXPECT_EQ(shown[vocabulary::kStatusClosedClientsKey][vocabulary::kStatusOverBudgetKey], kCrowd);
    EXPECT_EQ(shown[vocabulary::kStatusClosedClientsKey][vocabulary::kStatusSlowReaderKey], 0);
    // Where it bites: past the budget by no more than the growth that
    // passed it, which the one holding the most had grown by at least; and
    // that one holds at least its share of all.
    budget_warning first;
    ASSERT_TRUE(first_budget_warning(log, first)) << log;
    const uint64_t budget = static_cast<uint64_t>(kBudget);
    EXPECT_EQ(first.limit, budget);
    EXPECT_GT(first.all_held, budget);
    EXPECT_LE(first.all_held, budget + first.held) << log;
    EXPECT_GE(first.held * (kCrowd + 1), first.all_held) << log;
    EXPECT_LE(memory(shown, vocabulary::kStatusMostHeldKey), GetParam().most_budgets * kBudget);
    // What the crowd held is given back (a loop may be freeing the last
    // one's buffers as its peer sees the close).
    EXPECT_TRUE(eventually([&] { return memory(status(polite), vocabulary::kStatusHeldKey) < (256 << 10); },
                           hang_guard_seconds));
}

INSTANTIATE_TEST_SUITE_P(Loops, AgentBudgetCrowd,
                         ::testing::Values(crowd_case{"1", 2}, crowd_case{"4", 4}),
                         [](const ::testing::TestParamInfo<crowd_case>& info) {
                             return std::string(info.param.loops) + "_loops";
                         });

TEST_F(AgentBudget, MonitorsThatNeverPullAreHeldToTheirPartAndGiveItBack) {
    constexpr size_t kMonitors = kMostMonitors + 4;
    constexpr int kRequests = 3000;
    start_agent({}, {"LUMO_MEMORY_BUDGET_BYTES=" + std::to_string(kBudget), "LUMO_MAX_CLIENTS=64"});
    // Each asks once, which attaches it, and never again.
    const std::string monitor_request = raw_request_bytes(1, "\x81\xa7" "command" "\xa7" "monitor");
    std::vector<std::unique_ptr<raw_client>> monitors;
    size_t attached = 0;
    size_t refused = 0;
    for (size_t i = 0; i < kMonitors; ++i) {
        monitors.push_back(std::make_unique<raw_client>(socket_path()));
        ASSERT_TRUE(monitors.back()->connected());
        ASSERT_TRUE(monitors.back()->send(raw_hello_bytes() + monitor_request));
        std::optional<raw_frame> frame;
        do {
            frame = monitors.back()->read_frame(hang_guard_seconds);
        } while (frame && frame->kind != raw_reply);
        ASSERT_TRUE(frame) << agent_->errors();
        if (frame->body.find("too many monitors (16 attached") != std::string::npos) {
            ++refused;
        } else {
            EXPECT_NE(frame->body.find("events"), std::string::npos);
            ++attached;
        }
    }
    EXPECT_EQ(attached, kMostMonitors);
    EXPECT_EQ(refused, kMonitors - kMostMonitors);
    // velkctl monitor, one too many, says why in one line.
    const run_result one_more =
        run_program(command_line(VELKCTL_EXE, {"monitor"}), agent_child_options({}), hang_guard_seconds);
    EXPECT_EQ(one_more.exit_code, 6) << one_more.errors;
    EXPECT_EQ(one_more.errors, "velkctl: VelkMessageServicesAgent refused the request: too many monitors (16 "
                               "attached, the most the agent keeps)\n");

    test_client client;
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(status(client)[vocabulary::kStatusMonitorsKey], static_cast<int64_t>(kMostMonitors));
    int answered = 0;
    for (int sent = 0; sent < kRequests;) {
        // 64 at a time: the stream an agent sees from a busy client.
        int batch = 0;
        for (; batch < 64 && sent < kRequests; ++batch, ++sent) {
            client.send(text_request({{"command", "route"}, {"GUID", "6F9619FF-8B86-D011-B42D-00C04FC964FF"}}),
                        [&](lumo_object_t reply) { answered += lumo_get_type(reply) == LUMO_TYPE_DICTIONARY; });
        }
        ASSERT_TRUE(run_main_queue_until([&] { return answered == sent; }));
    }
    const json with_monitors = status(client);
    SCOPED_TRACE(with_monitors.dump(2));
    const int64_t held = memory(with_monitors, vocabulary::kStatusHeldKey);
    std::printf("[ figures ] %zu monitors never pulling, %d requests: held %lld of the budget %lld (the monitors' "
                "part %lld)\n",
                kMostMonitors, kRequests, static_cast<long long>(held), static_cast<long long>(kBudget),
                static_cast<long long>(kBudget / 4));
    // Their part is a quarter of the budget; the clients' buffers beside
    // are a few kilobytes each.
    EXPECT_LE(held, kBudget / 4 + int64_t{64 << 10} * static_cast<int64_t>(kMonitors));
    EXPECT_GT(held, kBudget / 8) << "the monitors' queues are counted";

    // A monitor that asks again is given what its queue kept, and told how
    // many were dropped: together, every request since it attached.
    ASSERT_TRUE(monitors[0]->send(raw_request_bytes(2, "\x81\xa7" "command" "\xa7" "monitor")));
    std::optional<raw_frame> batch;
    do {
        batch = monitors[0]->read_frame(hang_guard_seconds);
    } while (batch && batch->kind != raw_reply);
    ASSERT_TRUE(batch);
    lumo_ref events = lumo_ref::adopt(lumo::wire::decode(batch->body.data(), batch->body.size(), 64, nullptr));
    const int64_t dropped = lumo_dictionary_get_int64(events.get(), vocabulary::kMonitorDroppedKey);
    const size_t shown = lumo_array_get_count(lumo_dictionary_get_value(events.get(), vocabulary::kMonitorEventsKey));
    EXPECT_GT(dropped, 0);
    EXPECT_GT(shown, 0u);
    EXPECT_LE(shown, 256u);

    // They leave: what they held goes back. A monitor is gone from the
    // count before its connection's buffers are, which its own loop closes
    // afterwards: wait until only this client is left.
    monitors.clear();
    EXPECT_TRUE(eventually(
        [&] {
            const json now = status(client);
            return now[vocabulary::kStatusMonitorsKey] == 0 && now[vocabulary::kStatusClientsKey] == 1;
        },
        hang_guard_seconds));
    const json after = status(client);
    EXPECT_LT(memory(after, vocabulary::kStatusHeldKey), 64 << 10) << after.dump(2);
}

}  // namespace
