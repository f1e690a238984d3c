// SPDX-License-Identifier: Apache-2.0
// A steady stream of requests costs no heap call: not in the client (this
// process, asking through the library's center, in C++ or through the C
// entry points of velk_center.h) and not in the agent (the
// real VelkMessageServicesAgent, over the real socket, counting through the
// preloaded counter). What the message path won by keeping its memory is
// kept by these counts; how fast it goes is the benchmark's business.
//
// Each stream is measured in a few windows after a warm-up, and the fewest
// calls of any window must be zero on each side: a call per request, or per
// some requests, shows in every window, while an agent timer that happens to
// fall in one window (the answer times' ten-second slots) does not fail it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "VelkMessageServices/velk_center.h"
#include "agent_test_support.h"
#include "heap_counter.h"
#include "lumo/lumo_main_queue.h"

namespace velk::test {
namespace {

constexpr const char* kGuid = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
// Enough for the pending table, the loops' rings and the block caches to
// reach the size the stream needs.
constexpr size_t kWarmUp = 600;
constexpr size_t kWindow = 1000;
constexpr int kWindows = 3;

enum class request_kind { route, expire };
// The plain completion, the ...WithOutcome form, or the C entry point (on
// the shared center, with a context and a function).
enum class request_form { plain, outcome, c };

struct stream_case {
    const char* name;
    request_kind kind;
    request_form form;
    size_t in_flight;
};

const stream_case kStreams[] = {
    {"route_plain_sequential", request_kind::route, request_form::plain, 1},
    {"route_outcome_sequential", request_kind::route, request_form::outcome, 1},
    {"route_c_sequential", request_kind::route, request_form::c, 1},
    {"expire_plain_sequential", request_kind::expire, request_form::plain, 1},
    {"expire_outcome_sequential", request_kind::expire, request_form::outcome, 1},
    {"expire_c_sequential", request_kind::expire, request_form::c, 1},
    {"route_plain_16_in_flight", request_kind::route, request_form::plain, 16},
    {"route_outcome_16_in_flight", request_kind::route, request_form::outcome, 16},
    {"route_c_16_in_flight", request_kind::route, request_form::c, 16},
    {"expire_plain_16_in_flight", request_kind::expire, request_form::plain, 16},
    {"expire_outcome_64_in_flight", request_kind::expire, request_form::outcome, 64},
    {"expire_c_64_in_flight", request_kind::expire, request_form::c, 64},
};

// The stream's state. Its completions capture only a pointer to it, so that
// they are kept in place by std::function: the caller's own closure costs
// no heap call either.
struct stream {
    VelkMessageServicesCenter* center = nullptr;
    stream_case how{};
    size_t to_send = 0;
    size_t outstanding = 0;
    size_t answered = 0;
    size_t unanswered = 0;  // completions that came without the agent's answer
    VelkMessageServicesCompletion plain;
    VelkMessageServicesOutcomeCompletion outcome;

