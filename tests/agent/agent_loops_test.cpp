// SPDX-License-Identifier: Apache-2.0
// The agent serving on several loops: many clients at once, each answered
// in its order and exactly once, and a policy reload while they keep asking.
#include <signal.h>

#include <cstdint>
#include <string>
#include <vector>

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "agent_test_support.h"
#include "lumo/lumo_main_queue.h"

using namespace velk::test;

namespace {

// Builds a policy with a separate answer for each of 32 message GUIDs, then drives an agent set to
// four listener threads with many clients at once. Each client keeps a fixed window of requests
// open: a reply handler records the request number and the answer, then sends the next request.
// Both vectors grow together, so entry k of one belongs to entry k of the other. The tests run the
// main queue until each client has its total, then compare those records with what the request
// numbers predict. The second test also replaces the policy file part way through and sends
// SIGHUP.
constexpr int kGuids = 32;

// Route answers for message GUIDs m0..m31, each saying its number and
// `level`.
std::string numbered_policy(const char* level) {
    std::string messages;
    for (int i = 0; i < kGuids; ++i) {
        // JSON allows no comma after the last member, so the separator goes in front of each entry
        // but the first.
        if (i > 0) messages += ",\n";
        messages += "\"m" + std::to_string(i) + "\": { \"dictionary\": { \"n\": " + std::to_string(i) +
                    ", \"level\": \"" + level + "\" }, \"callbackInterval\": 60 }";
    }
    // A GUID the agent failed to find would be answered by this default, whose level "none"
    // matches neither "A" nor "B" and so fails the tests.
    return std::string("{\n\"route\": { \"default\": { \"dictionary\": { \"level\": \"none\" }, \"callbackInterval\": 1 },"
                       "\n\"messages\": {\n") +
           messages + "\n} },\n\"expire\": { \"default\": { \"dictionary\": {}, \"callbackInterval\": 1 } }\n}\n";
}

lumo_ref numbered_request(int k) {
    // Request numbers wrap round the table: request 33 asks for m1, since 33 % 32 is 1.
    const std::string guid = "m" + std::to_string(k % kGuids);
    return text_request({{"command", "route"}, {"GUID", guid.c_str()}});
}

// What one reply said: the GUID number and level of its answer, or n = -1.
struct answer {
    // Expected numbers run from 0 to 31, so an error reply or one without a routing dictionary,
    // which leaves -1 here, cannot pass for an answer.
    int64_t n = -1;
    std::string level;
};

answer read_answer(lumo_object_t reply) {
    answer a;
    if (lumo_get_type(reply) != LUMO_TYPE_DICTIONARY) return a;
    lumo_object_t routing = lumo_dictionary_get_value(reply, VelkMessageServicesRoutingDictionaryKey);
    if (lumo_get_type(routing) != LUMO_TYPE_DICTIONARY) return a;
    a.n = lumo_dictionary_get_int64(routing, "n");
    const char* level = lumo_dictionary_get_string(routing, "level");
    a.level = level ? level : "";
    return a;
}

// One client keeping `in_flight` requests outstanding until it has sent
// `total`; replies are recorded in the order their handlers run.
struct busy_client {
    test_client connection;
    std::vector<int> order;  // request number of each reply, as it came
    std::vector<answer> answers;
    int sent = 0;
    int total = 0;

    void send_next() {
        // The number is taken before sending and captured by value, so the handler records the
        // request it belongs to even after sent has moved on. The handler also captures this, so
        // the client must stay at one address; the tests hold clients through unique_ptr.
        const int k = sent++;
        connection.send(numbered_request(k), [this, k](lumo_object_t reply) {
            order.push_back(k);
            answers.push_back(read_answer(reply));
            if (sent < total) send_next();
        });
    }
    void start(int in_flight, int count) {
        total = count;
        // Stops early when the count is smaller than the window; later requests come from the
        // reply handlers, one for each reply.
        for (int i = 0; i < in_flight && sent < total; ++i) send_next();
    }
    bool done() const { return static_cast<int>(order.size()) == total; }
};

class AgentLoops : public agent_test {
protected:
    child_process& start_agent_on_loops(const std::string& policy_path) {
        child_options options = output_files_in(dir());
        options.environment = {"LUMO_LISTENER_THREADS=4"};
        agent_ = std::make_unique<child_process>(command_line(VELK_AGENT_EXE, {"--policy", policy_path}), options);
        // A fatal assertion cannot be used in a function that returns a value, so a failed start
        // is recorded here and the test goes on.
        EXPECT_TRUE(agent_->wait_for_error_text("]: serving ", hang_guard_seconds) && agent_->running())
            << agent_->errors();
        return *agent_;
    }

