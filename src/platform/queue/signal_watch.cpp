// SPDX-License-Identifier: Apache-2.0
// Signal watches: an Asio signal_set on the queue's io_context. Asio's own
// signal handler only writes to a pipe that the loop reads, so the work runs
// as ordinary code on the queue.
#include <asio/signal_set.hpp>

#include <memory>
#include <system_error>

#include "log/platform_log.h"
#include "lumo/lumo_signal_watch.h"
#include "queue/on_queue_thread.h"
#include "queue/queue_internal.h"

namespace {

// Shared with the pending wait, which may complete (cancelled) after the
// watch itself is gone.
struct watch_state : std::enable_shared_from_this<watch_state> {
    watch_state(lumo_queue_t queue, const lumo_signal_handler_t& handler)
        : set(lumo::queue::context_of(queue)), handler(handler) {}

    void wait() {
        set.async_wait([self = shared_from_this()](const std::error_code& error, int signal_number) {
            // A wait that completed before the watch was destroyed is
            // dropped too: "never after destroy" holds for both.
            if (error || self->stopped) return;
            self->wait();
            if (self->handler) self->handler(signal_number);
        });
    }

    asio::signal_set set;
    lumo_signal_handler_t handler;
    // Loop-owned: written by destroy, which runs on the queue's thread (or
    // while no thread runs it), read by the wait's completion there.
    bool stopped = false;
};

}  // namespace

struct lumo_signal_watch {
    // The queue whose loop owns `state`.
    lumo_queue_t queue;
    std::shared_ptr<watch_state> state;
};

lumo_signal_watch_t lumo_signal_watch_create(lumo_queue_t queue, const int* signals, size_t count,
                                             const lumo_signal_handler_t& handler) {
    if (queue == nullptr || (signals == nullptr && count > 0)) return nullptr;
    try {
        auto watch = std::make_unique<lumo_signal_watch>();
        watch->queue = queue;
        watch->state = std::make_shared<watch_state>(queue, handler);
        for (size_t i = 0; i < count; ++i) {
            std::error_code error;
            watch->state->set.add(signals[i], error);
            if (error) {
                lumo_log_warning("lumo: cannot watch signal %d: %s", signals[i], error.message());
                std::error_code ignored;
                watch->state->set.clear(ignored);
                return nullptr;
            }
        }
        watch->state->wait();
        return watch.release();
    } catch (const std::exception& e) {
        lumo_log_warning("lumo: cannot watch signals: %s", e.what());
        return nullptr;
    }
}

void lumo_signal_watch_destroy(lumo_signal_watch_t watch) {
    std::unique_ptr<lumo_signal_watch> owned(watch);
    if (!owned) return;
    LUMO_ASSERT_ON_QUEUE_THREAD(owned->queue);
    owned->state->stopped = true;
    std::error_code ignored;
    // Gives the signals back and ends the pending wait (its completion,
    // cancelled, drops the last reference to the state).
    owned->state->set.clear(ignored);
    owned->state->set.cancel(ignored);
}
