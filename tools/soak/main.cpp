// SPDX-License-Identifier: Apache-2.0
// velk_soak [--minutes N] [--clients N] [--depth N] [--restart-seconds MIN-MAX] [--agent PATH]
//   runs the soak: clients at depth against the agent, restarted every few
//   seconds; a progress line every 10 s, a verdict at the end; exit status 0
//   when it passed.
// velk_soak --client --seconds S --drain-seconds S --depth N --index I
//   one client (started by the driver).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "soak.h"

#ifndef VELK_SOAK_AGENT_PATH
#define VELK_SOAK_AGENT_PATH "VelkMessageServicesAgent"
#endif

namespace {

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: velk_soak [--minutes N] [--clients N] [--depth N] [--restart-seconds MIN-MAX] [--agent PATH]\n");
    std::exit(2);
}

double number(const char* text, double low, double high) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value >= low && value <= high)) usage();
    return value;
}

std::string self_path(const char* argv0) {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return argv0;
    path[n] = '\0';
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velk::soak;
    bool client = false;
    client_options client_opts;
    driver_options driver_opts;
    driver_opts.agent_path = VELK_SOAK_AGENT_PATH;
    driver_opts.self_path = self_path(argv[0]);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        auto next = [&]() -> const char* {
            if (value == nullptr) usage();
            ++i;
            return value;
        };
        if (arg == "--client") {
            client = true;
        } else if (arg == "--seconds") {
            client_opts.seconds = number(next(), 0, 1e7);
        } else if (arg == "--drain-seconds") {
            client_opts.drain_seconds = number(next(), 0, 3600);
        } else if (arg == "--index") {
            client_opts.index = static_cast<int>(number(next(), 0, 1e6));
        } else if (arg == "--depth") {
            // A bound on what one client keeps in flight: far above any real
            // caller's, below what makes one client's memory the story.
            client_opts.depth = driver_opts.depth = static_cast<int>(number(next(), 1, 100000));
        } else if (arg == "--minutes") {
            driver_opts.minutes = number(next(), 0.05, 24 * 60);
        } else if (arg == "--clients") {
            driver_opts.clients = static_cast<int>(number(next(), 1, 64));
        } else if (arg == "--restart-seconds") {
            const std::string range = next();
            const size_t dash = range.find('-');
            if (dash == std::string::npos) usage();
            driver_opts.restart_min_seconds = number(range.substr(0, dash).c_str(), 0.1, 3600);
            driver_opts.restart_max_seconds = number(range.substr(dash + 1).c_str(), driver_opts.restart_min_seconds, 3600);
        } else if (arg == "--agent") {
            driver_opts.agent_path = next();
        } else {
            usage();
        }
    }
    return client ? run_client(client_opts) : run_driver(driver_opts);
}
