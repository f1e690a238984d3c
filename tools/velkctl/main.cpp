// SPDX-License-Identifier: Apache-2.0
// velkctl: asks VelkMessageServicesAgent a routing or expire-state question
// through the VelkMessageServices library and prints the answer.
#include <cstdio>
#include <string>

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "command_line/command_line.h"
#include "lumo/lumo_main_queue.h"
#include "lumo/lumo_ref.h"
#include "platform/log_control.h"
#include "protocol/agent_vocabulary.h"
#include "velkctl_options.h"
#include "velkctl_output.h"

#ifndef VELKCTL_VERSION
#define VELKCTL_VERSION "unknown"
#endif

using namespace velk::ctl;

namespace {

struct outcome {
    bool called = false;
    lumo_ref dictionary;
    double interval = 0.0;
};

// Sends the request the options describe; the no-argument forms when no
// GUID, chat or error is given. `done` runs once: on the main queue, or on
// this thread before the call returns when no agent can be reached.
void send_request(const ctl_options& options, const VelkMessageServicesCompletion& done) {
    VelkMessageServicesCenter* center = VelkMessageServicesCenter::sharedInstance();
    const char* guid = options.guid ? options.guid->c_str() : nullptr;
    if (options.command == ctl_command::route) {
        const char* chat = options.chat_guid ? options.chat_guid->c_str() : nullptr;
        if (!guid && !chat && !options.error) {
            center->requestRoutingWithCompletion(done);
        } else {
            center->requestRoutingForMessageGuid(guid, chat, options.error.value_or(0), done);
        }
    } else if (!guid) {
        center->requestExpireStateWithCompletion(done);
    } else {
        center->requestExpireStateForMessageGuid(guid, done);
    }
}

// The library reports a failure only as (null, 0.0) next to a warning on its
// log sinks; the warning it wrote tells the failure from an answer that
// merely lacks its dictionary.
std::string first_warning(const std::vector<lumo_log_record>& records) {
    for (const lumo_log_record& record : records) {
        if (record.warning && record.sink != lumo_log_sink::lumo) return record.message;
    }
    for (const lumo_log_record& record : records) {
        if (record.warning) return record.message;
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    ctl_options options;
    std::string error;
    const bool parsed = parse_ctl_options(argc, argv, options, error);
    const velk::cli::program program{"velkctl", VELKCTL_VERSION, ctl_usage(), "Try 'velkctl --help'.\n"};
    if (auto status = velk::cli::answer_common(program, parsed, error, options.help, options.version)) return *status;
    if (options.verbose) {
        pello_set_log_threshold(1);
        orv_set_log_categories("all");
    }
    const char* command =
        options.command == ctl_command::route ? velk::protocol::kRouteCommand : velk::protocol::kExpireCommand;

    // Lines are still written as usual; the copy only lets velkctl say why.
    lumo_log_capture_begin(false);
    outcome result;
    // Runs once, on the main queue (or before send_request returns when no
    // agent listens); the dictionary is borrowed, so it is retained here.
    send_request(options, [&result](lumo_object_t dictionary, double interval) {
        result.called = true;
        result.dictionary = lumo_ref::retain(dictionary);
        result.interval = interval;
    });
    const bool answered = lumo_main_queue_run_until([&result] { return result.called; }, options.timeout_seconds);
    const std::vector<lumo_log_record> records = lumo_log_capture_end();

    if (!answered) {
        std::fprintf(stderr, "velkctl: no answer from VelkMessageServicesAgent within %g s\n",
                     options.timeout_seconds);
        return 1;
    }
    if (!result.dictionary) {
        const std::string warning = first_warning(records);
        if (!warning.empty()) {
            std::fprintf(stderr, "velkctl: no answer from VelkMessageServicesAgent: %s\n", warning.c_str());
        } else {
            std::fprintf(stderr,
                         "velkctl: VelkMessageServicesAgent answered without a%s dictionary "
                         "(callback interval %s); it may have refused the request (see its log)\n",
                         options.command == ctl_command::route ? " routing" : "n expire-state",
                         interval_json(result.interval).dump().c_str());
        }
        return 1;
    }
    const std::string printed = options.json ? json_answer(command, result.dictionary.get(), result.interval)
                                             : text_answer(command, result.dictionary.get(), result.interval);
    std::fputs(printed.c_str(), stdout);
    return 0;
}
