// SPDX-License-Identifier: Apache-2.0
// The client side that every peer of the comparison benchmark shares: the
// command line, the phases (warm-up, one in flight, many in flight, the
// rest up to the total count) and what is measured in each, printed as one
// JSON line on standard output for velk_bench to read.
//
//   PROGRAM client [KIND] --address=A --server-pid=P --request-bytes=N
//       --reply-bytes=N --warm-up=N --latency-count=N --throughput-count=N
//       --total-count=N --in-flight=N --time-limit=SECONDS
//   PROGRAM many [KIND] --address=A --request-bytes=N --reply-bytes=N
//       --ready-fd=FD --go-fd=FD --schedule=FILE --in-flight=N --warm-up=N
//       --time-limit=SECONDS
//
// "many" is one of the client processes of the many-connections shape: it
// connects and warms up, writes one byte to the ready descriptor, waits
// until the go descriptor reaches its end, reads the measured window (two
// CLOCK_MONOTONIC times in nanoseconds) from the schedule file, keeps N
// requests in flight until the window ends, and prints how many replies came
// inside it.
//
// Each peer supplies a transport; the driver times it. A client ends itself
// (SIGALRM) after --time-limit, and a transport aborts when a reply does
// not come within kReplyHangGuardSeconds: every loop is bounded.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velk::bench {

// A reply takes microseconds; ten seconds without one is a hang.
inline constexpr double kReplyHangGuardSeconds = 10.0;

struct client_plan {
    std::string kind;      // the peer's variant ("blocking", "epoll"), or ""
    std::string address;   // a socket path or an endpoint
    pid_t server_pid = 0;  // whose CPU time is read around each phase
    size_t request_bytes = 60;
    size_t reply_bytes = 200;
    size_t warm_up = 10000;
    size_t latency_count = 20000;
    size_t throughput_count = 200000;
    size_t total_count = 1000000;  // every request sent, warm-up included
    size_t in_flight = 256;
    double time_limit = 120;
    // The many-connections client only.
    int ready_fd = -1;
    int go_fd = -1;
    std::string schedule;
};

// One peer's client: connected when made. Each call returns once every
// reply it waits for is in, or aborts the process after the hang guard.
class transport {
public:
    virtual ~transport() = default;
    // One request, then its reply.
    virtual void round_trip() = 0;
    // `count` requests with at most `in_flight` outstanding: each reply
    // lets the next request go.
    virtual void pipelined(size_t count, size_t in_flight) = 0;
    // Keeps `in_flight` requests outstanding, each reply letting the next
    // one go until `end_ns` (monotonic_ns), then waits for the last ones;
    // the replies that came in [start_ns, end_ns). A peer without a
    // many-connections client aborts here.
    virtual size_t windowed(size_t in_flight, int64_t start_ns, int64_t end_ns);
};

using transport_factory = std::function<std::unique_ptr<transport>(const client_plan&)>;

// The whole main of a peer program:
//   PROGRAM serve ARGS...   calls `serve` with ARGS (it never returns);
//   PROGRAM client ...      client_main from argv[2] on;
// anything else prints `usage` and returns 2.
int peer_main(int argc, char** argv, const char* usage,
              const std::function<void(const std::vector<std::string>&)>& serve, const transport_factory& make);

// A size given on a serving program's command line; exits with status 2 on
// anything but a positive number.
size_t size_argument(const std::string& text);

// Reads the plan from argv[first..], connects with `make`, runs the phases
// and prints the figures; the process's exit status.
int client_main(int argc, char** argv, int first, const transport_factory& make);
// The same for one many-connections client (above).
int many_main(int argc, char** argv, int first, const transport_factory& make);

// Parses "--name=value" options from argv[first..] into `plan`; false (with
// a message on standard error) for anything else.
bool parse_plan(int argc, char** argv, int first, client_plan& plan);

// Aborts with a message naming the peer when `ok` is false: a wrong reply
// means the figures would measure something else.
void check(bool ok, const char* what);

}  // namespace velk::bench
