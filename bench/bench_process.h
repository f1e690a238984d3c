// SPDX-License-Identifier: Apache-2.0
// The serving side of the round-trip benchmarks as a real second process,
// in a service directory of its own so that a benchmark never meets an agent
// running on the machine or another benchmark run.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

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

// A program started with fork+exec. It gets SIGTERM when this process dies,
// so that an aborted benchmark leaves nothing running. Its standard output
// and error go to a log file, so that its own log lines do not mix with the
// figures; the log is shown when it fails to start.
class served_process {
public:
    // `argv[0]` is the program's path. Aborts the benchmark when it cannot
    // start or does not listen at `socket_path` within a hang guard.
    served_process(const std::vector<std::string>& argv, const std::string& socket_path, const std::string& log_path);
    // SIGTERM, then SIGKILL if it has not exited after a hang guard; reaped.
    ~served_process();
    served_process(const served_process&) = delete;
    served_process& operator=(const served_process&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// The processor that serving processes are bound to, from
// VELK_BENCH_SERVER_CPU (a processor number), or -1 to leave them where the
// scheduler puts them. Binding the client (taskset) and the server to two
// fixed processors keeps the cost of each wake-up the same from run to run.
int server_cpu_from_environment();
// Binds the calling process to `cpu` unless it is -1; for a child between
// fork and exec (async-signal-safe).
void bind_to_cpu(int cpu);

// Aborts with `what` and errno's text: the benchmarks cannot go on without
// their processes and sockets, and a figure from a broken set-up would lie.
[[noreturn]] void die(const char* what);

}  // namespace velk::bench
