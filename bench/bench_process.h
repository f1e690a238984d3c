// SPDX-License-Identifier: Apache-2.0
// The processes of the benchmarks: a private service directory, serving
// processes that are waited for until they listen, and the processor pinning
// setting. The processes themselves are the tests' child_process_core.h.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "child_process_core.h"

namespace velk::bench {

// A fresh directory (mkdtemp, mode 0700) made the message service's
// directory for this process and the processes it starts afterwards;
// removed with what it holds when the object goes.
class service_directory {
public:
    service_directory();
    ~service_directory();
    service_directory(const service_directory&) = delete;
    service_directory& operator=(const service_directory&) = delete;

    const std::string& path() const { return path_; }
    std::string socket_path(const std::string& service_name) const { return path_ + "/" + service_name; }

private:
    std::string path_;
};

// The two processors of VELK_BENCH_PIN=CLIENT,SERVER, or -1 each when it is
// unset or empty. Binding the client and the server to two fixed processors
// keeps the cost of each wake-up the same from run to run.
struct pinning {
    int client = -1;
    int server = -1;
    bool pinned() const { return client >= 0; }
};
pinning pinning_from_environment();
// {cpu}, or {} for -1: as child_options::cpus takes it.
std::vector<int> cpu_list(int cpu);

// A serving program started as a child process. It gets SIGTERM when this
// process dies, so that an aborted benchmark leaves nothing running. Its
// standard output and error go to a log file, so that its own log lines do
// not mix with the figures; the log is shown when it fails to start.
class served_process {
public:
    // `argv[0]` is the program's path. Throws std::runtime_error (the
    // process stopped and its log shown) when it cannot start or does not
    // listen at `socket_path` within a hang guard.
    served_process(const std::vector<std::string>& argv, const std::string& socket_path, const std::string& log_path,
                   std::vector<int> cpus);
    // SIGTERM, then SIGKILL if it has not exited after a hang guard; reaped.
    ~served_process();
    served_process(const served_process&) = delete;
    served_process& operator=(const served_process&) = delete;

    pid_t pid() const { return process_.pid(); }

private:
    velk::process::spawned_process process_;
};

// VelkMessageServicesAgent with its built-in policy, serving in `dir` with
// the environment of this process (so that its settings can be tried by
// hand), its log in dir/agent.log.
std::unique_ptr<served_process> start_built_in_agent(const service_directory& dir);

// Raises this process's soft limit on open descriptors to its hard limit:
// a crowd of connections needs one each.
void raise_own_descriptor_limit();

// The number in "NAME=N" among argv[2..], or `fallback`.
long long option_value(int argc, char** argv, const char* name, long long fallback);

// True once a connection to the AF_UNIX stream socket at `path` succeeds.
bool accepts_connections(const std::string& path);

// Aborts with `what` and errno's text: the benchmarks cannot go on without
// their processes and sockets, and a figure from a broken set-up would lie.
[[noreturn]] void die(const char* what);

}  // namespace velk::bench
