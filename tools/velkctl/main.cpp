// SPDX-License-Identifier: Apache-2.0
// velkctl: asks VelkMessageServicesAgent a routing or expire-state question
// through the VelkMessageServices library, or its status over the message
// service, and prints the answer, or one line saying how the request ended.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "command_line/command_line.h"
#include "lumo/lumo_main_queue.h"
#include "lumo/lumo_ref.h"
#include "lumo/lumo_settings.h"
#include "platform/log_control.h"
#include "protocol/agent_commands.h"
#include "protocol/agent_reach.h"
#include "protocol/agent_reply.h"
#include "protocol/agent_request.h"
#include "velkctl_monitor.h"
#include "velkctl_options.h"
#include "velkctl_output.h"
#include "velkctl_reach.h"
#include "velkctl_report.h"
#include "velkctl_status_summary.h"

#ifndef VELKCTL_VERSION
#define VELKCTL_VERSION "unknown"
#endif

using namespace velk::ctl;

namespace {

// How the request ended, copied out of the completion: the objects are
// borrowed there, so they are retained here.
struct ending {
    bool came = false;
    VelkMessageServicesResult result{};
    lumo_ref dictionary;
    lumo_ref reply;
    std::string description;

    void take(const VelkMessageServicesResult& r) {
        came = true;
        result = r;
        dictionary = lumo_ref::retain(r.dictionary);
        reply = lumo_ref::retain(r.reply);
        if (r.errorDescription != nullptr) description = r.errorDescription;
        result.dictionary = dictionary.get();
        result.reply = reply.get();
        result.errorDescription = r.errorDescription != nullptr ? description.c_str() : nullptr;
    }
};

// The longest reply timeout the message service takes (about 24 days).
constexpr double kLongestTimeoutMs = 2147483648.0;

// The settings of this run, made before anything connects or logs: where
// the agent is looked for, how long a reply may take, and where the
// library's lines go. Environment variables are the platform's interface
// for all three.
void settle_environment(const ctl_options& options) {
    if (options.verbose) {
        pello_set_log_threshold(1);
        orv_set_log_categories("all");
    } else {
        // The library's events and warnings go nowhere unless asked for (or
        // sent to a file of the user's own choosing); velkctl's line says
        // what happened.
        ::setenv("PELLO_LOG_FILE", "/dev/null", 0);
        ::setenv("ORV_LOG_FILE", "/dev/null", 0);
        // So do the message service's own diagnostics for a request: its
        // line names what went wrong (an unsafe directory, a service of
        // another user, a refusal) from the outcome and the connect's cause.
        if (options.command != velk::protocol::command::monitor) ::setenv("LUMO_LOG_FILE", "/dev/null", 0);
    }
    // A monitor's request is answered only when there is traffic: no reply
    // timeout for it.
    const double ms = options.command == velk::protocol::command::monitor
                          ? 0.0
                          : std::min(std::ceil(options.timeout_seconds * 1000.0), kLongestTimeoutMs);
    ::setenv("LUMO_REPLY_TIMEOUT_MS", std::to_string(static_cast<unsigned long long>(ms)).c_str(), 1);
    if (options.socket) {
        const std::filesystem::path socket = std::filesystem::absolute(*options.socket);
        ::setenv("LUMO_SERVICE_DIR", socket.parent_path().c_str(), 1);
    }
    lumo_settings_reload();
}


// Sends the request the options describe through the library; the
// no-argument forms when no GUID, chat or error is given.
void ask_library(const ctl_options& options, const VelkMessageServicesOutcomeCompletion& done) {
    VelkMessageServicesCenter* center = VelkMessageServicesCenter::sharedInstance();
    const char* guid = options.guid ? options.guid->c_str() : nullptr;
    if (options.command == velk::protocol::command::route) {
        const char* chat = options.chat_guid ? options.chat_guid->c_str() : nullptr;
        if (!guid && !chat && !options.error) {
            center->requestRoutingWithOutcome(done);
        } else {
            center->requestRoutingForMessageGuidWithOutcome(guid, chat, options.error.value_or(0), done);
        }
    } else if (!guid) {
        center->requestExpireStateWithOutcome(done);
    } else {
        center->requestExpireStateForMessageGuidWithOutcome(guid, done);
    }
}

// The status request, sent over a connection of its own: the library's
// center asks only routing and expire-state questions. `done` runs once,
// on this thread before the call returns when no agent can be reached, else
// on the main queue with the reply. The returned connection is to be kept
// until then.
lumo_ref ask_status(const VelkMessageServicesOutcomeCompletion& done) {
    lumo_ref connection = reach_agent([&done](const velk::protocol::agent_unreached& why) { done(why.result()); });
    if (!connection) return connection;
    const lumo_ref request = lumo_ref::adopt(velk::protocol::make_activity_status_request());
    // A status reply is read as the library reads its replies, the status
    // dictionary being the answer itself.
    lumo_connection_send_message_with_reply(
        connection.get(), request.get(), lumo_get_main_queue(), [done](lumo_object_t reply) {
            done(velk::protocol::read_reply(reply, velk::protocol::reply_reading{nullptr, true}));
        });
    return connection;
}

}  // namespace

