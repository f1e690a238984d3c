// SPDX-License-Identifier: Apache-2.0
// The outcome forms against the real agent process: what each way a request
// can end reports, through real sockets and real signals.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "eventually.h"
#include "integration_fixture.h"
#include "lumo/lumo_settings.h"

namespace integration {
namespace {

using Outcome = VelkMessageServicesOutcome;

// What one outcome completion call received, copied while it was valid.
struct outcome_call {
    Outcome outcome;
    bool had_dictionary;
    double interval;
    std::string description;
    bool while_queue_ran;
};

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string agent_socket_path() {
    char* path = lumo_copy_service_socket_path(VelkMessageServicesAgentServiceName);
    std::string copy = path != nullptr ? path : "";
    std::free(path);
    return copy;
}

class OutcomeTest : public IntegrationTest {
protected:
    // Starts VelkMessageServicesAgent with its built-in policy and waits
    // until it says it serves.
    child_process& start_real_agent(const std::vector<std::string>& environment = {}) {
        // A configuration home of its own: a policy file of the user's
        // must not stand in for the built-in one.
        velk::test::child_options options = velk::test::output_files_in(directory_.path());
        options.environment = environment;
        options.environment.push_back("XDG_CONFIG_HOME=" + directory_.path());
        agent_ = std::make_unique<child_process>(velk::test::command_line(VELK_AGENT_EXE, {}), options);
        // A hang guard only: the agent serves within milliseconds.
        EXPECT_TRUE(agent_->wait_for_error_text("]: serving ", 20.0)) << agent_->errors();
        return *agent_;
    }

    VelkMessageServicesOutcomeCompletion recorder(std::vector<outcome_call>& into) {
        return [this, &into](const VelkMessageServicesResult& r) {
            into.push_back(outcome_call{r.outcome, r.dictionary != nullptr, r.callbackInterval,
                                        r.errorDescription != nullptr ? r.errorDescription : "", pumping_});
        };
    }

    // One routing request; its one outcome once the main queue has delivered
    // it (and a little longer, so that a second report would show).
    outcome_call route_and_wait() {
        std::vector<outcome_call> calls;
        center_->requestRoutingWithOutcome(recorder(calls));
        EXPECT_TRUE(pump_until([&] { return !calls.empty(); }));
        settle();
        EXPECT_EQ(calls.size(), 1u);
        return calls.empty() ? outcome_call{Outcome::unexpectedReply, false, -1.0, "nothing came", false} : calls[0];
    }

    // A routing request answered, then the agent stopped: a request sent now
    // stays in flight.
    void answered_then_stopped(child_process& agent) {
        ASSERT_EQ(route_and_wait().outcome, Outcome::answered);
        agent.send_signal(SIGSTOP);
        // The agent serves on several threads, and a stop reaches them one
        // by one: wait until none of them can still answer.
        ASSERT_TRUE(velk::test::eventually([&] { return all_threads_stopped(agent.pid()); }, 10.0));
    }

    static bool all_threads_stopped(pid_t pid) {
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
            std::ifstream stat(task.path() / "stat");
            std::string line;
            std::getline(stat, line);
            // "pid (name) S ...": the state follows the name's closing parenthesis.
            const size_t close = line.rfind(')');
            if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T') return false;
        }
        return !error;
    }

    std::unique_ptr<child_process> agent_;
};

TEST_F(OutcomeTest, AnsweredByTheAgent) {
    start_real_agent();
    const outcome_call routing = route_and_wait();
    EXPECT_EQ(routing.outcome, Outcome::answered);
    EXPECT_TRUE(routing.had_dictionary);
    EXPECT_EQ(routing.interval, 300.0);
    EXPECT_TRUE(routing.while_queue_ran);

    std::vector<outcome_call> expire;
    center_->requestExpireStateForMessageGuidWithOutcome("m-1", recorder(expire));
    ASSERT_TRUE(pump_until([&] { return !expire.empty(); }));
    EXPECT_EQ(expire[0].outcome, Outcome::answered);
    EXPECT_EQ(expire[0].interval, 3600.0);
}

TEST_F(OutcomeTest, NoAgentIsReportedBeforeTheRequestReturns) {
    std::vector<outcome_call> calls;
    center_->requestExpireStateWithOutcome(recorder(calls));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].outcome, Outcome::noAgent);
    EXPECT_FALSE(calls[0].while_queue_ran);
    EXPECT_EQ(count_lines("pello:warning:Unable to connect to message services agent"), 1u);
}

