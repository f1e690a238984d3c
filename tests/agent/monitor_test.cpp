// SPDX-License-Identifier: Apache-2.0
// velkctl monitor against the real agent, and what the agent's status tells
// of its activity: each as processes over the real socket.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <sstream>
#include <string>
#include <vector>

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "agent_test_support.h"
#include "lumo/lumo_main_queue.h"
#include "lumo_json/lumo_json.h"
#include "root_cases.h"
#include "protocol/agent_request.h"
#include "protocol/agent_vocabulary.h"

using namespace velk::test;
using velk::json;
namespace vocabulary = velk::protocol;

namespace {

const char* const monitor_policy = R"({
  "route": {
    "default":  { "dictionary": { "service": "default" }, "callbackInterval": 300 },
    "chats":    { "chat-A": { "dictionary": { "service": "chat-A" }, "callbackInterval": 60 } },
    "messages": { "msg-none": { "dictionary": null, "callbackInterval": 9 } }
  },
  "expire": { "default": { "dictionary": { "state": 0 }, "callbackInterval": 3600 } }
})";

class Monitor : public agent_test {
protected:
    // The agent's status dictionary with its activity, as JSON, asked over
    // a connection of this process.
    json status() {
        test_client client;
        EXPECT_TRUE(client.connected());
        const lumo_ref reply = client.ask(lumo_ref::adopt(vocabulary::make_activity_status_request()));
        // An error in place of the status (a connection refused at the
        // cap) reads as no status at all.
        if (lumo_get_type(reply.get()) != LUMO_TYPE_DICTIONARY) return json::object();
        return velk::lumo_to_json(reply.get());
    }

    // Waits until the agent counts `count` monitors.
    bool monitors_attached(int64_t count) {
        return eventually([&] { return status().value(vocabulary::kStatusMonitorsKey, -1) == count; },
                          hang_guard_seconds);
    }

    std::unique_ptr<child_process> start_monitor(const std::vector<std::string>& args) {
        std::vector<std::string> all = args;
        all.insert(all.begin(), "monitor");
        return std::make_unique<child_process>(command_line(VELKCTL_EXE, all), piped_output());
    }

    run_result velkctl(const std::vector<std::string>& args) {
        return run_program(command_line(VELKCTL_EXE, args), output_files_in(dir()), hang_guard_seconds);
    }
};

// A request made by another client appears once, in text and in JSON, with
// its fields; Ctrl-C ends the monitor with status 0.
TEST_F(Monitor, ShowsEachRequestOnceInTextAndJson) {
    start_agent({"--policy", write_policy("policy.json", monitor_policy)});
    std::unique_ptr<child_process> text = start_monitor({});
    std::unique_ptr<child_process> as_json = start_monitor({"--json"});
    ASSERT_TRUE(monitors_attached(2));

    // The status requests above showed too; from here on, only these.
    const std::string statuses_seen = "pid " + std::to_string(::getpid()) + " status";
    child_process route(command_line(VELKCTL_EXE, {"route", "--guid", "msg-1", "--chat", "chat-A", "--error", "7"}),
                        output_files_in(dir()));
    ASSERT_EQ(route.wait_exit(hang_guard_seconds), 0) << route.errors();
    child_process expire(command_line(VELKCTL_EXE, {"expire", "--guid", "msg-2"}), output_files_in(dir()));
    ASSERT_EQ(expire.wait_exit(hang_guard_seconds), 0) << expire.errors();

    auto next_other_line = [&](child_process& monitor, bool json_form) {
        for (;;) {
            const std::string line = monitor.read_line(hang_guard_seconds);
            if (line.empty()) return line;
            const bool ours = json_form ? json::parse(line).value("pid", 0) == ::getpid()
                                        : line.find(statuses_seen) != std::string::npos;
            if (!ours) return line;
        }
    };
    const std::string route_line = next_other_line(*text, false);
    EXPECT_NE(route_line.find(" pid " + std::to_string(route.pid()) +
                              " route GUID \"msg-1\" chat \"chat-A\" error 7 -> answered from /route/chats/chat-A "
                              "interval 60 {\"service\":\"chat-A\"} in "),
              std::string::npos)
        << route_line;
    EXPECT_EQ(route_line.substr(route_line.size() - 3), " us") << route_line;
    const std::string expire_line = next_other_line(*text, false);
    EXPECT_NE(expire_line.find(" pid " + std::to_string(expire.pid()) + " expire GUID \"msg-2\" -> answered"),
              std::string::npos)
        << expire_line;

    const json route_event = json::parse(next_other_line(*as_json, true));
    EXPECT_EQ(route_event["pid"], route.pid());
    EXPECT_EQ(route_event["kind"], "route");
    EXPECT_EQ(route_event["GUID"], "msg-1");
    EXPECT_EQ(route_event["chatGUID"], "chat-A");
    EXPECT_EQ(route_event["error"], 7);
    EXPECT_EQ(route_event["outcome"], "answered");
    EXPECT_EQ(route_event["from"], "/route/chats/chat-A");
    EXPECT_EQ(route_event["callbackInterval"], 60);
    EXPECT_EQ(route_event["dictionary"], (json{{"service", "chat-A"}}));
    EXPECT_TRUE(route_event["micros"].is_number_integer());
    EXPECT_EQ(route_event["time"].get<std::string>().size(), std::string("2026-12-24T00:30:05.123456Z").size());
    const json expire_event = json::parse(next_other_line(*as_json, true));
    EXPECT_EQ(expire_event["kind"], "expire");
    EXPECT_EQ(expire_event["pid"], expire.pid());

    for (child_process* monitor : {text.get(), as_json.get()}) {
        monitor->send_signal(SIGINT);
        EXPECT_EQ(monitor->wait_exit(hang_guard_seconds), 0);
    }
    ASSERT_TRUE(monitors_attached(0));
}

