// SPDX-License-Identifier: Apache-2.0
// Memory that a crowd or a restarting agent leaves behind, in figures:
//
//   bench_memory flood [--connections=N]   the agent's resident size before a
//       crowd of N connections (default 2,000, each asking once), at its
//       height, and after it has gone;
//   bench_memory restarts [--restarts=N]   this process as a client of the
//       library: the agent is killed and started again N times (default
//       1,000), one request answered each time, and the allocator's figures
//       (mallinfo2: bytes in use, bytes held) and the open descriptors of
//       this process are printed every tenth of the way.
//
// Prints figures and asserts none. Run under AddressSanitizer, the restarts
// show the sanitizer's own keeping of freed memory (its quarantine) unless
// ASAN_OPTIONS=quarantine_size_mb=0 turns it off.
#include <dirent.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "bench_measure.h"
#include "bench_process.h"
#include "lumo/lumo_main_queue.h"
#include "lumo/lumo_settings.h"
#include "orv/OrvFoundation.h"

namespace {

using velk::bench::option_value;
using velk::bench::raise_own_descriptor_limit;
using velk::bench::served_process;
using velk::bench::service_directory;
using velk::bench::start_built_in_agent;
using velk::bench::status_kb;

int open_descriptors() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(dir);
    }
    return count - 1;  // the directory's own
}

lumo_connection_t connect_to_agent() {
    return OrvLumoCreateConnectionForServiceWithQueue(0, 0, VelkMessageServicesAgentServiceName,
                                                      lumo_get_main_queue(), 0, 0);
}

// Asks the agent once on `connection`; true when a dictionary came.
bool ask(lumo_connection_t connection) {
    lumo_object_t request = lumo_dictionary_create(nullptr, nullptr, 0);
    lumo_dictionary_set_string(request, "command", "route");
    bool done = false;
    bool answered = false;
    lumo_connection_send_message_with_reply(connection, request, lumo_get_main_queue(), [&](lumo_object_t reply) {
        answered = lumo_get_type(reply) == LUMO_TYPE_DICTIONARY;
        done = true;
    });
    lumo_release(request);
    lumo_main_queue_run_until([&] { return done; }, 30.0);
    return answered;
}

int flood(size_t connections) {
    raise_own_descriptor_limit();
    service_directory dir;
    const std::unique_ptr<served_process> agent = start_built_in_agent(dir);
    {
        lumo_connection_t first = connect_to_agent();
        ask(first);
        lumo_connection_cancel(first);
        lumo_release(first);
    }
    lumo_main_queue_run_until([] { return false; }, 0.5);
    const long before = status_kb(agent->pid(), "VmRSS");

    std::vector<lumo_connection_t> crowd;
    size_t answered = 0;
    for (size_t i = 0; i < connections; ++i) {
        lumo_connection_t connection = connect_to_agent();
        if (connection == nullptr) break;
        crowd.push_back(connection);
    }
    for (lumo_connection_t connection : crowd) answered += ask(connection) ? 1 : 0;
    const long height = status_kb(agent->pid(), "VmRSS");
    for (lumo_connection_t connection : crowd) {
        lumo_connection_cancel(connection);
        lumo_release(connection);
    }
    crowd.clear();
    lumo_main_queue_drain();
    // The agent hears of the closes, lets its clients go and, once they are
    // gone (and their handshake deadlines, 5 s by default, are over), gives
    // back what it can.
    lumo_main_queue_run_until([] { return false; }, 6.0);
    const long after = status_kb(agent->pid(), "VmRSS");
    std::printf("agent resident size with a crowd of %zu connections (%zu answered): before %.1f MB, at its height "
                "%.1f MB, after it has gone %.1f MB (%.2fx before)\n",
                connections, answered, before / 1024.0, height / 1024.0, after / 1024.0,
                before > 0 ? static_cast<double>(after) / static_cast<double>(before) : 0.0);
    return 0;
}

void print_client_figures(int restarts, int answered) {
    const struct mallinfo2 info = ::mallinfo2();
    std::printf("%9d %9d %14.1f %14.1f %12.1f %12d\n", restarts, answered, info.uordblks / 1024.0,
                (info.arena + info.hblkhd) / 1024.0, status_kb(::getpid(), "VmRSS") / 1.0, open_descriptors());
    std::fflush(stdout);
}

int restarts(int count) {
    service_directory dir;
    lumo_settings_reload();
    VelkMessageServicesCenter* center = VelkMessageServicesCenter::sharedInstance();
    std::printf("%9s %9s %14s %14s %12s %12s\n", "restarts", "answered", "in use (kB)", "held (kB)", "RSS (kB)",
                "descriptors");
    int answered = 0;
    const int step = count >= 10 ? count / 10 : 1;
    for (int restart = 0; restart <= count; ++restart) {
        std::unique_ptr<served_process> agent = start_built_in_agent(dir);
        bool done = false;
        center->requestRoutingWithCompletion([&](lumo_object_t dictionary, double) {
            answered += dictionary != nullptr ? 1 : 0;
            done = true;
        });
        lumo_main_queue_run_until([&] { return done; }, 30.0);
        // The agent goes away; the center hears of it and lets its
        // connection go before the next agent comes.
        agent.reset();
        lumo_main_queue_run_until([] { return false; }, 0.02);
        if (restart % step == 0) print_client_figures(restart, answered);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    // The library's own log lines would bury the figures.
    ::setenv("PELLO_LOG_FILE", "/dev/null", 0);
    ::setenv("ORV_LOG_FILE", "/dev/null", 0);
    ::setenv("LUMO_LOG_FILE", "/dev/null", 0);
    if (what == "flood") return flood(static_cast<size_t>(option_value(argc, argv, "--connections", 2000)));
    if (what == "restarts") return restarts(static_cast<int>(option_value(argc, argv, "--restarts", 1000)));
    std::fprintf(stderr, "usage: bench_memory flood [--connections=N] | restarts [--restarts=N]\n");
    return 2;
}
