// SPDX-License-Identifier: Apache-2.0
// The installed VelkMessageServices driven from a GLib main loop, as a
// desktop program that already runs one would: the main queue's descriptor
// is one more source of the loop, and each time it is readable the loop
// dispatches what is ready. No thread runs the main queue; the completions
// run in the loop's thread, inside lumo_main_queue_dispatch.
//
// It asks both kinds of question, prints the answers, and exits 0 once both
// came with a dictionary, 1 when one came without (no agent), 2 when the
// time runs out first.
//
//   glib_example [TIMEOUT_SECONDS]      (default 10)
#include <glib-unix.h>
#include <glib.h>

#include <cstdio>
#include <cstdlib>

#include <VelkMessageServices/VelkMessageServicesCenter.h>
#include <lumo/lumo_main_queue.h>

namespace {

struct run_state {
    GMainLoop* loop = nullptr;
    int answers = 0;      // completions that have run
    bool all_had_a_dictionary = true;
    bool timed_out = false;
};

void answered(run_state& state, bool had_dictionary) {
    state.all_had_a_dictionary = state.all_had_a_dictionary && had_dictionary;
    if (++state.answers == 2) g_main_loop_quit(state.loop);
}

// The main queue has work: run what is ready, without blocking. The loop
// calls this again while the descriptor stays readable.
gboolean on_main_queue_ready(gint /*fd*/, GIOCondition /*condition*/, gpointer /*unused*/) {
    lumo_main_queue_dispatch();
    return G_SOURCE_CONTINUE;
}

gboolean on_timeout(gpointer data) {
    auto* state = static_cast<run_state*>(data);
    state->timed_out = true;
    g_main_loop_quit(state->loop);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned timeout_seconds = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 10;
    const int fd = lumo_main_queue_get_fd();
    if (fd < 0) {
        std::fprintf(stderr, "glib_example: the main queue has no descriptor to watch\n");
        return 1;
    }
    run_state state;
    state.loop = g_main_loop_new(nullptr, FALSE);
    g_unix_fd_add(fd, G_IO_IN, on_main_queue_ready, nullptr);
    g_timeout_add_seconds(timeout_seconds, on_timeout, &state);

    // Asked from the loop's thread, which is the main queue's: the center
    // is used only there. A completion runs once, inside a dispatch (or at
    // once, inside the call, when no agent can be reached); what it is given
    // is borrowed for the call.
    VelkMessageServicesCenter* center = VelkMessageServicesCenter::sharedInstance();
    center->requestRoutingWithCompletion([&state](lumo_object_t routing, double interval) {
        const char* service = lumo_dictionary_get_string(routing, VelkMessageServicesServiceKey);
        std::printf("routing: service %s, callback interval %.0f\n", service ? service : "(none)", interval);
        answered(state, routing != nullptr);
    });
    center->requestExpireStateWithCompletion([&state](lumo_object_t expire, double interval) {
        const int64_t value = lumo_dictionary_get_int64(expire, VelkMessageServicesExpireStateKey);
        std::printf("expire state: %lld, callback interval %.0f\n", static_cast<long long>(value), interval);
        answered(state, expire != nullptr);
    });

    if (state.answers < 2) g_main_loop_run(state.loop);
    g_main_loop_unref(state.loop);
    std::fflush(stdout);
    if (state.timed_out) {
        std::fprintf(stderr, "glib_example: no answer within %u s\n", timeout_seconds);
        return 2;
    }
    if (!state.all_had_a_dictionary) {
        std::fprintf(stderr, "glib_example: no answer from the agent\n");
        return 1;
    }
    return 0;
}