// A monitor that stops reading loses events and is told how many; a client
// at depth meanwhile has every request answered, and the monitor stays.
TEST_F(Monitor, StalledMonitorLosesEventsAndSlowsNobody) {
    start_agent({"--policy", write_policy("policy.json", monitor_policy)});
    std::unique_ptr<child_process> monitor = start_monitor({"--kind", "route"});
    ASSERT_TRUE(monitors_attached(1));
    monitor->send_signal(SIGSTOP);

    constexpr int kRequests = 20000;
    constexpr int kDepth = 256;
    int sent = 0;
    int answered = 0;
    test_client client;
    ASSERT_TRUE(client.connected());
    std::function<void()> send_one = [&] {
        const int index = sent++;
        const lumo_ref request = lumo_ref::adopt(vocabulary::make_route_request(("m-" + std::to_string(index)).c_str(),
                                                                                "chat-A", 0));
        client.send(request, [&](lumo_object_t reply) {
            if (lumo_dictionary_get_int64(reply, VelkMessageServicesCallbackIntervalKey) == 60) ++answered;
            if (sent < kRequests) send_one();
        });
    };
    for (int i = 0; i < kDepth; ++i) send_one();
    ASSERT_TRUE(run_main_queue_until([&] { return answered == kRequests; })) << answered << " answered";
    EXPECT_EQ(status()[vocabulary::kStatusMonitorsKey], 1);

    monitor->send_signal(SIGCONT);
    // The drops come with the answers: one sent during the stop may carry
    // those counted by then, the next the rest. Once two answers' worth is
    // shown, its queue has room again: a request then shows too.
    std::string line;
    long long dropped = 0;
    int routes_shown = 0;
    bool marker_sent = false;
    bool marker_seen = false;
    while (!marker_seen && !(line = monitor->read_line(hang_guard_seconds)).empty()) {
        if (line.find(" events dropped") != std::string::npos) {
            dropped += std::stoll(line);
        } else if (line.find("GUID \"marker\"") != std::string::npos) {
            marker_seen = true;
        } else {
            ++routes_shown;
        }
        if (!marker_sent && routes_shown >= 2 * 256) {
            test_client marker;
            marker.ask(lumo_ref::adopt(vocabulary::make_route_request("marker", "chat-A", 0)));
            marker_sent = true;
        }
    }
    EXPECT_GT(dropped, 0) << "no drop reported";
    // What a stalled monitor holds back is bounded (an answer sent before
    // the stop and its queue); the rest of the burst was dropped.
    EXPECT_GE(dropped, kRequests - 4096 - 256);
    // Every request of the burst was shown or counted, none twice (the
    // status requests above may be among the dropped).
    EXPECT_GE(dropped + routes_shown, kRequests);
    EXPECT_LE(dropped + routes_shown, kRequests + 16);
    EXPECT_TRUE(marker_seen);
    monitor->send_signal(SIGTERM);
    EXPECT_EQ(monitor->wait_exit(hang_guard_seconds), 0);
}

