// SPDX-License-Identifier: Apache-2.0
#include "bench_clients.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "VelkMessageServices/VelkMessageServicesKeys.h"
#include "VelkMessageServices/velk_center.h"
#include "bench_messages.h"
#include "lumo/lumo_main_queue.h"
#include "lumo_json/lumo_json.h"
#include "orv/OrvFoundation.h"

namespace velk::bench {

namespace {

// The same constant is passed to the server as its argument, used for the socket path and looked
// up by the connection, so all three must keep agreeing.
constexpr const char* kReplyServerName = "org.velk.bench.ReplyServer";
// A hang guard: a reply takes microseconds.
constexpr double kReplyDeadlineSeconds = 10.0;

// What a caller does with its answer: it reads the service to route by. A
// client that never read the routing would measure a reply nobody uses.
bool routes_as_typical(lumo_object_t routing) {
    // The lookup yields null when the key is missing, and strcmp may not be given null, so the
    // null test has to come first.
    const char* service = lumo_dictionary_get_string(routing, VelkMessageServicesServiceKey);
    return service != nullptr && std::strcmp(service, kTypicalService) == 0;
}

// The type test stands first so that a reply that isn't a dictionary is counted as wrong before
// any key is read. Only the lumo_ runs use this check; the library hands its callbacks the routing
// and the interval separately.
bool is_typical_answer(lumo_object_t reply) {
    return lumo_get_type(reply) == LUMO_TYPE_DICTIONARY &&
           lumo_dictionary_get_int64(reply, VelkMessageServicesCallbackIntervalKey) == kCallbackInterval &&
           routes_as_typical(lumo_dictionary_get_value(reply, VelkMessageServicesRoutingDictionaryKey));
}

// A policy file whose route answer is the typical answer, so that the real
// agent sends the same bytes as velk_bench_server.
std::string write_policy_file(const std::string& directory) {
    lumo_object_t routing = make_routing_dictionary();
    velk::json policy = velk::json::object();
    policy["route"]["default"] = {{"dictionary", velk::lumo_to_json(routing)},
                                  {"callbackInterval", kCallbackInterval}};
    policy["expire"]["default"] = {{"dictionary", velk::json::object()}, {"callbackInterval", 3600}};
    // The policy already holds the JSON form of the routing, so the reference made above can be
    // dropped before the file is written.
    lumo_release(routing);
    const std::string path = directory + "/bench-policy.json";
    // The stream's destructor flushes and closes the file on return. The caller passes the
    // returned path as an argument when it starts the agent, so the file is complete before that
    // process exists.
    std::ofstream out(path);
    out << policy.dump(2) << '\n';
    if (!out) die("writing the policy file");
    return path;
}

// Requests sent, outstanding and answered in one pipelined run. The reply
// handlers run on the main queue and send the next request from there.
struct pipeline {
    // Only the pipelined runs use to_send and in_flight. The sequential runs make a fresh pipeline
    // per request and wait for answered to reach 1. A wrong answer raises both answered and wrong,
    // so it ends the wait like any other and shows up in the result afterwards.
    size_t to_send = 0;
    size_t in_flight = 0;
    size_t answered = 0;
    size_t wrong = 0;
};

// Runs the main queue until `count` answers are in; true when all were the
// typical answer. Handlers still outstanding refer to the caller's frame, so
// a reply that never comes ends the process rather than the benchmark.
bool run_until_answered(const pipeline& run, size_t count) {
    // Sequential callers come here once per request, pipelined ones once for the whole run, so
    // there the one deadline spans all the replies. With 8 expected and 3 in, the message reports
    // 5 of 8 missing.
    if (!lumo_main_queue_run_until([&run, count] { return run.answered == count; }, kReplyDeadlineSeconds)) {
        std::fprintf(stderr, "bench: %zu of %zu replies missing after %.0f s\n", count - run.answered, count,
                     kReplyDeadlineSeconds);
        std::abort();
    }
    return run.wrong == 0;
}

}  // namespace

bench_world& bench_world::get() {
    // Constructed on the first call and destroyed at normal process exit, which is when the
    // destructor below stops the servers.
    static bench_world world;
    return world;
}

// An ignored signal stays ignored across fork and exec, and the servers are started later, by
// members called on the finished object.
bench_world::bench_world() {
    // The servers write replies to clients that may vanish.
    std::signal(SIGPIPE, SIG_IGN);
}

// The client connection goes before the server it talks to. The service directory is the first
// member declared, hence the last destroyed, after both processes are gone.
bench_world::~bench_world() {
    if (reply_connection_ != nullptr) {
        lumo_connection_cancel(reply_connection_);
        reply_connection_ = lumo_release(reply_connection_);
    }
    stop_agent();
    reply_server_.reset();
}

lumo_connection_t bench_world::reply_server_connection() {
    // The connection doubles as the mark that the server is running, so later calls start nothing.
    if (reply_connection_ != nullptr) return reply_connection_;
    reply_server_ = std::make_unique<served_process>(std::vector<std::string>{VELK_BENCH_SERVER_PATH, kReplyServerName},
                                                     directory_.socket_path(kReplyServerName),
                                                     directory_.path() + "/reply-server.log",
                                                     cpu_list(pinning_from_environment().server));
    reply_connection_ = OrvLumoCreateConnectionForServiceWithQueue(0, 0, kReplyServerName, lumo_get_main_queue(), 0, 0);
    if (reply_connection_ == nullptr) die("connecting to velk_bench_server");
    return reply_connection_;
}

void bench_world::stop_agent() {
    // Nothing to stop on the first request for an agent, or when only the message-service
    // benchmarks ran; the shared center is then left alone.
    if (!agent_) return;
    // The center drops its connection first, so that the next request
    // connects to whoever serves the name next.
    VelkMessageServicesCenter::sharedInstance()->_disconnect();
    // Work already on the main queue gets to run while the old agent still exists; only then is
    // its process object destroyed.
    lumo_main_queue_drain();
    agent_.reset();
}

VelkMessageServicesCenter* bench_world::center_served_by(agent_kind kind) {
    // agent_kind_ starts out as real_agent although nothing runs yet, so the kind alone can't
    // tell. Without the test of agent_, a first request for the real agent would return a center
    // with no server started. The old process is stopped first because both kinds use the same
    // socket path.
    if (!agent_ || agent_kind_ != kind) {
        stop_agent();
        const std::string socket = directory_.socket_path(VelkMessageServicesAgentServiceName);
        const std::string log = directory_.path() + "/agent.log";
        if (kind == agent_kind::real_agent) {
            agent_ = std::make_unique<served_process>(
                std::vector<std::string>{VELK_AGENT_PATH, "--policy", write_policy_file(directory_.path())}, socket,
                log, cpu_list(pinning_from_environment().server));
        } else {
            agent_ = std::make_unique<served_process>(
                std::vector<std::string>{VELK_BENCH_SERVER_PATH, VelkMessageServicesAgentServiceName}, socket, log,
                cpu_list(pinning_from_environment().server));
        }
        agent_kind_ = kind;
    }
    return VelkMessageServicesCenter::sharedInstance();
}

bool lumo_sequential(lumo_connection_t connection, lumo_object_t request, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        pipeline run;
        lumo_connection_send_message_with_reply(connection, request, lumo_get_main_queue(),
                                                [&run](lumo_object_t reply) {
                                                    ++run.answered;
                                                    if (!is_typical_answer(reply)) ++run.wrong;
                                                });
        // The handler holds a reference to this iteration's run. That is sound because the wait
        // returns only once the reply has been counted, and otherwise aborts. A wrong reply ends
        // the loop at once.
        if (!run_until_answered(run, 1)) return false;
    }
    return true;
}

