// SPDX-License-Identifier: Apache-2.0
// Requests to a real agent process over the real message service.
#include <cstdint>

#include "integration_fixture.h"

namespace integration {
namespace {

// Sends routing and expire-state requests through the center and checks what their completions
// receive, both from a test agent that echoes each request and with no agent running. Each table
// row pairs a request with the echo it must bring back; the parameterised test starts an agent,
// sends, pumps the main queue until the completion has run, then compares the entries. Two further
// tests cover the interval's conversion to double and the failed connection, where the completion
// runs without any pumping.
struct round_trip_case {
    const char* name;
    std::function<void(VelkMessageServicesCenter*, const VelkMessageServicesCompletion&)> request;
    completion_call expected;  // the echo of the request that came back
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace;
// without it a failing row would print as raw bytes.
void PrintTo(const round_trip_case& c, std::ostream* out) { *out << c.name; }

class RoundTripTest : public IntegrationTest, public ::testing::WithParamInterface<round_trip_case> {};

TEST_P(RoundTripTest, AnswerReachesTheCallbackOnTheMainQueue) {
    const round_trip_case& c = GetParam();
    const std::unique_ptr<child_process> agent = start_agent({});
    ASSERT_NE(agent, nullptr);
    std::vector<completion_call> calls;
    c.request(center_, recorder(calls));
    // The completion needs the main queue, which has not been pumped since the request, so even a
    // very fast reply cannot have been delivered yet.
    EXPECT_TRUE(calls.empty()) << "the answer came before the request returned";

    ASSERT_TRUE(pump_until([&] { return !calls.empty(); }));
    // Pumping stops at the first call; the extra wait gives a wrongly repeated one time to show in
    // the size check.
    settle();
    ASSERT_EQ(calls.size(), 1u);
    const completion_call& got = calls[0];
    EXPECT_TRUE(got.on_test_thread);
    EXPECT_TRUE(got.while_queue_ran);
    ASSERT_TRUE(got.had_dictionary);
    // The agent was started without arguments, so it sends its default interval.
    EXPECT_EQ(got.interval, 300.0);
    EXPECT_EQ(got.command, c.expected.command);
    EXPECT_EQ(got.guid, c.expected.guid);
    EXPECT_EQ(got.chat_guid, c.expected.chat_guid);
    EXPECT_EQ(got.has_error_entry, c.expected.has_error_entry);
    EXPECT_EQ(got.error, c.expected.error);
    EXPECT_EQ(count_lines_starting("orv:0:received reply: "), 1u);
}

// Sets only the entries that differ between rows; the test checks the interval, thread and queue
// flags against fixed values.
completion_call echo(const char* command, const char* guid, const char* chat, bool has_error, int64_t error) {
    completion_call c;
    c.command = command;
    c.guid = guid;
    c.chat_guid = chat;
    c.has_error_entry = has_error;
    c.error = error;
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    BothKinds, RoundTripTest,
    ::testing::Values(
        round_trip_case{"RoutingInGeneral",
                        [](VelkMessageServicesCenter* center, const VelkMessageServicesCompletion& done) {
                            // Routing carries an error entry even when no message is named:
                            // present with value 0, which differs from absent.
                            center->requestRoutingWithCompletion(done);
                        },
                        echo("route", "", "", true, 0)},
        // All 32 bits of the error code arrive as the unsigned value.
        round_trip_case{"RoutingForMessage",
                        [](VelkMessageServicesCenter* center, const VelkMessageServicesCompletion& done) {
                            // Sign-extended from 32 bits on the way, this would come back as -1
                            // instead of 4294967295.
                            center->requestRoutingForMessageGuid("m-1", "chat-1", 0xFFFFFFFFu, done);
                        },
                        echo("route", "m-1", "chat-1", true, 4294967295)},
        round_trip_case{"ExpireStateInGeneral",
                        [](VelkMessageServicesCenter* center, const VelkMessageServicesCompletion& done) {
                            // Expire-state requests carry no error entry, so the flag is false and
                            // the 0 beside it means absent.
                            center->requestExpireStateWithCompletion(done);
                        },
                        echo("expire", "", "", false, 0)},
        round_trip_case{"ExpireStateForMessage",
                        [](VelkMessageServicesCenter* center, const VelkMessageServicesCompletion& done) {
                            center->requestExpireStateForMessageGuid("m-2", done);
                        },
                        echo("expire", "m-2", "", false, 0)}),
    [](const ::testing::TestParamInfo<round_trip_case>& info) { return std::string(info.param.name); });

TEST_F(IntegrationTest, IntervalsKeepTheirValueAsNearestDouble) {
    struct interval_case {
        const char* sent;
        double received;
    };
    // 2^53 + 1 has no double of its own: the nearest is 2^53.
    for (const interval_case& c : {interval_case{"300", 300.0}, interval_case{"-1", -1.0},
                                   interval_case{"9007199254740993", 9007199254740992.0}}) {
        SCOPED_TRACE(c.sent);
        // The interval is fixed when the agent starts, so each value needs its own process. The
        // agent parses and sends it as a 64-bit integer, so 9007199254740993 is still exact when
        // it leaves the agent.
        std::unique_ptr<child_process> agent = start_agent({std::string("--interval=") + c.sent});
        ASSERT_NE(agent, nullptr);
        for (const bool routing : {true, false}) {
            std::vector<completion_call> calls;
            if (routing) {
                center_->requestRoutingWithCompletion(recorder(calls));
            } else {
                center_->requestExpireStateWithCompletion(recorder(calls));
            }
            ASSERT_TRUE(pump_until([&] { return !calls.empty(); }));
            EXPECT_TRUE(calls[0].had_dictionary);
            EXPECT_EQ(calls[0].interval, c.received);
        }
        // Drops the connection to this agent before it is killed, so the next value's requests
        // connect to the new one.
        center_->_disconnect();
        agent->kill_now();
    }
}

TEST_F(IntegrationTest, WithoutAgentTheCallbackRunsBeforeTheRequestReturns) {
    for (const bool routing : {true, false}) {
        std::vector<completion_call> calls;
        if (routing) {
            center_->requestRoutingForMessageGuid("m", "c", 1, recorder(calls));
        } else {
            center_->requestExpireStateForMessageGuid("m", recorder(calls));
        }
        // Nothing has pumped the queue, so a recorded call here proves that the completion ran
        // inside the request.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_FALSE(calls[0].had_dictionary);
        EXPECT_EQ(calls[0].interval, 0.0);
        EXPECT_FALSE(calls[0].while_queue_ran);
        // The failed attempt leaves no connection behind, so the second request tries again, which
        // gives the counts of two below.
        EXPECT_EQ(center_->connection(), nullptr);
        settle();
        EXPECT_EQ(calls.size(), 1u);
    }
    // One attempt per request, each warned on both sinks.
    EXPECT_EQ(count_lines("pello:0:Connecting to message services agent"), 2u);
    EXPECT_EQ(count_lines("pello:warning:Unable to connect to message services agent"), 2u);
    EXPECT_EQ(count_lines("orv:warning:Unable to connect to message services agent"), 2u);
}

}  // namespace
}  // namespace integration