// Every way a request fails before the agent sees it, with the outcome and
// the description the outcome forms hand over: the platform's own words for
// why there is no agent, or why it would not send.
TEST_F(OutcomeTest, EachFailureBeforeTheAgentSaysWhy) {
    struct failure_case {
        const char* name;
        std::function<void()> arrange;
        const char* guid;
        Outcome outcome;
        // The description; "PATH" and "DIR" stand for the socket path and
        // the service directory.
        std::string description;
    };
    const std::string guid_too_long(2048, 'g');
    const failure_case cases[] = {
        {"no socket", [] {}, "m", Outcome::noAgent, "no socket at PATH"},
        {"stale socket of a killed agent",
         [this] {
             child_process& agent = start_real_agent();
             agent.send_signal(SIGKILL);
             ASSERT_TRUE(agent.wait_exit(20.0));
         },
         "m", Outcome::noAgent, "nothing listening at PATH, a stale socket"},
        {"regular file at the socket path", [] { std::ofstream(agent_socket_path()) << "not a socket"; }, "m",
         Outcome::noAgent, "PATH is not a socket"},
        {"directory open to others",
         [this] { ASSERT_EQ(::chmod(directory_.path().c_str(), 0755), 0); }, "m", Outcome::noAgent,
         "the service directory DIR is unsafe: open to group or others"},
        {"GUID not UTF-8", [this] { start_real_agent(); }, "m-\xff", Outcome::notSent,
         "not sent: a string is not UTF-8 text without NUL"},
        {"request over the frame limit", [this] { start_real_agent(); }, guid_too_long.c_str(),
         Outcome::notSent,
         "not sent: the message is larger than the frame limit: its encoding is larger than the limit of 1024 bytes"},
    };
    const velk::test::scoped_env small_frames("LUMO_MAX_FRAME_BYTES", "1024");
    lumo_settings_reload();
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        std::string expected = c.description;
        for (const auto& [mark, value] : {std::pair<std::string, std::string>{"PATH", agent_socket_path()},
                                          {"DIR", directory_.path()}}) {
            const size_t at = expected.find(mark);
            if (at != std::string::npos) expected.replace(at, mark.size(), value);
        }
        std::vector<outcome_call> calls;
        center_->requestRoutingForMessageGuidWithOutcome(c.guid, "chat", 0, recorder(calls));
        ASSERT_TRUE(pump_until([&] { return !calls.empty(); }));
        settle();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].outcome, c.outcome) << VelkMessageServicesOutcomeName(calls[0].outcome);
        EXPECT_EQ(calls[0].description, expected);
        // Each case starts afresh: no agent, a safe empty directory.
        center_->_disconnect();
        if (agent_) agent_->kill_now();
        agent_.reset();
        std::filesystem::remove(agent_socket_path());
        ASSERT_EQ(::chmod(directory_.path().c_str(), 0700), 0);
    }
    lumo_settings_reload();
}

TEST_F(OutcomeTest, KilledAgentWentAway) {
    child_process& agent = start_real_agent();
    answered_then_stopped(agent);
    std::vector<outcome_call> calls;
    center_->requestRoutingForMessageGuidWithOutcome("m", "c", 1, recorder(calls));
    agent.kill_now();
    ASSERT_TRUE(pump_until([&] { return !calls.empty() && center_->connection() == nullptr; }));
    settle();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].outcome, Outcome::agentWentAway);
    EXPECT_EQ(calls[0].description, "Connection interrupted: the peer went away");
    EXPECT_EQ(count_lines("pello:0:Message Services agent disconnected"), 1u);
}

TEST_F(OutcomeTest, DisconnectWithARequestInFlightIsTheCallers) {
    child_process& agent = start_real_agent();
    answered_then_stopped(agent);
    std::vector<outcome_call> calls;
    center_->requestExpireStateWithOutcome(recorder(calls));
    EXPECT_TRUE(center_->_disconnect());
    ASSERT_TRUE(pump_until([&] { return !calls.empty(); }));
    settle();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].outcome, Outcome::disconnectedByCaller);
    EXPECT_EQ(calls[0].description, "Connection invalid: cancelled or never usable");
}

