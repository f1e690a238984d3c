// SPDX-License-Identifier: Apache-2.0
// The C entry points (velk_center.h) against a real agent process: each
// request is the shared center's outcome form, so it sends what that form
// sends, writes the lines it writes, and hands its context back exactly once
// with the same result, whether the agent answers, is missing, is killed or
// is disconnected from with requests in flight.
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "VelkMessageServices/velk_center.h"
#include "integration_fixture.h"

namespace integration {
namespace {

// One call of `done`, copied while the result was valid.
struct c_call {
    void* context = nullptr;
    velk_outcome outcome = VELK_OUTCOME_UNEXPECTED_REPLY;
    bool had_dictionary = false;
    bool had_reply = false;
    double interval = -1.0;
    std::string description;  // "(null)" for none
    std::string command, guid, chat_guid;
    int64_t error = -1;
    bool on_test_thread = false;
    bool while_queue_ran = false;
};

// What a test hands as the context: where to record, and whether the main
// queue is being run by the test at the moment.
struct recording {
    std::vector<c_call> calls;
    const bool* pumping = nullptr;
    std::thread::id test_thread = std::this_thread::get_id();
};

std::string text_or_null(const char* text) { return text != nullptr ? text : "(null)"; }

void record(void* context, const velk_result* result) {
    recording* into = static_cast<recording*>(context);
    c_call c;
    c.context = context;
    c.outcome = result->outcome;
    c.had_dictionary = result->dictionary != nullptr;
    c.had_reply = result->reply != nullptr;
    c.interval = result->callback_interval;
    c.description = text_or_null(result->error_description);
    if (result->dictionary != nullptr) {
        // The test agent echoes the request under the kind's dictionary key.
        c.command = text_or_null(lumo_dictionary_get_string(result->dictionary, "command"));
        c.guid = text_or_null(lumo_dictionary_get_string(result->dictionary, "GUID"));
        c.chat_guid = text_or_null(lumo_dictionary_get_string(result->dictionary, "chatGUID"));
        c.error = lumo_dictionary_get_int64(result->dictionary, "error");
    }
    c.on_test_thread = std::this_thread::get_id() == into->test_thread;
    c.while_queue_ran = *into->pumping;
    into->calls.push_back(c);
}

// The four requests, each in its C form and in the outcome form it stands
// for, with what the echo shows of it.
struct request_case {
    const char* name;
    std::function<void(void* context, velk_done_f done)> c_form;
    std::function<void(VelkMessageServicesCenter*, const VelkMessageServicesOutcomeCompletion&)> outcome_form;
    const char* command;
    const char* guid;
    const char* chat_guid;
    int64_t error;
};

const request_case kRequests[] = {
    {"routing in general", [](void* x, velk_done_f d) { velk_request_routing(x, d); },
     [](VelkMessageServicesCenter* c, const auto& done) { c->requestRoutingWithOutcome(done); }, "route", "(null)",
     "(null)", 0},
    {"routing for a message",
     [](void* x, velk_done_f d) { velk_request_routing_for_message_guid("m-1", "chat-1", 4000000000u, x, d); },
     [](VelkMessageServicesCenter* c, const auto& done) {
         c->requestRoutingForMessageGuidWithOutcome("m-1", "chat-1", 4000000000u, done);
     },
     "route", "m-1", "chat-1", 4000000000},
    {"expire state in general", [](void* x, velk_done_f d) { velk_request_expire_state(x, d); },
     [](VelkMessageServicesCenter* c, const auto& done) { c->requestExpireStateWithOutcome(done); }, "expire",
     "(null)", "(null)", 0},
    {"expire state for a message",
     [](void* x, velk_done_f d) { velk_request_expire_state_for_message_guid("m-2", x, d); },
     [](VelkMessageServicesCenter* c, const auto& done) { c->requestExpireStateForMessageGuidWithOutcome("m-2", done); },
     "expire", "m-2", "(null)", 0},
};

class CEntryPointsTest : public IntegrationTest {
protected:
    void TearDown() override {
        // The shared center lives on: leave it without a connection.
        velk_disconnect();
        lumo_main_queue_drain();
        IntegrationTest::TearDown();
    }

