// SPDX-License-Identifier: Apache-2.0
// A small program that uses the installed VelkMessageServices: it asks the
// agent for the routing answer of one message and prints the interval.
//
// Build it with CMake (find_package(VelkMessageServices CONFIG)) or with
//   g++ -std=c++20 main.cpp $(pkg-config --cflags --libs velkmessageservices)
#include <cstdio>

#include <VelkMessageServices/VelkMessageServicesCenter.h>
#include <lumo/lumo_main_queue.h>

int main(int argc, char** argv) {
    const char* guid = argc > 1 ? argv[1] : "6F1C2A9E-0B7D-4E55-9A63-2D8E4C1B7F00";
    bool answered = false;
    bool has_dictionary = false;
    double interval = 0.0;

    // The completion runs once on the main queue (or at once, inside the
    // call, when no agent can be reached). The dictionary is borrowed for
    // the call; read what is needed here.
    VelkMessageServicesCenter::sharedInstance()->requestRoutingForMessageGuid(
        guid, nullptr, 0, [&](lumo_object_t routing, double callbackInterval) {
            answered = true;
            has_dictionary = routing != nullptr;
            if (has_dictionary) {
                const char* service = lumo_dictionary_get_string(routing, VelkMessageServicesServiceKey);
                std::printf("service: %s\n", service ? service : "(none)");
            }
            interval = callbackInterval;
        });
    // The library has no loop of its own: run the main queue until the answer.
    lumo_main_queue_run_until([&] { return answered; }, 30.0);

    if (!has_dictionary) {
        std::fprintf(stderr, "consumer: no answer from the agent\n");
        return 1;
    }
    std::printf("callback interval: %.0f\n", interval);
    return 0;
}