// A request made after the connection was lost, before the disconnect
// notice has cleared it from the center, hears what ended the connection,
// as the request in flight did: made from that request's completion (on the
// main queue) or after it returned. Nobody called _disconnect. The plain
// form still hears (null, 0.0).
TEST_F(OutcomeTest, RequestAfterALossBeforeTheNoticeHearsWhatEndedIt) {
    std::unique_ptr<child_process> silent;
    VelkMessageServicesCenter* holder = VelkMessageServicesCenter::init();
    struct loss_case {
        const char* name;
        // Sends a routing request of the center's with `first`, then makes
        // the connection end while it is in flight.
        std::function<void(const VelkMessageServicesOutcomeCompletion& first)> lose;
        Outcome outcome;
        std::string description;
    };
    const loss_case cases[] = {
        {"agent killed",
         [&](const VelkMessageServicesOutcomeCompletion& first) {
             silent = start_agent({"--silent"});
             ASSERT_TRUE(silent);
             center_->requestRoutingWithOutcome(first);
             ASSERT_TRUE(agent_received(*silent, 1));
             silent->kill_now();
         },
         Outcome::agentWentAway, "Connection interrupted: the peer went away"},
        {"refused at the cap",
         [&](const VelkMessageServicesOutcomeCompletion& first) {
             start_real_agent({"LUMO_MAX_CLIENTS=1"});
             // A complete client holds the one place.
             std::vector<outcome_call> held;
             holder->requestRoutingWithOutcome(recorder(held));
             ASSERT_TRUE(pump_until([&] { return !held.empty(); }));
             ASSERT_EQ(held[0].outcome, Outcome::answered);
             center_->requestRoutingWithOutcome(first);
         },
         Outcome::agentRefused, "too many clients (1)"},
    };
    for (const loss_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<outcome_call> first, inside, after;
        std::vector<completion_call> plain;
        auto record_first = recorder(first);
        c.lose([&, record_first](const VelkMessageServicesResult& r) {
            record_first(r);
            center_->requestExpireStateWithOutcome(recorder(inside));
        });
        ASSERT_TRUE(pump_until([&] { return !first.empty(); }));
        // The notice has not run: the center still holds the lost connection.
        ASSERT_NE(center_->connection(), nullptr);
        center_->requestRoutingForMessageGuidWithOutcome("m", "c", 7, recorder(after));
        center_->requestRoutingWithCompletion(IntegrationTest::recorder(plain));
        ASSERT_TRUE(pump_until([&] {
            return !inside.empty() && !after.empty() && !plain.empty() && center_->connection() == nullptr;
        }));
        settle();
        for (const auto& [which, calls] : {std::pair<const char*, std::vector<outcome_call>*>{"in flight", &first},
                                           {"from its completion", &inside},
                                           {"after it", &after}}) {
            SCOPED_TRACE(which);
            ASSERT_EQ(calls->size(), 1u);
            EXPECT_EQ((*calls)[0].outcome, c.outcome) << VelkMessageServicesOutcomeName((*calls)[0].outcome);
            EXPECT_EQ((*calls)[0].description, c.description);
        }
        ASSERT_EQ(plain.size(), 1u);
        EXPECT_FALSE(plain[0].had_dictionary);
        EXPECT_EQ(plain[0].interval, 0.0);
        EXPECT_EQ(count_lines("pello:0:Message Services agent disconnected"), 1u);
        // Each case starts afresh.
        silent.reset();
        if (agent_) agent_->kill_now();
        agent_.reset();
        holder->_disconnect();
        lumo_main_queue_drain();
        lumo_log_capture_end();
        lumo_log_capture_begin(true);
        std::filesystem::remove(agent_socket_path());
    }
    holder->release();
}

TEST_F(OutcomeTest, StoppedAgentTimesOutUnderTheReplyTimeout) {
    const velk::test::scoped_env timeout("LUMO_REPLY_TIMEOUT_MS", "200");
    child_process& agent = start_real_agent();
    answered_then_stopped(agent);
    const outcome_call stopped = route_and_wait();
    EXPECT_EQ(stopped.outcome, Outcome::timedOut);
    EXPECT_EQ(stopped.description, "Timed out waiting for the reply");
    EXPECT_EQ(count_lines("pello:warning:Error received in message routing reply handler: Timed out waiting for the "
                          "reply"),
              1u);
    // The connection stays; the agent answers again once it runs.
    EXPECT_NE(center_->connection(), nullptr);
    agent.send_signal(SIGCONT);
    EXPECT_EQ(route_and_wait().outcome, Outcome::answered);
    center_->_disconnect();
}

// Only a listener makes the service directory: a client that finds none
// reports no agent and leaves the disk as it was, whether the directory
// comes from LUMO_SERVICE_DIR or is the temporary fallback <tmpdir>/lumo-<uid>.
TEST_F(OutcomeTest, ConnectingWithoutAServiceDirectoryCreatesNothing) {
    const std::string missing = directory_.path() + "/not-there";
    const std::string tmp = directory_.path() + "/tmp";
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    const std::string fallback = tmp + "/lumo-" + std::to_string(static_cast<unsigned long>(::geteuid()));
    struct place {
        const char* name;
        std::string service_dir, xdg_runtime_dir, tmpdir, expected_dir;
    };
    for (const place& p : {place{"LUMO_SERVICE_DIR", missing, "", tmp, missing},
                           place{"XDG_RUNTIME_DIR", "", missing, tmp, missing},
                           place{"temporary fallback", "", "", tmp, fallback}}) {
        SCOPED_TRACE(p.name);
        const velk::test::scoped_env a("LUMO_SERVICE_DIR", p.service_dir);
        const velk::test::scoped_env b("XDG_RUNTIME_DIR", p.xdg_runtime_dir);
        const velk::test::scoped_env c("TMPDIR", p.tmpdir);
        std::vector<outcome_call> calls;
        center_->requestRoutingWithOutcome(recorder(calls));
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].outcome, Outcome::noAgent);
        EXPECT_FALSE(exists(p.expected_dir));
        // The path a tool names when nobody answered, though nothing is there.
        EXPECT_EQ(agent_socket_path(), p.expected_dir + "/" + VelkMessageServicesAgentServiceName);
    }
}

}  // namespace
}  // namespace integration
