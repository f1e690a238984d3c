// SPDX-License-Identifier: Apache-2.0
// A C program that asks the agent through the library's C entry points
// (velk_center.h) and runs the main queue from a poll() loop of its own,
// as a program with an event loop already does: the main queue's descriptor
// is one more descriptor of the loop, and each time it is readable the loop
// dispatches what is ready. The results come in the loop's thread, inside
// lumo_main_queue_dispatch (or inside the request itself, when there is no
// agent to ask).
//
//   c_example [COUNT [TIMEOUT_SECONDS]]     (default 4 requests, 10 s)
//
// It makes COUNT requests, routing and expire state in turn, prints "sent
// COUNT" once they are made, then one line per result:
//   "request 2: expire state: answered, callback interval 3600"
//   "request 0: routing: agent went away (Connection interrupted: ...)"
// It keeps its loop a little after the last result, so that a second call
// for any request would show. Exit status: 0 when every request was
// answered, 1 when each had its one result but not every one an answer, 2
// when the time ran out first, 3 when a request heard more than once.
//
// Build it with CMake (find_package(VelkMessageServices CONFIG)) or with
//   cc -std=c11 main.c $(pkg-config --cflags --libs velkmessageservices)
#define _POSIX_C_SOURCE 200809L

#include <poll.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <VelkMessageServices/velk_center.h>
#include <lumo/lumo_main_queue.h>

// The most requests one run makes: each has its record below.
#define MAX_REQUESTS 256

// One request's record: the context its result comes back with.
struct request {
    int index;
    const char* kind;
    int results;  // how many times its result came: exactly once, or the library is wrong
    bool answered;
};

static struct request requests[MAX_REQUESTS];

static void on_result(void* context, const velk_result* result) {
    struct request* r = context;
    ++r->results;
    r->answered = result->outcome == VELK_OUTCOME_ANSWERED;
    // Everything in `result` is borrowed: read it here.
    if (r->answered) {
        printf("request %d: %s: answered, callback interval %.0f\n", r->index, r->kind, result->callback_interval);
    } else {
        printf("request %d: %s: %s (%s)\n", r->index, r->kind, velk_outcome_name(result->outcome),
               result->error_description != NULL ? result->error_description : "no description");
    }
    fflush(stdout);
}

static double now_seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int results_heard(int count) {
    int heard = 0;
    for (int i = 0; i < count; ++i) heard += requests[i].results > 0 ? 1 : 0;
    return heard;
}

// The program's own loop: poll() on the main queue's descriptor (and, in a
// real program, its other descriptors), dispatching when it is readable,
// until `until` seconds on the monotonic clock.
static void run_loop(double until, int count, bool stop_when_all_heard) {
    struct pollfd watched = {.fd = lumo_main_queue_get_fd(), .events = POLLIN};
    for (;;) {
        if (stop_when_all_heard && results_heard(count) == count) return;
        const double left = until - now_seconds();
        if (left <= 0) return;
        const int ready = poll(&watched, 1, (int)(left * 1000.0) + 1);
        if (ready > 0 && (watched.revents & POLLIN) != 0) lumo_main_queue_dispatch();
    }
}

int main(int argc, char** argv) {
    const int count = argc > 1 ? atoi(argv[1]) : 4;
    const double timeout = argc > 2 ? atof(argv[2]) : 10.0;
    if (count < 1 || count > MAX_REQUESTS || timeout <= 0) {
        fprintf(stderr, "usage: c_example [COUNT (1-%d) [TIMEOUT_SECONDS]]\n", MAX_REQUESTS);
        return 64;
    }
    for (int i = 0; i < count; ++i) {
        struct request* r = &requests[i];
        r->index = i;
        if (i % 2 == 0) {
            r->kind = "routing";
            velk_request_routing_for_message_guid("6F1C2A9E-0B7D-4E55-9A63-2D8E4C1B7F00", "chat-0F3B7C2E", 0, r,
                                                  on_result);
        } else {
            r->kind = "expire state";
            velk_request_expire_state(r, on_result);
        }
    }
    printf("sent %d\n", count);
    fflush(stdout);

    run_loop(now_seconds() + timeout, count, true);
    // A little longer: a second result for any request would come now.
    run_loop(now_seconds() + 0.2, count, false);

    int answered = 0;
    for (int i = 0; i < count; ++i) {
        if (requests[i].results > 1) {
            fprintf(stderr, "c_example: request %d heard %d times\n", i, requests[i].results);
            return 3;
        }
        answered += requests[i].answered ? 1 : 0;
    }
    if (results_heard(count) < count) {
        fprintf(stderr, "c_example: %d of %d requests unheard after %.0f s\n", count - results_heard(count), count,
                timeout);
        return 2;
    }
    return answered == count ? 0 : 1;
}