    static bool all_done(const std::vector<std::unique_ptr<busy_client>>& clients) {
        for (const auto& c : clients) {
            if (!c->done()) return false;
        }
        return true;
    }
};

TEST_F(AgentLoops, ManyClientsEachGetTheirAnswersInOrderExactlyOnce) {
    start_agent_on_loops(write_policy("policy.json", numbered_policy("A")));
    constexpr int kClients = 24;
    constexpr int kEach = 400;
    std::vector<std::unique_ptr<busy_client>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<busy_client>());
        ASSERT_TRUE(clients.back()->connection.connected());
    }
    for (auto& c : clients) c->start(64, kEach);
    ASSERT_TRUE(run_main_queue_until([&] { return all_done(clients); }));
    for (int i = 0; i < kClients; ++i) {
        const busy_client& c = *clients[i];
        for (int k = 0; k < kEach; ++k) {
            ASSERT_EQ(c.order[k], k) << "client " << i;
            ASSERT_EQ(c.answers[k].n, k % kGuids) << "client " << i << " request " << k;
            ASSERT_EQ(c.answers[k].level, "A");
        }
    }
    EXPECT_TRUE(agent_->running());
}

TEST_F(AgentLoops, ReloadUnderLoadSwapsThePolicyWhole) {
    const std::string path = write_policy("policy.json", numbered_policy("A"));
    child_process& agent = start_agent_on_loops(path);
    constexpr int kClients = 8;
    constexpr int kEach = 6000;
    std::vector<std::unique_ptr<busy_client>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<busy_client>());
        ASSERT_TRUE(clients.back()->connection.connected());
        clients.back()->start(16, kEach);
    }
    // Under way, the policy changes.
    ASSERT_TRUE(run_main_queue_until([&] { return clients[0]->order.size() >= 500; }));
    // The new text must be in place before the signal, because the signal is what makes the agent
    // read the file.
    write_file(path, numbered_policy("B"));
    agent.send_signal(SIGHUP);
    std::vector<int> sent_at_reload(kClients, 0);
    ASSERT_TRUE(run_main_queue_until([&] {
        if (agent.errors().find("SIGHUP: policy reloaded") == std::string::npos) return false;
        // Copied in the predicate call that first sees the log line. If a client had sent 700
        // requests by then, request 699 may carry either level, but request 700 left after the
        // reload and must say "B".
        for (int i = 0; i < kClients; ++i) sent_at_reload[i] = clients[i]->sent;
        return true;
    })) << agent.errors();
    ASSERT_TRUE(run_main_queue_until([&] { return all_done(clients); }));

    int old_answers = 0;
    int new_answers = 0;
    for (int i = 0; i < kClients; ++i) {
        const busy_client& c = *clients[i];
        for (int k = 0; k < kEach; ++k) {
            ASSERT_EQ(c.order[k], k) << "client " << i;
            // Every answer comes whole from one policy or the other.
            ASSERT_EQ(c.answers[k].n, k % kGuids) << "client " << i << " request " << k;
            ASSERT_TRUE(c.answers[k].level == "A" || c.answers[k].level == "B") << c.answers[k].level;
            (c.answers[k].level == "A" ? old_answers : new_answers) += 1;
            // Sent once the reload was done: the new policy.
            if (k >= sent_at_reload[i]) {
                ASSERT_EQ(c.answers[k].level, "B") << "client " << i << " request " << k;
            }
        }
    }
    // Without these two counts the test would also pass if the reload had come before the first
    // answer or after the last.
    EXPECT_GT(old_answers, 0);
    EXPECT_GT(new_answers, 0);
    EXPECT_TRUE(agent.running());
}

}  // namespace