    void send_one() {
        --to_send;
        ++outstanding;
        const bool route = how.kind == request_kind::route;
        if (how.form == request_form::c) {
            // The context is the stream; the function a plain one.
            const velk_done_f done = [](void* context, const velk_result* result) {
                static_cast<stream*>(context)->on_answer(result->outcome == VELK_OUTCOME_ANSWERED &&
                                                         result->callback_interval > 0);
            };
            if (route) {
                velk_request_routing_for_message_guid(kGuid, nullptr, 0, this, done);
            } else {
                velk_request_expire_state_for_message_guid(kGuid, this, done);
            }
        } else if (how.form == request_form::outcome && route) {
            center->requestRoutingForMessageGuidWithOutcome(kGuid, nullptr, 0, outcome);
        } else if (how.form == request_form::outcome) {
            center->requestExpireStateForMessageGuidWithOutcome(kGuid, outcome);
        } else if (route) {
            center->requestRoutingForMessageGuid(kGuid, nullptr, 0, plain);
        } else {
            center->requestExpireStateForMessageGuid(kGuid, plain);
        }
    }
    void on_answer(bool answered_by_agent) {
        --outstanding;
        ++answered;
        if (!answered_by_agent) ++unanswered;
        if (to_send > 0) send_one();
    }
    // `count` requests with at most `in_flight` outstanding; false when the
    // hang guard passed first.
    bool run(size_t count) {
        to_send = count;
        answered = 0;
        while (outstanding < how.in_flight && to_send > 0) send_one();
        stream* self = this;
        return lumo_main_queue_run_until([self] { return self->outstanding == 0 && self->to_send == 0; },
                                         hang_guard_seconds);
    }
};

class HeapCallsTest : public agent_test, public ::testing::WithParamInterface<stream_case> {};

TEST_P(HeapCallsTest, SteadyStreamCallsTheHeapNeitherInTheClientNorInTheAgent) {
    shared_heap_counts agent_counts(dir());
    ASSERT_TRUE(agent_counts.ok());
    start_agent({}, {"LD_PRELOAD=" VELK_HEAP_COUNTER_PATH, agent_counts.environment_entry()});
    ASSERT_TRUE(agent_ && agent_->running());

    stream s;
    s.center = VelkMessageServicesCenter::init();
    s.how = GetParam();
    stream* self = &s;
    s.plain = [self](lumo_object_t dictionary, double interval) {
        self->on_answer(dictionary != nullptr && interval > 0);
    };
    s.outcome = [self](const VelkMessageServicesResult& result) {
        self->on_answer(result.outcome == VelkMessageServicesOutcome::answered && result.callbackInterval > 0);
    };

    ASSERT_TRUE(s.run(kWarmUp));
    ASSERT_EQ(s.unanswered, 0u) << "the agent did not answer the warm-up";
    ASSERT_NE(agent_counts.now().allocations, 0u) << "the agent's heap calls are not being counted";

    std::vector<heap_calls> client, agent;
    bool finished = true;
    for (int w = 0; w < kWindows && finished; ++w) {
        const heap_calls client_before = heap_calls_here();
        const heap_calls agent_before = agent_counts.now();
        finished = s.run(kWindow);
        client.push_back(heap_calls_here() - client_before);
        agent.push_back(agent_counts.now() - agent_before);
    }
    ASSERT_TRUE(finished) << "the stream stalled";
    EXPECT_EQ(s.unanswered, 0u);

    heap_calls fewest_client = client.front(), fewest_agent = agent.front();
    std::string windows;
    for (int w = 0; w < kWindows; ++w) {
        if (client[w].total() < fewest_client.total()) fewest_client = client[w];
        if (agent[w].total() < fewest_agent.total()) fewest_agent = agent[w];
        windows += " [client " + std::to_string(client[w].allocations) + "+" + std::to_string(client[w].frees) +
                   ", agent " + std::to_string(agent[w].allocations) + "+" + std::to_string(agent[w].frees) + "]";
    }
    EXPECT_EQ(fewest_client.total(), 0u) << "client heap calls (allocations+frees) per window of " << kWindow
                                         << " round trips:" << windows;
    EXPECT_EQ(fewest_agent.total(), 0u) << "agent heap calls (allocations+frees) per window of " << kWindow
                                        << " round trips:" << windows;

    s.center->_disconnect();
    // The C entry points' connection is the shared center's.
    velk_disconnect();
    lumo_main_queue_drain();
    s.center->release();
}

INSTANTIATE_TEST_SUITE_P(Streams, HeapCallsTest, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<stream_case>& info) { return info.param.name; });

// The counter itself: a test that could not see a heap call would pass
// whatever the path did.
TEST(HeapCounterTest, SeesTheCallsOfThisProcess) {
    const heap_calls before = heap_calls_here();
    {
        // Kept where the compiler cannot see them unused.
        void* volatile bytes = std::malloc(64);
        std::free(bytes);
        std::vector<std::string> texts(3, std::string(100, 'x'));
        void* volatile first = texts.front().data();
        (void)first;
    }
    const heap_calls after = heap_calls_here() - before;
    EXPECT_GE(after.allocations, 5u);
    EXPECT_GE(after.frees, 5u);
}

}  // namespace
}  // namespace velk::test
