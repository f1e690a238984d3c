// SPDX-License-Identifier: Apache-2.0
// The library as an application uses it: VelkMessageServicesCenter's
// requestRoutingForMessageGuid (a message GUID, no chat) against the agent
// that serves the service directory in LUMO_SERVICE_DIR.
//
//   velk_bench_ours client ... (bench_driver.h; --address is not used)
//   velk_bench_ours many --ready-fd=FD --go-fd=FD --schedule=FILE
//       --in-flight=N --warm-up=N --time-limit=SECONDS
//
// "many" is one of the many client processes of the many-connections shape:
// it connects and warms up, writes one byte to the ready descriptor, waits
// until the go descriptor reaches its end, reads the measured window
// (two CLOCK_MONOTONIC times in nanoseconds) from the schedule file, keeps
// N requests in flight until the window ends, and prints how many answers
// came inside it.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "bench_driver.h"
#include "bench_measure.h"
#include "bench_messages.h"
#include "lumo/lumo_main_queue.h"

namespace {

using velk::bench::check;
using velk::bench::kCallbackInterval;
using velk::bench::kMessageGuid;

bool is_typical(lumo_object_t routing, double interval) {
    return routing != nullptr && interval == static_cast<double>(kCallbackInterval);
}

// Runs the main queue until `done`, aborting after the hang guard: the
// handlers still outstanding refer to the caller's frame.
template <class Done>
void run_until(const Done& done) {
    check(lumo_main_queue_run_until(done, velk::bench::kReplyHangGuardSeconds), "no answer from the agent");
}

class library_client : public velk::bench::transport {
public:
    library_client() : center_(VelkMessageServicesCenter::sharedInstance()) {}

    void round_trip() override {
        bool answered = false;
        center_->requestRoutingForMessageGuid(kMessageGuid, nullptr, 0, [&answered](lumo_object_t routing, double interval) {
            check(is_typical(routing, interval), "the agent's answer is not the typical one");
            answered = true;
        });
        run_until([&answered] { return answered; });
    }

    void pipelined(size_t count, size_t in_flight) override {
        size_t to_send = count;
        size_t answered = 0;
        VelkMessageServicesCompletion on_answer;
        const auto send_one = [&] {
            --to_send;
            center_->requestRoutingForMessageGuid(kMessageGuid, nullptr, 0, on_answer);
        };
        on_answer = [&](lumo_object_t routing, double interval) {
            check(is_typical(routing, interval), "the agent's answer is not the typical one");
            ++answered;
            if (to_send > 0) send_one();
        };
        for (size_t i = 0; i < in_flight && to_send > 0; ++i) send_one();
        run_until([&] { return answered == count; });
    }

private:
    VelkMessageServicesCenter* center_;
};

struct many_plan {
    int ready_fd = -1;
    int go_fd = -1;
    std::string schedule;
    size_t in_flight = 10;
    size_t warm_up = 200;
    double time_limit = 120;
};

bool parse_many(int argc, char** argv, many_plan& plan) {
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t eq = arg.find('=');
        if (arg.rfind("--", 0) != 0 || eq == std::string::npos) return false;
        const std::string name = arg.substr(2, eq - 2);
        const char* value = argv[i] + eq + 1;
        if (name == "ready-fd") {
            plan.ready_fd = std::atoi(value);
        } else if (name == "go-fd") {
            plan.go_fd = std::atoi(value);
        } else if (name == "schedule") {
            plan.schedule = value;
        } else if (name == "in-flight") {
            plan.in_flight = static_cast<size_t>(std::strtoul(value, nullptr, 10));
        } else if (name == "warm-up") {
            plan.warm_up = static_cast<size_t>(std::strtoul(value, nullptr, 10));
        } else if (name == "time-limit") {
            plan.time_limit = std::atof(value);
        } else {
            return false;
        }
    }
    return plan.ready_fd >= 0 && plan.go_fd >= 0 && !plan.schedule.empty() && plan.in_flight > 0 &&
           plan.time_limit > 0;
}

int run_many(int argc, char** argv) {
    many_plan plan;
    if (!parse_many(argc, argv, plan)) {
        std::fprintf(stderr, "velk_bench_ours many: bad arguments\n");
        return 2;
    }
    ::alarm(static_cast<unsigned>(std::ceil(plan.time_limit)));
    library_client client;
    client.pipelined(plan.warm_up, plan.in_flight);
    check(::write(plan.ready_fd, "r", 1) == 1, "cannot report ready");
    ::close(plan.ready_fd);
    // The go descriptor's end is the signal; time-limit's alarm bounds it.
    pollfd go{plan.go_fd, POLLIN, 0};
    while (::poll(&go, 1, -1) < 0) {
    }
    int64_t start = 0;
    int64_t end = 0;
    std::ifstream schedule(plan.schedule);
    check(static_cast<bool>(schedule >> start >> end) && end > start, "cannot read the schedule");

    VelkMessageServicesCenter* center = VelkMessageServicesCenter::sharedInstance();
    size_t outstanding = 0;
    size_t counted = 0;
    bool sending = true;
    VelkMessageServicesCompletion on_answer;
    const auto send_one = [&] {
        ++outstanding;
        center->requestRoutingForMessageGuid(kMessageGuid, nullptr, 0, on_answer);
    };
    on_answer = [&](lumo_object_t routing, double interval) {
        check(is_typical(routing, interval), "the agent's answer is not the typical one");
        --outstanding;
        const int64_t now = velk::bench::monotonic_ns();
        if (now >= start && now < end) ++counted;
        if (now >= end) sending = false;
        if (sending) send_one();
    };
    for (size_t i = 0; i < plan.in_flight; ++i) send_one();
    // Bounded by the window plus the hang guard, and by the alarm.
    const double seconds = static_cast<double>(end - velk::bench::monotonic_ns()) * 1e-9 +
                           velk::bench::kReplyHangGuardSeconds;
    check(lumo_main_queue_run_until([&] { return outstanding == 0; }, seconds), "answers missing at the end");
    std::printf("%zu\n", counted);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string role = argc > 1 ? argv[1] : "";
    if (role == "many") return run_many(argc, argv);
    if (role != "client") {
        std::fprintf(stderr, "usage: velk_bench_ours client ... | many ...\n");
        return 2;
    }
    return velk::bench::client_main(argc, argv, 2, [](const velk::bench::client_plan&) {
        return std::unique_ptr<velk::bench::transport>(std::make_unique<library_client>());
    });
}
