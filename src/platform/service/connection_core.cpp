// SPDX-License-Identifier: Apache-2.0
// A connection's life: made, started, and ended by a loss or a cancel, with
// the handlers that hear of it. The rest of the core: connection_send.cpp
// (sending, the reply timeout), connection_socket.cpp (the socket's reads
// and writes), connection_frames.cpp (the frames read), and
// connection_error_frames.cpp (bodies refused, the peer's error frames).
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "log/platform_log.h"
#include "lumo/lumo_ref.h"
#include "queue/on_queue_thread.h"
#include "queue/queue_internal.h"
#include "service/connection_core.h"
#include "service/deliver.h"

namespace lumo::service {

namespace {
// Connections this process ended because their peer did not read.
std::atomic<uint64_t> lost_for_not_reading{0};
}  // namespace

void count_loss_for_not_reading() { lost_for_not_reading.fetch_add(1, std::memory_order_relaxed); }

uint64_t connections_lost_for_not_reading() { return lost_for_not_reading.load(std::memory_order_relaxed); }

connection_core::connection_core(lumo_queue_t queue, owned_fd socket, const peer_credentials& peer,
                                 std::string label, const connection_limits& limits)
    : queue_(queue),
      socket_(std::move(socket)),
      peer_(peer),
      label_(std::move(label)),
      limits_(limits),
      replies_(limits.reply_timeout_ms),
      completeness_(limits.partial_frame_timeout_ms) {
    // The hello goes first, before anything a sender may queue.
    append_hello_frame(out_);
}

connection_core::~connection_core() = default;

void connection_core::attach_handle(lumo_object* handle) { slots_.attach_handle(handle); }

void connection_core::detach_handle() { slots_.detach_handle(); }

void connection_core::start() {
    if (!lumo::queue::on_loop_thread(queue_)) {
        lumo::queue::post(queue_, [self = shared_from_this()] { self->start(); });
        return;
    }
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (state_ != link_state::made) return;
    state_ = link_state::open;
    // Once, for the life of the socket: the watch reports what is already
    // there, and every new arrival after.
    watch_id_ = lumo::queue::loop_of(queue_).watch(
        socket_.get(), [self = shared_from_this()](uint32_t events) { self->on_socket_events(events); });
    if (watch_id_ == 0) {
        lose(std::string("cannot watch the socket: ") + std::strerror(errno), true);
        return;
    }
    schedule_flush();
}


void connection_core::set_disconnect_handler(lumo_event_handler_t handler) {
    // Lost before anyone asked to hear of it: the notice is still owed.
    if (slots_.set_disconnect_handler(handler, cancel_requested_)) {
        lumo::queue::post(queue_, [self = shared_from_this(), handler = std::move(handler)]() {
            if (!self->cancelled()) handler();
        });
    }
}

void connection_core::set_message_handler(lumo_handler_t handler) {
    slots_.set_message_handler(std::move(handler), cancel_requested_);
}

void connection_core::set_closed_hook(std::function<void()> hook) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    closed_hook_ = std::move(hook);
}

void connection_core::set_socket_closed_hook(std::function<void()> hook) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (!socket_) {
        if (hook) hook();
        return;
    }
    socket_closed_hook_ = std::move(hook);
}

void connection_core::lose(const std::string& why, bool warn, lumo_object_t peer_error) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (!live()) return;
    state_ = link_state::lost;
    if (warn) {
        lumo_log_warning("closing connection %s (peer pid %d, uid %d): %s", label_, peer_.pid,
                         static_cast<int32_t>(peer_.uid), why);
    }
    close_socket();
    // A cancel from another thread may have returned before the loop saw the
    // loss; its callers were promised the cancel's error.
    lumo_object_t error = cancelled()             ? lumo_error_connection_invalid()
                          : peer_error != nullptr ? peer_error
                                                  : lumo_error_connection_interrupted();
    // Before anyone hears of the loss: a send made once they have hears it.
    if (!cancelled()) loss_.keep(error);
    fail_all_pending(error);
    // Requests staged by other threads were sent before the loss was seen:
    // they are pending too, and hear of it before the disconnect notice.
    fail_staged(error);
    lumo_event_handler_t notice = slots_.take_loss_notice(cancel_requested_);
    // Posted after the pending errors, so that every reply handler has had
    // its error when the disconnect handler runs. A cancel that comes in
    // between still keeps it from being called.
    if (notice) {
        lumo::queue::post(queue_, [self = shared_from_this(), notice = std::move(notice)]() {
            if (!self->cancelled()) notice();
        });
    }
    run_closed_hook();
}

void connection_core::cancel() {
    if (cancel_requested_.exchange(true, std::memory_order_acq_rel)) return;
    // The handlers go now, whatever thread this is: what they captured is
    // freed without waiting for the loop.
    slots_.drop_handlers();
    if (lumo::queue::on_loop_thread(queue_)) {
        cancel_on_loop();
    } else {
        lumo::queue::post(queue_, [self = shared_from_this()] { self->cancel_on_loop(); });
    }
}

void connection_core::close_after_flush() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    flush_before_close_ = true;
    cancel();
}

void connection_core::cancel_on_loop() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (state_ == link_state::lost) state_ = link_state::cancelled;
    // Lost first, pending handlers already had their error; or cancelled.
    if (!live()) return;
    const bool writing = write_ == write_state::waiting_for_room;
    if (flush_before_close_ && (writing || !out_.empty())) {
        // Stop reading now; the socket closes when the last write is done.
        state_ = link_state::closing;
        (void)::shutdown(socket_.get(), SHUT_RD);
        if (!writing) flush();
    } else {
        state_ = link_state::cancelled;
        close_socket();
    }
    fail_all_pending(lumo_error_connection_invalid());
    run_closed_hook();
}

void connection_core::fail_all_pending(lumo_object_t error) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    // Oldest first, so that handlers see their errors in the order sent.
    std::vector<std::pair<uint64_t, pending_reply>> failed = replies_.take_all(lumo::queue::loop_of(queue_));
    // Each handler gets its own reference (the well-known errors ignore it).
    for (auto& [serial, entry] : failed) deliver(entry.queue, std::move(entry.handler), lumo_retain(error));
}

void connection_core::fail_staged(lumo_object_t error) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    staging_.fail_all([this, error](outgoing& what) { fail_send(what, lumo_retain(error), nullptr, 0); });
}

void connection_core::run_closed_hook() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (!closed_hook_) return;
    lumo::queue::post(queue_, std::move(closed_hook_));
    closed_hook_ = nullptr;
}

void connection_core::close_socket() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    completeness_.cancel_frame_timer(lumo::queue::loop_of(queue_));
    // Nothing queued or held back can leave any more, and nothing more is
    // read: the buffers go now, not with the last reference, and are
    // given back to the budget before the peer can see the close.
    std::string().swap(out_);
    if (write_ == write_state::waiting_for_room) write_ = write_state::idle;
    std::string().swap(writing_);
    writing_sent_ = 0;
    in_ = read_buffer();
    count_memory();
    if (socket_) {
        lumo::queue::loop_of(queue_).unwatch(watch_id_);
        watch_id_ = 0;
        (void)::shutdown(socket_.get(), SHUT_RDWR);
        socket_.reset();
    }
    // Its last writes done (or given up): the closing is over.
    if (state_ == link_state::closing) state_ = link_state::cancelled;
    if (socket_closed_hook_) {
        const std::function<void()> hook = std::move(socket_closed_hook_);
        socket_closed_hook_ = nullptr;
        hook();
    }
}

}  // namespace lumo::service