// in_flight must be at least 1: with 0 the loop sends nothing and the wait can't succeed. For
// count 5 and in_flight 2, the loop sends two, the first three replies each send one more, and the
// last two only drain. Unlike the sequential form, a wrong reply doesn't stop the run but makes
// the result false at the end.
bool lumo_pipelined(lumo_connection_t connection, lumo_object_t request, size_t count, size_t in_flight) {
    pipeline run;
    run.to_send = count;
    // One handler for all requests: each send copies it (one pointer).
    lumo_handler_t on_reply;
    // send_one and on_reply refer to each other, so on_reply is declared before and filled in
    // after. It must be assigned before the first send, or an empty handler would be passed.
    const auto send_one = [&] {
        --run.to_send;
        ++run.in_flight;
        lumo_connection_send_message_with_reply(connection, request, lumo_get_main_queue(), on_reply);
    };
    on_reply = [&run, &send_one](lumo_object_t reply) {
        --run.in_flight;
        ++run.answered;
        if (!is_typical_answer(reply)) ++run.wrong;
        if (run.to_send > 0) send_one();
    };
    while (run.to_send > 0 && run.in_flight < in_flight) send_one();
    return run_until_answered(run, count);
}

bool library_sequential(VelkMessageServicesCenter* center, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        pipeline run;
        center->requestRoutingForMessageGuid(kMessageGuid, kChatGuid, 0,
                                             [&run](lumo_object_t routing, double interval) {
                                                 ++run.answered;
                                                 // The interval arrives as a double and is compared
                                                 // exactly, with no tolerance.
                                                 if (!routes_as_typical(routing) || interval != kCallbackInterval) ++run.wrong;
                                             });
        if (!run_until_answered(run, 1)) return false;
    }
    return true;
}