// Monitors are clients like any other: another user's is refused at the
// door and never attaches.
TEST_F(Monitor, AnotherUsersMonitorIsRefused) {
    VELK_SKIP_UNLESS_ROOT("act as another user");
    child_process& agent = start_agent();
    child_process foreign(command_line(LUMO_TEST_PEER_PATH, {"foreign-client", VelkMessageServicesAgentServiceName}),
                          piped_output());
    const std::string first = foreign.read_line(hang_guard_seconds);
    if (first != "ready") GTEST_SKIP() << "this machine does not let a process switch users (" << first << ")";
    EXPECT_EQ(foreign.read_line(hang_guard_seconds), "closed");
    EXPECT_TRUE(agent.wait_for_error_text("refused a client of uid 65534", hang_guard_seconds)) << agent.errors();
    EXPECT_EQ(status()[vocabulary::kStatusMonitorsKey], 0);
}

// After a scripted mix of outcomes, the status tells each: answers by
// outcome, requests by kind, and the times to answer over the last minute.
TEST_F(Monitor, StatusCountsAnswersByOutcomeAndTimesEachKind) {
    start_agent({"--policy", write_policy("policy.json", monitor_policy)});
    struct step {
        std::vector<std::string> args;
        int exit_code;
    };
    const step script[] = {
        {{"route"}, 0},
        {{"route", "--chat", "chat-A"}, 0},
        {{"route", "--guid", "msg-none"}, 7},
        {{"expire"}, 0},
        {{"expire", "--guid", "x"}, 0},
    };
    for (const step& s : script) EXPECT_EQ(velkctl(s.args).exit_code, s.exit_code);
    {
        test_client client;
        for (const char* word : {"reroute", ""}) {
            const lumo_ref reply = client.ask(text_request({{"command", word}}));
            EXPECT_NE(lumo_dictionary_get_string(reply.get(), vocabulary::kRefusalKey), nullptr);
        }
    }
    (void)status();
    const json shown = status();
    SCOPED_TRACE(shown.dump(2));
    EXPECT_EQ(shown[vocabulary::kStatusAnswersKey],
              (json{{"answered", 4}, {"answeredWithoutDictionary", 1}, {"errorReplies", 2}}));
    EXPECT_EQ(shown[vocabulary::kStatusMonitorsKey], 0);
    const json& times = shown[vocabulary::kStatusTimesKey];
    const std::pair<const char*, int> counts[] = {{"route", 3}, {"expire", 2}, {"status", 1}};
    for (const auto& [kind, count] : counts) {
        SCOPED_TRACE(kind);
        const json& t = times[kind];
        EXPECT_EQ(t["count"], count);
        EXPECT_LE(t["p50"].get<int64_t>(), t["p99"].get<int64_t>());
        EXPECT_LE(t["p99"].get<int64_t>(), t["max"].get<int64_t>());
        EXPECT_EQ(t.size(), 4u);
    }

    // A plain status request gets the health alone, as it always did.
    {
        test_client client;
        const json plain =
            velk::lumo_to_json(client.ask(lumo_ref::adopt(vocabulary::make_status_request())).get());
        EXPECT_FALSE(plain.contains(vocabulary::kStatusAnswersKey)) << plain.dump();
        EXPECT_TRUE(plain.contains(vocabulary::kStatusRequestsKey)) << plain.dump();
    }
    // velkctl asks for the activity too.
    const run_result printed = velkctl({"--json", "status"});
    ASSERT_EQ(printed.exit_code, 0) << printed.errors;
    const json from_velkctl = json::parse(printed.output)["status"];
    for (const char* key : {vocabulary::kStatusAnswersKey, vocabulary::kStatusMonitorsKey, vocabulary::kStatusTimesKey}) {
        EXPECT_TRUE(from_velkctl.contains(key)) << key;
    }
}

