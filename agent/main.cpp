// SPDX-License-Identifier: Apache-2.0
// VelkMessageServicesAgent: answers routing and expire-state requests from
// a policy file (or the built-in policy).
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent_log.h"
#include "agent_options.h"
#include "agent_server.h"
#include "built_in_policy.h"
#include "command_line/command_line.h"
#include "lumo/lumo_listener.h"
#include "lumo/lumo_main_queue.h"
#include "lumo/lumo_settings.h"
#include "lumo/lumo_signal_watch.h"
#include "policy_parser.h"
#include "policy_reloader.h"
#include "service_notify.h"

#ifndef VELK_AGENT_VERSION
#define VELK_AGENT_VERSION "unknown"
#endif

using namespace velk::agent;

namespace {

// How long a stopping agent keeps running the loop so that replies already
// queued reach their clients; bounded so a client that stopped reading
// cannot hold the agent up.
constexpr double flush_seconds_on_stop = 2.0;

// Runs the loop until it has had nothing to do for a moment (the replies
// being written have gone out) or flush_seconds_on_stop have passed.
void flush_until_quiet() {
    using clock = agent_server::clock;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(flush_seconds_on_stop));
    auto quiet_since = clock::now();
    while (clock::now() < deadline) {
        if (lumo_main_queue_drain() > 0) {
            quiet_since = clock::now();
        } else if (clock::now() - quiet_since >= std::chrono::milliseconds(100)) {
            return;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
}

// Without --idle-exit the loop wakes only for its own events and signals;
// with it, often enough to notice the idle time passing.
double tick_seconds(const agent_options& options) {
    if (!options.idle_exit_seconds) return 3600.0;
    const double quarter = *options.idle_exit_seconds / 4;
    return quarter < 0.05 ? 0.05 : (quarter > 1.0 ? 1.0 : quarter);
}

// The policy file to answer from: --policy's, else the default one when it
// exists, else none (the built-in policy). Says in the log which and why.
std::optional<std::string> choose_policy_file(const agent_options& options) {
    if (options.policy_path) return options.policy_path;
    const std::string fallback = default_policy_path();
    struct stat st {};
    if (!fallback.empty() && ::stat(fallback.c_str(), &st) == 0) {
        agent_log("no --policy given; reading the default policy file " + fallback);
        return fallback;
    }
    agent_log("no --policy given and no " + (fallback.empty() ? std::string("default policy file") : fallback) +
              "; using the built-in policy");
    return std::nullopt;
}

// --check-policy FILE: the exit status.
int check_policy(const std::string& path) {
    std::string error;
    if (!load_policy_file(path, error)) {
        std::fprintf(stderr, "%sVelkMessageServicesAgent: bad policy: %s\n", agent_log_prefix(log_priority::error),
                     error.c_str());
        return 1;
    }
    std::printf("%s: a valid policy\n", path.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A log reader that went away (a closed pipe on standard error) must not
    // kill the agent; sockets already write without raising SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);

    agent_options options;
    std::string error;
    const bool parsed = parse_agent_options(argc, argv, options, error);
    // A bad command line gets one line naming the argument and where to read
    // more, not the whole usage, which would bury that line.
    const velk::cli::program program{"VelkMessageServicesAgent", VELK_AGENT_VERSION, agent_usage(),
                                     "Try 'VelkMessageServicesAgent --help'.\n"};
    if (auto status = velk::cli::answer_common(program, parsed, error, options.help, options.version)) return *status;
    if (options.print_default_policy) {
        std::printf("%s\n", built_in_policy_json().dump(2).c_str());
        return velk::cli::standard_output_written(program.name) ? 0 : 1;
    }
    if (options.service_dir) {
        // The platform reads its settings from the environment; the option
        // takes the variable's place for this process.
        ::setenv("LUMO_SERVICE_DIR", options.service_dir->c_str(), 1);
        lumo_settings_reload();
    }
    if (options.check_policy) return check_policy(*options.check_policy);

    const std::optional<std::string> policy_file = choose_policy_file(options);
    std::shared_ptr<const policy> starting =
        policy_file ? load_policy_file(*policy_file, error) : built_in_policy();
    if (!starting) {
        std::fprintf(stderr, "%sVelkMessageServicesAgent: bad policy: %s\n", agent_log_prefix(log_priority::error),
                     error.c_str());
        return 1;
    }

    // Every client holds a descriptor: take as many as the hard limit
    // allows, as system services do.
    const size_t descriptors = lumo_raise_descriptor_limit();
    if (options.verbose) agent_log("open-file limit " + std::to_string(descriptors));

    agent_server server(starting, options.verbose);
    bool stop_requested = false;
    // Taken before the socket exists, so that a client that finds the agent
    // can also signal it. Runs on the main queue, so it may touch the server
    // and the flag freely.
    const int watched[] = {SIGHUP, SIGTERM, SIGINT};
    // A reload parses off the loops (policy_reloader); RELOADING=1 is told
    // from the signal until the new policy is in force or refused.
    std::unique_ptr<reload_notice> reloading;
    const auto on_reloaded = [&](std::shared_ptr<const policy> fresh, const std::string& reload_error) {
        server.set_reload_error(fresh ? std::string() : reload_error);
        if (!fresh) {
            agent_log(log_priority::warning, "SIGHUP: keeping the policy in force; the new one is bad: " + reload_error);
        } else {
            server.set_policy(std::move(fresh));
            agent_log("SIGHUP: policy reloaded from " + *policy_file);
        }
        reloading.reset();  // READY=1
    };
    std::unique_ptr<policy_reloader> reloader;
    if (policy_file) reloader = std::make_unique<policy_reloader>(*policy_file, on_reloaded);
    auto on_signal = [&](int signal_number) {
        if (signal_number == SIGHUP) {
            if (!reloader) {
                const reload_notice at_once;
                agent_log("SIGHUP: no policy file to read again; keeping the built-in policy");
                return;
            }
            if (!reloading) reloading = std::make_unique<reload_notice>();
            reloader->request();
            return;
        }
        agent_log(std::string(signal_number == SIGINT ? "SIGINT" : "SIGTERM") + ": stopping");
        stop_requested = true;
    };
    const std::unique_ptr<lumo_signal_watch, void (*)(lumo_signal_watch_t)> signals(
        lumo_signal_watch_create(lumo_get_main_queue(), watched, std::size(watched), on_signal), lumo_signal_watch_destroy);
    if (!signals) {
        agent_log(log_priority::error, "cannot watch SIGHUP, SIGTERM and SIGINT");
        return 1;
    }
    if (!server.start(error)) {
        agent_log(log_priority::error, error);
        return 1;
    }
    const std::string policy_name = policy_file ? *policy_file : std::string("the built-in policy");
    agent_log("answering from " + policy_name + " (version " VELK_AGENT_VERSION ")");

    notify_ready("answering from " + policy_name);
    const double tick = tick_seconds(options);
    while (!stop_requested) {
        lumo_main_queue_run_until([&] { return stop_requested; }, tick);
        server.note_busy_if_clients();
        if (options.idle_exit_seconds && !stop_requested && server.client_count() == 0) {
            const std::chrono::duration<double> idle = agent_server::clock::now() - server.last_busy();
            if (idle.count() >= *options.idle_exit_seconds) {
                char seconds[32];
                std::snprintf(seconds, sizeof seconds, "%.1f", idle.count());
                agent_log(std::string("no client for ") + seconds + " s; exiting (--idle-exit)");
                break;
            }
        }
    }

    notify_stopping();
    // Stop accepting and close the clients on the loop; the platform writes
    // out the replies already queued while the loop keeps running.
    lumo_queue_async(lumo_get_main_queue(), [&server] { server.stop(); });
    flush_until_quiet();
    agent_log("stopped");
    return 0;
}