    recording make_recording() {
        recording r;
        r.pumping = &pumping_;
        return r;
    }

    // The center's lines written since `from`.
    static std::vector<std::string> lines_since(size_t from) {
        std::vector<std::string> all = center_lines();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    }
};

// Each request answered: its context once, on the main queue, with what the
// agent echoed of the request and the lines the outcome form writes for it.
TEST_F(CEntryPointsTest, EachRequestIsAnsweredAsItsOutcomeFormIs) {
    std::unique_ptr<child_process> agent = start_agent({"--interval=-7"});
    ASSERT_NE(agent, nullptr);
    for (const request_case& r : kRequests) {
        SCOPED_TRACE(r.name);
        // The outcome form first, on a center of its own, for its lines.
        const size_t before_outcome_form = center_lines().size();
        bool outcome_heard = false;
        r.outcome_form(center_, [&](const VelkMessageServicesResult&) { outcome_heard = true; });
        ASSERT_TRUE(pump_until([&] { return outcome_heard; }));
        center_->_disconnect();
        lumo_main_queue_drain();
        const std::vector<std::string> outcome_lines = lines_since(before_outcome_form);
        ASSERT_FALSE(outcome_lines.empty());

        const size_t before_c_form = center_lines().size();
        recording heard = make_recording();
        r.c_form(&heard, record);
        EXPECT_TRUE(heard.calls.empty()) << "never before the request returns";
        ASSERT_TRUE(pump_until([&] { return !heard.calls.empty(); }));
        velk_disconnect();
        settle();
        ASSERT_EQ(heard.calls.size(), 1u);
        const c_call& c = heard.calls[0];
        EXPECT_EQ(c.context, &heard);
        EXPECT_EQ(c.outcome, VELK_OUTCOME_ANSWERED) << velk_outcome_name(c.outcome);
        EXPECT_TRUE(c.had_dictionary);
        EXPECT_TRUE(c.had_reply);
        EXPECT_EQ(c.interval, -7.0);
        EXPECT_EQ(c.description, "(null)");
        EXPECT_EQ(c.command, r.command);
        EXPECT_EQ(c.guid, r.guid);
        EXPECT_EQ(c.chat_guid, r.chat_guid);
        EXPECT_EQ(c.error, r.error);
        EXPECT_TRUE(c.on_test_thread);
        EXPECT_TRUE(c.while_queue_ran);
        EXPECT_EQ(lines_since(before_c_form), outcome_lines);
    }
}

// No agent: the context hears it at once, on the calling thread, with the
// platform's reason; the warning is the outcome form's.
TEST_F(CEntryPointsTest, NoAgentIsHeardBeforeTheRequestReturns) {
    for (const request_case& r : kRequests) {
        SCOPED_TRACE(r.name);
        recording heard = make_recording();
        const size_t warnings = count_lines("pello:warning:Unable to connect to message services agent");
        r.c_form(&heard, record);
        ASSERT_EQ(heard.calls.size(), 1u);
        const c_call& c = heard.calls[0];
        EXPECT_EQ(c.outcome, VELK_OUTCOME_NO_AGENT);
        EXPECT_FALSE(c.while_queue_ran);
        EXPECT_FALSE(c.had_dictionary);
        EXPECT_FALSE(c.had_reply);
        EXPECT_EQ(c.interval, 0.0);
        EXPECT_EQ(c.description.rfind("no socket at ", 0), 0u) << c.description;
        EXPECT_EQ(count_lines("pello:warning:Unable to connect to message services agent"), warnings + 1);
        settle();
        EXPECT_EQ(heard.calls.size(), 1u);
    }
}

// Requests in flight when the agent is killed, or when the caller
// disconnects: each context hears its failure once, and nothing after.
TEST_F(CEntryPointsTest, RequestsInFlightEachEndOnceWhenTheConnectionEnds) {
    struct ending {
        const char* name;
        std::function<void(child_process&)> end;
        velk_outcome outcome;
    };
    const ending endings[] = {
        {"agent killed", [](child_process& agent) { agent.kill_now(); }, VELK_OUTCOME_AGENT_WENT_AWAY},
        {"velk_disconnect", [](child_process&) { velk_disconnect(); }, VELK_OUTCOME_DISCONNECTED_BY_CALLER},
    };
    for (const ending& e : endings) {
        SCOPED_TRACE(e.name);
        std::unique_ptr<child_process> agent = start_agent({"--silent"});
        ASSERT_NE(agent, nullptr);
        constexpr int kRounds = 3;
        std::vector<recording> heard(kRounds * std::size(kRequests));
        for (size_t i = 0; i < heard.size(); ++i) {
            heard[i] = make_recording();
            kRequests[i % std::size(kRequests)].c_form(&heard[i], record);
        }
        ASSERT_TRUE(agent_received(*agent, static_cast<int>(heard.size())));
        for (const recording& h : heard) ASSERT_TRUE(h.calls.empty());
        e.end(*agent);
        ASSERT_TRUE(pump_until([&] {
            for (const recording& h : heard) {
                if (h.calls.empty()) return false;
            }
            return true;
        }));
        settle();
        for (size_t i = 0; i < heard.size(); ++i) {
            ASSERT_EQ(heard[i].calls.size(), 1u) << "request " << i;
            EXPECT_EQ(heard[i].calls[0].context, &heard[i]);
            EXPECT_EQ(heard[i].calls[0].outcome, e.outcome) << velk_outcome_name(heard[i].calls[0].outcome);
            EXPECT_TRUE(heard[i].calls[0].while_queue_ran);
        }
        velk_disconnect();
        agent->kill_now();
        lumo_main_queue_drain();
    }
}

// A request without a function is still made (the agent hears it), and the
// next one is answered as usual.
TEST_F(CEntryPointsTest, ARequestWithoutAFunctionIsMadeAndItsResultDropped) {
    std::unique_ptr<child_process> agent = start_agent({});
    ASSERT_NE(agent, nullptr);
    velk_request_routing_for_message_guid("m", "c", 1, nullptr, nullptr);
    velk_request_expire_state(&agent, nullptr);
    ASSERT_TRUE(agent_received(*agent, 2));
    settle();
    recording heard = make_recording();
    velk_request_expire_state_for_message_guid("m-3", &heard, record);
    ASSERT_TRUE(pump_until([&] { return !heard.calls.empty(); }));
    settle();
    ASSERT_EQ(heard.calls.size(), 1u);
    EXPECT_EQ(heard.calls[0].guid, "m-3");
}

// The C values are the C++ ones, and their names the same texts.
TEST(CEntryPointsOutcomes, ValuesAndNamesAreTheCxxOnes) {
    using Outcome = VelkMessageServicesOutcome;
    const struct {
        velk_outcome c;
        Outcome cxx;
        const char* name;
    } cases[] = {
        {VELK_OUTCOME_ANSWERED, Outcome::answered, "answered"},
        {VELK_OUTCOME_ANSWERED_WITHOUT_DICTIONARY, Outcome::answeredWithoutDictionary, "answered without dictionary"},
        {VELK_OUTCOME_NO_AGENT, Outcome::noAgent, "no agent"},
        {VELK_OUTCOME_AGENT_WENT_AWAY, Outcome::agentWentAway, "agent went away"},
        {VELK_OUTCOME_DISCONNECTED_BY_CALLER, Outcome::disconnectedByCaller, "disconnected by caller"},
        {VELK_OUTCOME_TIMED_OUT, Outcome::timedOut, "timed out"},
        {VELK_OUTCOME_ERROR_REPLY, Outcome::errorReply, "error reply"},
        {VELK_OUTCOME_UNEXPECTED_REPLY, Outcome::unexpectedReply, "unexpected reply"},
        {VELK_OUTCOME_AGENT_REFUSED, Outcome::agentRefused, "agent refused"},
        {VELK_OUTCOME_NOT_SENT, Outcome::notSent, "not sent"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int32_t>(c.c), static_cast<int32_t>(c.cxx)) << c.name;
        EXPECT_STREQ(velk_outcome_name(c.c), c.name);
    }
    EXPECT_STREQ(velk_outcome_name(static_cast<velk_outcome>(10)), "unknown");
    EXPECT_STREQ(velk_outcome_name(static_cast<velk_outcome>(15)), "unknown");
}

}  // namespace
}  // namespace integration
