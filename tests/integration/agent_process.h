// The test agent as a real second process, and a private service directory
// for each test so that tests run in parallel without meeting.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace integration {

// A fresh directory (mkdtemp, mode 0700) made the message service's
// directory for this process and for agents started meanwhile; removed with
// what it holds when the object goes.
class service_directory {
public:
    service_directory();
    ~service_directory();
    service_directory(const service_directory&) = delete;
    service_directory& operator=(const service_directory&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// velk_test_agent with `args`, its standard output read line by line.
class agent_process {
public:
    explicit agent_process(const std::vector<std::string>& args);
    ~agent_process();  // SIGKILLs it if still running
    agent_process(const agent_process&) = delete;
    agent_process& operator=(const agent_process&) = delete;

    // Waits for the next line of output; "" when the agent closed its
    // output or the hang guard (10 s) passed.
    std::string next_line();
    // The next line if a whole one is there now, without waiting.
    bool try_line(std::string& line);
    // Kills the agent with SIGKILL and reaps it.
    void kill_now();

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string buffered_;
};

// Starts an agent and waits until it listens; null on failure (with the
// reason added to the test's failures).
std::unique_ptr<agent_process> start_agent(const std::vector<std::string>& args);

}  // namespace integration
