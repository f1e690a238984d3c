// SPDX-License-Identifier: Apache-2.0
// Serves under the agent's service name and answers every request with one
// routing reply, encoded once before the first request comes
// (lumo/lumo_encoded.h): the way the agent answers from its policy, without
// a reply dictionary per request.
//
//   encoded_answer [ANSWERS]   answers ANSWERS requests (default 1), then exits 0;
//                              exits 1 when it cannot serve, 2 when none came in 30 s
#include <cstdio>
#include <cstdlib>
#include <string>

#include <VelkMessageServices/VelkMessageServicesCenter.h>
#include <VelkMessageServices/VelkMessageServicesKeys.h>
#include <lumo/lumo_encoded.h>
#include <lumo/lumo_listener.h>
#include <lumo/lumo_main_queue.h>

int main(int argc, char** argv) {
    const int wanted = argc > 1 ? std::atoi(argv[1]) : 1;

    // {interval: 42, routing: {service: "encoded"}}, encoded once.
    lumo_object_t routing = lumo_dictionary_create(nullptr, nullptr, 0);
    lumo_dictionary_set_string(routing, VelkMessageServicesServiceKey, "encoded");
    lumo_object_t reply = lumo_dictionary_create(nullptr, nullptr, 0);
    lumo_dictionary_set_int64(reply, VelkMessageServicesCallbackIntervalKey, 42);
    lumo_dictionary_set_value(reply, VelkMessageServicesRoutingDictionaryKey, routing);
    lumo_release(routing);
    std::string why;
    lumo_object_t answer = lumo_encoded_value_create(reply, &why);
    lumo_release(reply);
    if (answer == nullptr) {
        std::fprintf(stderr, "encoded_answer: cannot encode the answer: %s\n", why.c_str());
        return 1;
    }

    // One loop: every handler runs on the main queue, so the count needs no lock.
    int answered = 0;
    lumo_listener_t listener = lumo_listener_create(
        VelkMessageServicesAgentServiceName, lumo_get_main_queue(), [answer, &answered](lumo_connection_t client) {
            lumo_connection_set_message_handler(client, [answer, &answered](lumo_object_t request) {
                if (lumo_message_expects_reply(request) && lumo_connection_send_encoded_reply(request, answer)) {
                    ++answered;
                }
            });
        });
    if (listener == nullptr) {
        std::fprintf(stderr, "encoded_answer: cannot serve\n");
        lumo_release(answer);
        return 1;
    }
    std::printf("serving\n");
    std::fflush(stdout);
    const bool done = lumo_main_queue_run_until([&] { return answered >= wanted; }, 30.0);
    // Destroying the listener flushes the replies it has made; the drain
    // runs what that leaves on the queue.
    lumo_listener_destroy(listener);
    lumo_main_queue_drain();
    lumo_release(answer);
    return done ? 0 : 2;
}