bool library_outcome_sequential(VelkMessageServicesCenter* center, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        pipeline run;
        center->requestRoutingForMessageGuidWithOutcome(
            kMessageGuid, kChatGuid, 0, [&run](const VelkMessageServicesResult& result) {
                ++run.answered;
                // The outcome is tested first, so the dictionary and interval are looked at only
                // for an answered result.
                if (result.outcome != VelkMessageServicesOutcome::answered || !routes_as_typical(result.dictionary) ||
                    result.callbackInterval != kCallbackInterval) {
                    ++run.wrong;
                }
            });
        if (!run_until_answered(run, 1)) return false;
    }
    return true;
}

bool library_c_sequential(size_t count) {
    for (size_t i = 0; i < count; ++i) {
        pipeline run;
        // A plain function pointer can't capture, so the address of run travels as the context and
        // is cast back in the callback. No center is passed in, so center_served_by must have put
        // a server in place beforehand.
        velk_request_routing_for_message_guid(kMessageGuid, kChatGuid, 0, &run,
                                              [](void* context, const velk_result* result) {
                                                  pipeline& r = *static_cast<pipeline*>(context);
                                                  ++r.answered;
                                                  if (result->outcome != VELK_OUTCOME_ANSWERED ||
                                                      !routes_as_typical(result->dictionary) ||
                                                      result->callback_interval != kCallbackInterval) {
                                                      ++r.wrong;
                                                  }
                                              });
        if (!run_until_answered(run, 1)) return false;
    }
    return true;
}

bool library_pipelined(VelkMessageServicesCenter* center, size_t count, size_t in_flight) {
    pipeline run;
    run.to_send = count;
    // Declared empty and assigned below for the same mutual reference as in lumo_pipelined. Both
    // lambdas refer to this frame, which stays alive until the last answer is counted.
    VelkMessageServicesCompletion on_answer;
    const auto send_one = [&] {
        --run.to_send;
        ++run.in_flight;
        center->requestRoutingForMessageGuid(kMessageGuid, kChatGuid, 0, on_answer);
    };
    on_answer = [&run, &send_one](lumo_object_t routing, double interval) {
        --run.in_flight;
        ++run.answered;
        if (!routes_as_typical(routing) || interval != kCallbackInterval) ++run.wrong;
        if (run.to_send > 0) send_one();
    };
    while (run.to_send > 0 && run.in_flight < in_flight) send_one();
    return run_until_answered(run, count);
}

}  // namespace velk::bench
