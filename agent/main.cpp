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
        std::fprintf(stderr, "%sbad policy: %s\n", agent_error_prefix(), error.c_str());
        return 1;
    }
    std::printf("%s: a valid policy\n", path.c_str());
    return 0;
}

// The command line, and the options that are answered without serving:
// --help, --version, --print-default-policy and --check-policy. An exit
// status when the run ends here; none to go on and serve. --service-dir
// takes effect here, before anything reads the platform's settings.
std::optional<int> answer_command_line(int argc, char** argv, agent_options& options) {
    std::string error;
    const bool parsed = parse_agent_options(argc, argv, options, error);
    // A bad command line gets one line naming the argument and where to read
    // more, not the whole usage, which would bury that line.
    const velk::cli::program program{"VelkMessageServicesAgent", VELK_AGENT_VERSION, agent_usage(),
                                     "Try 'VelkMessageServicesAgent --help'.\n"};
    if (auto status = velk::cli::answer_common(program, parsed, error, options.help, options.version)) return status;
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
    return std::nullopt;
}

// The policy the agent starts with: the chosen file's, or the built-in one;
// null (with the reason written) when the file is bad.
std::shared_ptr<const policy> load_starting_policy(const std::optional<std::string>& policy_file) {
    std::string error;
    std::shared_ptr<const policy> starting = policy_file ? load_policy_file(*policy_file, error) : built_in_policy();
    if (!starting) {
        std::fprintf(stderr, "%sbad policy: %s\n", agent_error_prefix(), error.c_str());
    }
    return starting;
}

using signal_watch = std::unique_ptr<lumo_signal_watch, void (*)(lumo_signal_watch_t)>;

// What a reload ends with, on the main queue: the new policy in force, or
// the old one kept and the reason logged and reported by status requests.
// Null without a policy file.
std::unique_ptr<policy_reloader> make_reloader(agent_server& server, const std::optional<std::string>& policy_file) {
    if (!policy_file) return nullptr;
    return std::make_unique<policy_reloader>(
        *policy_file, [&server, path = *policy_file](std::shared_ptr<const policy> fresh, const std::string& error) {
            server.set_reload_error(fresh ? std::string() : error);
            if (!fresh) {
                agent_log(log_priority::warning, "SIGHUP: keeping the policy in force; the new one is bad: " + error);
                return;
            }
            server.set_policy(std::move(fresh));
            agent_log("SIGHUP: policy reloaded from " + path);
        });
}

// SIGHUP reloads the policy file through `reloader` (null: there is none);
// SIGTERM and SIGINT set `stop_requested`. Taken before the socket exists,
// so that a client that finds the agent can also signal it. The handler
// runs on the main queue, so it may touch the flag freely.
signal_watch watch_signals(policy_reloader* reloader, bool& stop_requested) {
    const int watched[] = {SIGHUP, SIGTERM, SIGINT};
    auto on_signal = [reloader, &stop_requested](int signal_number) {
        if (signal_number == SIGHUP) {
            if (reloader == nullptr) {
                const reload_notice reloading;  // RELOADING=1 now, READY=1 at once
                agent_log("SIGHUP: no policy file to read again; keeping the built-in policy");
                return;
            }
            reloader->request();
            return;
        }
        agent_log(std::string(signal_number == SIGINT ? "SIGINT" : "SIGTERM") + ": stopping");
        stop_requested = true;
    };
    signal_watch signals(lumo_signal_watch_create(lumo_get_main_queue(), watched, std::size(watched), on_signal),
                         lumo_signal_watch_destroy);
    if (!signals) agent_log(log_priority::error, "cannot watch SIGHUP, SIGTERM and SIGINT");
    return signals;
}

// Runs the main queue until a stop signal, or until --idle-exit's time has
// passed with no client.
void serve_until_stopped(agent_server& server, const agent_options& options, const bool& stop_requested) {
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
                return;
            }
        }
    }
}

// Stops accepting and closes the clients on the loop; the platform writes
// out the replies already queued while the loop keeps running.
void stop_serving(agent_server& server) {
    notify_stopping();
    lumo_queue_async(lumo_get_main_queue(), [&server] { server.stop(); });
    flush_until_quiet();
    agent_log("stopped");
}

}  // namespace

int main(int argc, char** argv) {
    // A log reader that went away (a closed pipe on standard error) must not
    // kill the agent; sockets already write without raising SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);

    agent_options options;
    if (const std::optional<int> status = answer_command_line(argc, argv, options)) return *status;

    const std::optional<std::string> policy_file = choose_policy_file(options);
    std::shared_ptr<const policy> starting = load_starting_policy(policy_file);
    if (!starting) return 1;

    // Every client holds a descriptor: take as many as the hard limit
    // allows, as system services do.
    const size_t descriptors = lumo_raise_descriptor_limit();
    if (options.verbose) agent_log("open-file limit " + std::to_string(descriptors));

    agent_server server(std::move(starting), options.verbose);
    bool stop_requested = false;
    const std::unique_ptr<policy_reloader> reloader = make_reloader(server, policy_file);
    const signal_watch signals = watch_signals(reloader.get(), stop_requested);
    if (!signals) return 1;
    std::string error;
    if (!server.start(error)) {
        agent_log(log_priority::error, error);
        return 1;
    }
    const std::string policy_name = policy_file ? *policy_file : std::string("the built-in policy");
    agent_log("answering from " + policy_name + " (version " VELK_AGENT_VERSION ")");
    notify_ready("answering from " + policy_name);

    serve_until_stopped(server, options, stop_requested);
    stop_serving(server);
    return 0;
}
