// SPDX-License-Identifier: Apache-2.0
// The agent under misuse: connections that never say a word, and a client
// that sends without reading. A well-behaved client must still be served.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agent_test_support.h"
#include "raw_client.h"
#include "lumo/lumo_main_queue.h"

using namespace velk::test;

namespace {

using steady = std::chrono::steady_clock;

// Lets this process hold `wanted` descriptors; false when its hard limit
// does not allow it.
bool allow_descriptors(rlim_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < wanted) return false;
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = wanted;
        return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
    return true;
}

lumo_ref route_request() {
    return text_request({{"command", "route"}, {"GUID", "6F9619FF-8B86-D011-B42D-00C04FC964FF"}});
}

// Asks the agent once per connection until one answer comes; each try is
// bounded, so a connection stuck in the agent's backlog gives way to a new
// one. Seconds from the first try to the answer, or a negative number when
// none came within `limit_seconds`.
double seconds_until_served(double limit_seconds) {
    const auto start = steady::now();
    const auto deadline = start + std::chrono::duration<double>(limit_seconds);
    while (steady::now() < deadline) {
        test_client client;
        if (client.connected()) {
            bool answered = false;
            bool failed = false;
            client.send(route_request(), [&](lumo_object_t reply) {
                (lumo_get_type(reply) == LUMO_TYPE_DICTIONARY ? answered : failed) = true;
            });
            lumo_main_queue_run_until([&] { return answered || failed || client.lost(); }, 2.0);
            if (answered) return std::chrono::duration<double>(steady::now() - start).count();
        }
        lumo_main_queue_run_until([] { return false; }, 0.05);
    }
    return -1.0;
}

int lines_containing(const std::string& text, const std::string& needle) {
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

class AgentLimits : public agent_test {
protected:
    // Starts the agent with at most `descriptors` open files, soft and hard
    // (prlimit from util-linux), and `environment` added.
    void start_limited_agent(int descriptors, const std::vector<std::string>& environment) {
        child_options options = agent_child_options(environment);
        agent_ = std::make_unique<child_process>(
            command_line("/usr/bin/prlimit", {"--nofile=" + std::to_string(descriptors), VELK_AGENT_EXE}),
            options);
        ASSERT_TRUE(agent_->wait_for_error_text("]: serving ", hang_guard_seconds) && agent_->running())
            << agent_->errors();
    }
};

TEST_F(AgentLimits, IdleConnectionsDoNotKeepAClientFromAnAnswer) {
    constexpr int kIdle = 2000;
    constexpr int kAgentDescriptors = 1024;
    if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit (util-linux)";
    if (!allow_descriptors(kIdle + 256)) GTEST_SKIP() << "this process may not hold " << kIdle << " descriptors";
    start_limited_agent(kAgentDescriptors, {"LUMO_FIRST_FRAME_TIMEOUT_MS=500"});

    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) {
        const int fd = raw_connect(socket_path(), true);
        if (fd >= 0) idle.push_back(fd);
    }
    // Every one of them got in (the backlog takes what the agent has not
    // accepted yet): the agent faces the whole crowd.
    EXPECT_EQ(idle.size(), static_cast<size_t>(kIdle));

    const double served = seconds_until_served(20.0);
    std::printf("[ figures ] a client among %zu idle connections (agent limited to %d descriptors) was served after "
                "%.3f s\n",
                idle.size(), kAgentDescriptors, served);
    EXPECT_GE(served, 0.0) << "no answer while the idle connections were held open\n" << agent_->errors();
    EXPECT_TRUE(agent_->running());

    const std::string log = agent_->errors();
    // The crowd is told about in a few lines, not one per connection.
    const int refusals = lines_containing(log, "refused");
    const int closings = lines_containing(log, "no handshake within");
    std::printf("[ figures ] log lines: %d about refused clients, %d about clients without a handshake\n", refusals,
                closings);
    EXPECT_GE(refusals + closings, 1) << log;
    EXPECT_LE(refusals + closings, 60) << log;
    for (int fd : idle) ::close(fd);
}

}  // namespace
