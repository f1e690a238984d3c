// SPDX-License-Identifier: Apache-2.0
// A small stand-in for the agent, serving the agent's service name over the
// real message service and answering as its arguments say:
//
//   velk_test_agent [--interval=N] [--silent] [--refuse=TEXT]
//
// Each request is reported on standard output as "got <command>" once it has
// arrived, after "ready" once the agent listens. An answer is a dictionary
// reply holding, under the request kind's dictionary key, an echo of every
// entry of the request (so that tests see what travelled), and the callback
// interval N (default 300) under the interval key. --silent never answers:
// requests stay in flight until the test ends the agent. --refuse answers
// every request as the agent answers one it cannot serve: a reply holding
// only "error" with TEXT.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "VelkMessageServices/VelkMessageServicesKeys.h"
#include "lumo/lumo.h"
#include "lumo/lumo_listener.h"
#include "lumo/lumo_main_queue.h"

namespace {

struct options {
    int64_t interval = 300;
    bool silent = false;
    std::string refusal;  // empty: answer
};

bool parse(int argc, char** argv, options& out) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--silent") {
            out.silent = true;
        } else if (arg.rfind("--refuse=", 0) == 0 && arg.size() > 9) {
            out.refusal = arg.substr(9);
        } else if (arg.rfind("--interval=", 0) == 0) {
            char* end = nullptr;
            out.interval = std::strtoll(arg.c_str() + 11, &end, 10);
            if (end == arg.c_str() + 11 || *end != '\0') return false;
        } else {
            return false;
        }
    }
    return true;
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The dictionary key of the answer to `command`, or null for an unknown one.
const char* answer_key(const char* command) {
    if (command == nullptr) return nullptr;
    if (std::strcmp(command, "route") == 0) return VelkMessageServicesRoutingDictionaryKey;
    if (std::strcmp(command, "expire") == 0) return VelkMessageServicesExpireStateDictionaryKey;
    return nullptr;
}

void answer(lumo_object_t request, const options& opts) {
    lumo_connection_t client = lumo_dictionary_get_remote_connection(request);
    const char* command = lumo_dictionary_get_string(request, "command");
    say(std::string("got ") + (command != nullptr ? command : "(none)"));
    if (opts.silent) return;
    if (!opts.refusal.empty()) {
        lumo_object_t refusal = lumo_dictionary_create_reply(request);
        if (refusal == nullptr) return;
        lumo_dictionary_set_string(refusal, "error", opts.refusal.c_str());
        lumo_connection_send_message(client, refusal);
        lumo_release(refusal);
        return;
    }

    lumo_object_t echo = lumo_dictionary_create(nullptr, nullptr, 0);
    lumo_dictionary_apply(request, [echo](const char* key, lumo_object_t value) {
        lumo_dictionary_set_value(echo, key, value);
        return true;
    });
    lumo_object_t reply = lumo_dictionary_create_reply(request);
    if (reply == nullptr) {
        lumo_release(echo);
        return;
    }
    if (const char* key = answer_key(command)) lumo_dictionary_set_value(reply, key, echo);
    lumo_dictionary_set_int64(reply, VelkMessageServicesCallbackIntervalKey, opts.interval);
    lumo_connection_send_message(client, reply);
    lumo_release(reply);
    lumo_release(echo);
}

}  // namespace

// The tests start it as a velk::test::child_process, which has it killed
// when the test ends, a crash included, so it needs no such care itself.
int main(int argc, char** argv) {
    options opts;
    if (!parse(argc, argv, opts)) {
        std::fprintf(stderr, "usage: %s [--interval=N] [--silent] [--refuse=TEXT]\n", argv[0]);
        return 2;
    }
    // Runs on the main queue for each client; messages arrive there too.
    lumo_listener_t listener =
        lumo_listener_create(VelkMessageServicesAgentServiceName, lumo_get_main_queue(), [opts](lumo_connection_t client) {
            lumo_connection_set_message_handler(client, [opts](lumo_object_t request) { answer(request, opts); });
        });
    if (listener == nullptr) {
        std::fprintf(stderr, "velk_test_agent: cannot listen\n");
        return 1;
    }
    say("ready");
    lumo_main_queue_run();
    lumo_listener_destroy(listener);
    return 0;
}
