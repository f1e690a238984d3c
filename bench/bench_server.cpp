// SPDX-License-Identifier: Apache-2.0
// The serving process of the round-trip benchmarks:
//
//   velk_bench_server SERVICE_NAME
//
// listens under SERVICE_NAME in the service directory (LUMO_SERVICE_DIR) and
// answers every request, whatever it holds, with the typical route answer
// (bench_messages.h), so that the client side of a round trip is measured
// against a server that does no more than the message service needs. Runs
// until killed.
#include <csignal>
#include <cstdio>

#include "bench_messages.h"
#include "lumo/lumo.h"
#include "lumo/lumo_listener.h"
#include "lumo/lumo_main_queue.h"

namespace {

// Made once: each reply refers to it rather than copying it.
lumo_object_t routing_dictionary = nullptr;

// Runs on the main queue for each request, with the request borrowed.
void answer(lumo_object_t request) {
    lumo_object_t reply = lumo_dictionary_create_reply(request);
    if (reply == nullptr) return;
    velk::bench::fill_route_reply(reply, routing_dictionary);
    lumo_connection_send_message(lumo_dictionary_get_remote_connection(request), reply);
    lumo_release(reply);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: velk_bench_server SERVICE_NAME\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    routing_dictionary = velk::bench::make_routing_dictionary();
    // Clients are served until they go; the listener keeps them alive, so
    // the handler keeps no reference.
    lumo_listener_t listener = lumo_listener_create(argv[1], lumo_get_main_queue(), [](lumo_connection_t client) {
        lumo_connection_set_message_handler(client, answer);
    });
    if (listener == nullptr) return 1;
    lumo_main_queue_run();
    lumo_listener_destroy(listener);
    return 0;
}