// Clients the platform turned away or closed, as the status counts them:
// one past the cap, one that never spoke, one that never read its replies,
// and (as root) one of another user.
TEST_F(Monitor, StatusCountsClientsTurnedAwayAndClosed) {
    start_agent({}, {"LUMO_MAX_CLIENTS=2", "LUMO_FIRST_FRAME_TIMEOUT_MS=100", "LUMO_MAX_QUEUED_BYTES=65536"});
    // One place is this watcher's, for every status below; each client
    // below takes the other, once the agent has let go of the one before.
    test_client watcher;
    ASSERT_TRUE(watcher.connected());
    auto watched_status = [&] {
        const lumo_ref reply = watcher.ask(lumo_ref::adopt(vocabulary::make_activity_status_request()));
        return velk::lumo_to_json(reply.get());
    };
    auto room_again = [&] {
        return eventually([&] { return watched_status().value(vocabulary::kStatusClientsKey, -1) == 1; },
                          hang_guard_seconds);
    };
    {
        test_client second;
        ASSERT_TRUE(second.connected());
        ASSERT_TRUE(second.ask(lumo_ref::adopt(vocabulary::make_status_request())));
        test_client third;  // accepted and closed at once
        ASSERT_TRUE(run_main_queue_until([&] { return !third.connected() || third.lost(); }));
    }
    ASSERT_TRUE(room_again());
    // A client that never speaks: closed at the deadline (its read ends).
    {
        const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(silent, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = socket_path();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::connect(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        // The agent's hello comes first, then the end.
        bool ended = false;
        pollfd readable{silent, POLLIN, 0};
        while (!ended && ::poll(&readable, 1, static_cast<int>(hang_guard_seconds * 1000)) == 1) {
            char bytes[256];
            ended = ::read(silent, bytes, sizeof bytes) <= 0;
        }
        EXPECT_TRUE(ended);
        ::close(silent);
    }
    ASSERT_TRUE(room_again());
    // A client that never reads: closed once its replies pile up.
    {
        child_process flood(command_line(LUMO_TEST_PEER_PATH, {"flood", VelkMessageServicesAgentServiceName, "20000"}),
                            piped_output());
        EXPECT_EQ(flood.read_line(hang_guard_seconds), "ready");
        EXPECT_EQ(flood.read_line(hang_guard_seconds), "closed");
    }
    ASSERT_TRUE(room_again());
    bool foreign_ran = false;
    if (::geteuid() != 0 && velk::test::root_cases_required()) {
        ADD_FAILURE() << "needs root to act as another user, and VELK_ROOT_CASES=required";
    }
    if (::geteuid() == 0) {
        child_process foreign(command_line(LUMO_TEST_PEER_PATH, {"foreign-client", VelkMessageServicesAgentServiceName}),
                              piped_output());
        foreign_ran = foreign.read_line(hang_guard_seconds) == "ready";
        if (foreign_ran) {
            EXPECT_EQ(foreign.read_line(hang_guard_seconds), "closed");
        }
    }
    const json shown = watched_status();
    SCOPED_TRACE(shown.dump(2));
    EXPECT_EQ(shown[vocabulary::kStatusRefusedClientsKey],
              (json{{vocabulary::kStatusCapKey, 1}, {vocabulary::kStatusOtherUserKey, foreign_ran ? 1 : 0}}));
    EXPECT_EQ(shown[vocabulary::kStatusClosedClientsKey],
              (json{{vocabulary::kStatusDeadlineKey, 1},
                    {vocabulary::kStatusSlowReaderKey, 1},
                    {vocabulary::kStatusOverBudgetKey, 0}}));
}

struct usage_case {
    std::vector<std::string> args;
    const char* expected;
};

TEST_F(Monitor, CommandLineMistakesAreRefused) {
    const usage_case cases[] = {
        {{"monitor", "--chat", "c"}, "monitor takes only --kind and --guid"},
        {{"monitor", "--kind", "monitor"}, "--kind needs route, expire or status, not \"monitor\""},
        {{"route", "--kind", "route"}, "--kind belongs to monitor"},
    };
    for (const usage_case& c : cases) {
        const run_result result = velkctl(c.args);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_NE(result.errors.find(c.expected), std::string::npos) << result.errors;
    }
    // With no agent: the no-agent line and status, as for any request.
    const run_result none = velkctl({"monitor"});
    EXPECT_EQ(none.exit_code, 3);
    EXPECT_EQ(none.errors.rfind("velkctl: no agent: no socket at " + socket_path(), 0), 0u) << none.errors;
    // Something in the way that is not a socket: said as the platform found
    // it, as for any request.
    write_file(socket_path(), "not a socket\n");
    const run_result blocked = velkctl({"monitor"});
    EXPECT_EQ(blocked.exit_code, 3);
    EXPECT_EQ(blocked.errors, "velkctl: cannot reach VelkMessageServicesAgent: " + socket_path() + " is not a socket\n");
}

// The agent going away ends the monitor as it ends a request.
TEST_F(Monitor, EndsWhenTheAgentGoesAway) {
    child_process& agent = start_agent();
    std::unique_ptr<child_process> monitor = start_monitor({});
    ASSERT_TRUE(monitors_attached(1));
    agent.send_signal(SIGKILL);
    EXPECT_EQ(monitor->wait_exit(hang_guard_seconds), 4);
}

}  // namespace