int main(int argc, char** argv) {
    ctl_options options;
    std::string error;
    const bool parsed = parse_ctl_options(argc, argv, options, error);
    const velk::cli::program program{"velkctl", VELKCTL_VERSION, ctl_usage(), "Try 'velkctl --help'.\n",
                                     exit_output_failed};
    if (auto status = velk::cli::answer_common(program, parsed, error, options.help, options.version)) return *status;
    settle_environment(options);
    if (options.command == velk::protocol::command::monitor) return run_monitor(options);
    const char* command = velk::protocol::command_word(*options.command);

    ending end;
    const VelkMessageServicesOutcomeCompletion done = [&end](const VelkMessageServicesResult& r) { end.take(r); };
    lumo_ref status_connection;
    if (options.command == velk::protocol::command::status) {
        status_connection = ask_status(done);
    } else {
        ask_library(options, done);
    }
    // The reply timeout ends the wait; this bound only guards against a
    // message service that never delivers.
    const double guard = options.timeout_seconds + 5.0;
    if (!lumo_main_queue_run_until([&end] { return end.came; }, guard)) {
        end.result = VelkMessageServicesResult{.outcome = VelkMessageServicesOutcome::timedOut,
                                               .dictionary = nullptr,
                                               .callbackInterval = 0.0,
                                               .errorDescription = nullptr,
                                               .reply = nullptr};
    }
    if (status_connection) lumo_connection_cancel(status_connection.get());

    request_context context;
    context.status_request = options.command == velk::protocol::command::status;
    context.missing_dictionary =
        options.command == velk::protocol::command::route ? "a routing dictionary" : "an expire-state dictionary";
    context.socket_path = agent_socket_path();
    context.timeout_seconds = options.timeout_seconds;
    // The failed connect, the library's or velkctl's own, was this thread's
    // last.
    if (end.result.outcome == VelkMessageServicesOutcome::noAgent) {
        context.unreached = velk::protocol::why_agent_unreached();
    }
    const report said = report_for(end.result, context);
    // -q: the exit status alone.
    if (options.quiet) return said.status;
    if (said.status != exit_answered) {
        std::fprintf(stderr, "velkctl: %s\n", said.message.c_str());
        if (options.json) {
            std::fputs(json_failure(command, said.outcome, said.message, said.status, json_indent(options)).c_str(),
                       stdout);
        }
        // The request's own failure is the status to give, written or not.
        (void)velk::cli::standard_output_written(program.name);
        return said.status;
    }
    std::string printed;
    if (options.command == velk::protocol::command::status) {
        printed = options.json ? json_status(end.result.dictionary, json_indent(options))
                               : status_summary(end.result.dictionary);
    } else {
        printed = options.json
                      ? json_answer(command, end.result.dictionary, end.result.callbackInterval, json_indent(options))
                      : text_answer(command, end.result.dictionary, end.result.callbackInterval);
    }
    return velk::cli::write_standard_output(program.name, printed) ? exit_answered : exit_output_failed;
}
