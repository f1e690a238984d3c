// SPDX-License-Identifier: Apache-2.0
// Losing the agent, or closing the connection, with requests in flight.
#include <cstdint>

#include "integration_fixture.h"

namespace integration {
namespace {

// Sends two routing requests and one expire-state request.
void send_three(VelkMessageServicesCenter* center, const std::function<VelkMessageServicesCompletion(int)>& make) {
    center->requestRoutingWithCompletion(make(0));
    center->requestRoutingForMessageGuid("m", "c", 7, make(1));
    center->requestExpireStateWithCompletion(make(2));
}

class AgentLossTest : public IntegrationTest {
protected:
    // Three requests in flight at a silent agent, received by it.
    void three_in_flight(child_process& agent) {
        send_three(center_, [this](int i) { return recorder(calls_[i]); });
        ASSERT_TRUE(agent_received(agent, 3));
        for (const std::vector<completion_call>& c : calls_) EXPECT_TRUE(c.empty());
    }

    bool all_heard() const {
        for (const std::vector<completion_call>& c : calls_) {
            if (c.empty()) return false;
        }
        return true;
    }

    // Each caller heard exactly once, with nothing.
    void expect_each_failed_once() {
        settle();
        for (const std::vector<completion_call>& c : calls_) {
            ASSERT_EQ(c.size(), 1u);
            EXPECT_FALSE(c[0].had_dictionary);
            EXPECT_EQ(c[0].interval, 0.0);
            EXPECT_TRUE(c[0].while_queue_ran);
        }
        EXPECT_EQ(count_lines_starting("pello:warning:Error received in message routing reply handler: "), 2u);
        EXPECT_EQ(count_lines_starting("orv:warning:Error received in message routing reply handler: "), 2u);
        EXPECT_EQ(count_lines_starting("pello:warning:Error received in message expire state reply handler: "), 1u);
        EXPECT_EQ(count_lines_starting("orv:warning:Error received in message expire state reply handler: "), 1u);
    }

    // A request now connects again and is answered.
    void expect_next_request_connects_again() {
        const size_t connects = count_lines("pello:0:Connecting to message services agent");
        std::vector<completion_call> later;
        center_->requestExpireStateForMessageGuid("again", recorder(later));
        ASSERT_TRUE(pump_until([&] { return !later.empty(); }));
        EXPECT_TRUE(later[0].had_dictionary);
        EXPECT_EQ(later[0].guid, "again");
        EXPECT_EQ(count_lines("pello:0:Connecting to message services agent"), connects + 1);
    }

    std::vector<completion_call> calls_[3];
};

TEST_F(AgentLossTest, KilledAgentFailsEachRequestOnceAndTheNextRequestReconnects) {
    std::unique_ptr<child_process> agent = start_agent({"--silent"});
    ASSERT_NE(agent, nullptr);
    three_in_flight(*agent);

    agent->kill_now();
    ASSERT_TRUE(pump_until([&] { return all_heard() && center_->connection() == nullptr; }));
    expect_each_failed_once();
    // The Orv sink has no levels; Pello keeps the level-1 message's level.
    EXPECT_EQ(count_lines("pello:0:Message Services agent disconnected"), 1u);
    EXPECT_EQ(count_lines("orv:0:Message Services agent disconnected"), 1u);
    EXPECT_EQ(count_lines("pello:1:Clearing out _connection, we're disconnected"), 1u);
    EXPECT_EQ(count_lines("orv:0:Clearing out _connection, we're disconnected"), 1u);

    // No agent yet: the next request fails at once; then the agent is back.
    std::vector<completion_call> meanwhile;
    center_->requestRoutingWithCompletion(recorder(meanwhile));
    ASSERT_EQ(meanwhile.size(), 1u);
    EXPECT_FALSE(meanwhile[0].had_dictionary);
    agent = start_agent({});
    ASSERT_NE(agent, nullptr);
    expect_next_request_connects_again();
}

TEST_F(AgentLossTest, DisconnectFailsRequestsInFlightOnceAndTheNextRequestReconnects) {
    std::unique_ptr<child_process> silent = start_agent({"--silent"});
    ASSERT_NE(silent, nullptr);
    three_in_flight(*silent);

    EXPECT_TRUE(center_->_disconnect());
    EXPECT_EQ(center_->connection(), nullptr);
    ASSERT_TRUE(pump_until([&] { return all_heard(); }));
    expect_each_failed_once();
    EXPECT_EQ(count_lines("pello:1:Forcing a disconnect, terminating connection"), 1u);
    EXPECT_EQ(count_lines("orv:0:Forcing a disconnect, terminating connection"), 1u);
    // A cancelled connection raises no disconnect notice.
    EXPECT_EQ(count_lines("orv:0:Message Services agent disconnected"), 0u);

    silent->kill_now();
    std::unique_ptr<child_process> agent = start_agent({});
    ASSERT_NE(agent, nullptr);
    expect_next_request_connects_again();
}

}  // namespace
}  // namespace integration
