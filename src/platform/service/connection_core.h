// SPDX-License-Identifier: Apache-2.0
// One message-service connection: the socket, its framing, and the tables
// that make every reply handler run exactly once.
//
// The life of a request, on the side that asks:
//   send_request (any thread)                               connection_send.cpp
//     encode_for_sending: a dictionary, encodable, within the limits
//     (or send_body: a body written directly, its bytes checked against
//     the same limits and copied behind the header)
//     off the loop: staged; one drain per turn takes every staged frame
//     on the loop: encoded straight into out_, behind its header
//   commit_frame: header, serial, the reply table's entry (and its timer)
//   schedule_flush -> flush: one write per batch          connection_socket.cpp
//     what the socket does not take waits in writing_ for room
//   on_readable: read until drained, then one batch:
//     process_frames -> handle_reply -> complete_pending    connection_frames.cpp
//     run_ready_handlers: the handler runs, once, after the batch is read
//   or: the reply timer fires -> timed out (late reply dropped)
//   or: lose / cancel_on_loop -> every pending handler gets its error, then
//       the disconnect notice                                connection_core.cpp
// The side that answers reads the request in the same batch
// (handle_message), and its reply leaves through send_reply.
//
// Threads: everything below the "loop" marker runs only on the connection's
// queue (its event loop), and checks so in debug builds
// (LUMO_ASSERT_ON_QUEUE_THREAD). The public calls may come from any thread;
// off the loop they post their work there, so the tables never need a lock. The
// handler slots are the exception: they sit behind a small mutex so that a
// cancel from any thread drops them at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumo/lumo.h"
#include "lumo/lumo_ref.h"
#include "lumo/lumo_reply_callback.h"
#include "queue/event_loop.h"
#include "service/connection_limits.h"
#include "service/frame.h"
#include "service/frame_staging.h"
#include "service/outgoing_body.h"
#include "service/outgoing_frame.h"
#include "service/owned_fd.h"
#include "service/peer_credentials.h"
#include "service/reply_table.h"
#include "service/rate_limited_warning.h"
#include "service/read_buffer.h"

namespace lumo::service {

// Connections this process has ended because their peer stopped reading
// (more unsent data than LUMO_MAX_QUEUED_BYTES). Any thread.
uint64_t connections_lost_for_not_reading();
// Counts one such end (lose_when_peer_is_behind).
void count_loss_for_not_reading();

// `at` as steady-clock ticks, never 0 (which incomplete_since() keeps for
// "complete").
int64_t clock_ticks(std::chrono::steady_clock::time_point at);

class connection_core : public std::enable_shared_from_this<connection_core> {
public:
    // `socket` is connected, non-blocking, and its peer already passed the
    // credential check. `label` names the connection in log lines.
    connection_core(lumo_queue_t queue, owned_fd socket, const peer_credentials& peer, std::string label,
                    const connection_limits& limits);
    ~connection_core();
    connection_core(const connection_core&) = delete;
    connection_core& operator=(const connection_core&) = delete;

    lumo_queue_t queue() const { return queue_; }
    const peer_credentials& peer() const { return peer_; }
    const std::string& label() const { return label_; }

    // The Lumo object that stands for this connection, used as the origin of
    // received messages. Cleared by that object's destructor.
    void attach_handle(lumo_object* handle);
    void detach_handle();

    // Writes the hello at once, from the calling thread, as far as the
    // socket takes it (a fresh Unix socket takes it whole); what it does not
    // take the loop writes once started. So the peer hears the handshake
    // even while this side's loop does not run (a caller busy before it
    // runs its queue), and no deadline of the peer's closes it for that.
    // Only by the thread that made the connection, before start().
    void write_handshake_now();

    // Starts sending (the hello is already queued) and reading. Any thread.
    void start();

    // Any thread. `message` must be a dictionary; it is encoded before the
    // call returns, so the caller may change or release it afterwards.
    // `handler` runs exactly once, on `reply_queue`, never inside this call.
    void send_request(lumo_object_t message, lumo_queue_t reply_queue, lumo_reply_callback&& handler);
    // Any thread. Fire and forget; failures are logged and dropped.
    void send_message(lumo_object_t message);
    void send_reply(lumo_object_t message, uint64_t request_serial);
    // The same for a body already encoded (service/body_send.h, lumo/lumo_encoded.h): its bytes are
    // copied before the call returns (connection_send_body.cpp).
    void send_body_request(const outgoing_body& body, lumo_queue_t reply_queue, lumo_reply_callback&& handler);
    void send_body_message(const outgoing_body& body);
    void send_body_reply(const outgoing_body& body, uint64_t request_serial);

    // Any thread. See lumo_connection_set_disconnect_handler.
    void set_disconnect_handler(lumo_event_handler_t handler);
    void set_message_handler(lumo_handler_t handler);

    // Any thread, idempotent. See lumo_connection_cancel.
    void cancel();
    // Like cancel, but frames already queued still leave before the socket
    // closes (a listener going away flushes replies it has made). Loop only.
    void close_after_flush();

    // Runs once on the connection's queue, after the disconnect notice was
    // posted, when the connection is lost or cancelled. For the listener's
    // bookkeeping. Loop only.
    void set_closed_hook(std::function<void()> hook);
    // Runs once on the connection's queue when its socket closes (at once
    // when it is closed already): after close_after_flush, once the frames
    // queued have left. Loop only.
    void set_socket_closed_hook(std::function<void()> hook);

    bool cancelled() const { return cancel_requested_.load(std::memory_order_acquire); }
    // Whether the peer's handshake has come. Loop only.
    bool hello_received() const { return hello_received_; }
    // Since when (steady-clock ticks) this connection has not been a
    // complete peer: from its making until its handshake has come, and from
    // the first byte of a frame until the frame is whole; 0 while it is
    // complete. Written by the loop at the end of each read. Any thread.
    int64_t incomplete_since() const { return incomplete_since_.load(std::memory_order_relaxed); }
    // hello_received(), for other threads: whether an incomplete connection
    // has yet to send its handshake or has stalled in a frame. Any thread.
    bool handshake_seen() const { return handshake_seen_.load(std::memory_order_relaxed); }

private:
    // The connection's life. made -> open in start(); open (or made) -> lost
    // in lose(); -> cancelled, or -> closing while frames already queued
    // still leave, in cancel_on_loop(); closing -> cancelled in
    // close_socket(); lost -> cancelled by a cancel after the loss.
    enum class link_state : uint8_t { made, open, closing, lost, cancelled };
    // The write side. idle -> flush_posted (schedule_flush outside a batch)
    // or flush_at_batch_end (inside one) -> idle when flush() runs;
    // flush() -> waiting_for_room when the socket took only part, until
    // on_written(); -> peer_stopped_reading in write_failed() for good.
    enum class write_state : uint8_t { idle, flush_posted, flush_at_batch_end, waiting_for_room, peer_stopped_reading };
    // The disconnect notice (under control_mutex_): owed once the connection
    // is lost, posted once a handler is there to hear it.
    enum class loss_notice : uint8_t { none, owed, posted };

    // Sends are taken and the peer is heard: not yet ended.
    bool live() const { return state_ == link_state::made || state_ == link_state::open; }

    // What to do with a frame being sent.
    using outgoing = outgoing_frame;

    // A handler found by one read, run once that read's frames are all
    // taken apart. A message's handler is looked up only when it runs, so
    // that a cancel or a new handler set by an earlier one is honoured.
    struct ready_handler {
        bool is_message = false;
        lumo_reply_callback reply_handler;  // replies only; already out of pending_
        lumo_ref object;
    };

    void send(lumo_object_t message, outgoing&& what);
    void send_body(const outgoing_body& body, outgoing&& what);
    // Off the loop: stages a frame of `size` body bytes for the loop, within
    // the unsent-bytes bound, and posts the drain when it is the first.
    void stage(const char* body, size_t size, outgoing&& what);
    // Posts `what.handler(error)` (when it wants a reply) and logs `why`.
    void fail_send(outgoing& what, lumo_object_t error, const char* why, size_t size);
    // A message this side will not send (encode_for_sending refused it: a
    // text that is not UTF-8, nesting too deep, larger than the frame limit):
    // logged as fail_send does, and its handler hears an error of its own,
    // code LUMO_ERROR_CODE_NOT_SENT and "not sent: <why>", so that the caller
    // can say why rather than hear of an unusable connection. A message that
    // is not a dictionary is the caller's mistake: the invalid connection's
    // error, as before.
    void fail_unsendable(outgoing& what, lumo_object_t message, const std::string& why);
    // The "not sent" error of fail_unsendable, for a dictionary or a body.
    void fail_not_sent(outgoing& what, const std::string& why);

    // ---- loop ----
    void send_on_loop(lumo_object_t message, outgoing& what);
    void send_staged_on_loop(const char* frame, size_t size, outgoing& what);
    // Copies `size` body bytes into out_ behind their header, with one
    // reservation for the whole frame.
    void send_bytes_on_loop(const char* body, size_t size, outgoing& what);
    // Takes every staged frame in one turn; they leave in one write.
    void drain_staged();
    // Completes the frame that starts at `start` in out_: checks the limits,
    // writes its header, registers the reply handler, schedules the write.
    void commit_frame(size_t start, outgoing& what);
    void register_pending(uint64_t serial, outgoing& what);
    // Past the unsent-bytes bound: ends the connection as lost, with one
    // warning, unless the socket takes enough at once.
    void lose_when_peer_is_behind();
    bool refuse_when_not_open(outgoing& what);
    // The error a send refused on an ended connection hears (owned): the
    // loss's when the connection was lost first, else `otherwise`.
    lumo_object_t ended_error(lumo_object_t otherwise);

    void schedule_flush();
    // Writes out_ at once as far as the socket takes it; the rest goes by
    // an asynchronous write.
    void flush();
    // The socket has room again for the write held back (writing_).
    void on_writable();
    void on_written();
    // Inside a batch: flushes now when kEarlyFlushBytes are waiting.
    void flush_if_batch_is_long();
    // `error` is an errno value of a failed send.
    void write_failed(int error);
    // One loop turn of ours (a read completion or a drain) batches its
    // writes for as long as this guard lives: schedule_flush inside it only
    // marks the flush, which the outermost batch does as it ends, still
    // within the turn. Loop only.
    class write_batch {
    public:
        explicit write_batch(connection_core& core);
        ~write_batch();
        write_batch(const write_batch&) = delete;
        write_batch& operator=(const write_batch&) = delete;

    private:
        connection_core& core_;
        const bool outermost_;
    };
    // Runs the handlers collected in ready_, each once, in arrival order.
    void run_ready_handlers();

    // The loop's word on the socket: readable, writable, hung up.
    void on_socket_events(uint32_t events);
    // Reads until the socket is drained (a short read or "would block"), or
    // for a bounded number of reads, then takes apart every whole frame read
    // and runs their handlers as one batch.
    void on_readable();
    // Reads into `into` until the socket is drained, it ends or fails, or
    // the turn's reads are used up.
    void read_until_drained(read_buffer& into, bool& drained, bool& ended, int& error);
    // Takes apart the whole frames at the front of `from` (in_, or the
    // thread's scratch buffer).
    void process_frames(read_buffer& from);
    void handle_frame(const frame_header& header, const char* body);
    void handle_message(const frame_header& header, const char* body);
    void handle_reply(const frame_header& header, const char* body);
    // Hands `result` (owned) to the pending request `serial`'s handler.
    void complete_pending(uint64_t serial, lumo_object_t result);

    // Bodies this side could not read, and the peer's error frames
    // (connection_error_frames.cpp). A message whose framing is sound but
    // whose body is refused costs that message only: a request is answered
    // with an error frame, anything else is dropped; `why` is logged, rate
    // limited.
    void refuse_message_body(const frame_header& header, const std::string& why);
    // A reply whose body is refused ends its request with a "malformed"
    // error carrying `why` (no log line: the handler has it).
    void refuse_reply_body(uint64_t serial, const std::string& why);
    void handle_error_frame(const frame_header& header, const char* body);

    // Partial frames: after each read, notes whether a frame is begun and
    // not whole, and since when; the frame timer ends a connection whose
    // frame stays unfinished past partial_frame_timeout_ms.
    void track_partial_frame(bool frame_completed);
    void arm_frame_timer(std::chrono::steady_clock::time_point at);
    void on_frame_timer();
    void lose_stalled_frame();

    void arm_reply_timer();
    void on_reply_timer();

    // Ends the connection as lost; `why` is logged when `warn`. Pending
    // requests get `error` (borrowed) when given, else the loss's own.
    void lose(const std::string& why, bool warn, lumo_object_t error = nullptr);
    void cancel_on_loop();
    void fail_all_pending(lumo_object_t error);
    // Answers every frame still staged by other threads with `error`.
    void fail_staged(lumo_object_t error);
    void run_closed_hook();
    void close_socket();
    size_t unsent_bytes() const { return out_.size() + writing_.size(); }

    // Write buffers larger than this are given back once empty, so that one
    // large message does not pin its memory for the life of the connection.
    static constexpr size_t kKeptBufferBytes = read_buffer::kKeptBytes;
    // What a batch writes once it has this much, without waiting for its
    // end: the peer starts on the first part while this side makes the
    // rest, rather than each side waiting out the other's whole batch. At
    // 256 requests in flight that splits the agent's replies in about seven
    // writes and the client's requests in about three; smaller batches still
    // leave in one.
    static constexpr size_t kEarlyFlushBytes = 8 * 1024;

    const lumo_queue_t queue_;
    // Loop only once started. Watched on the loop from start() to
    // close_socket(); the loop's watch holds a reference to this core
    // meanwhile, as an operation in flight would.
    owned_fd socket_;
    uint64_t watch_id_ = 0;
    const peer_credentials peer_;
    const std::string label_;
    const connection_limits limits_;

    std::atomic<bool> cancel_requested_{false};

    // Guards the handler slots, the handle, the loss notice and the loss's
    // error.
    std::mutex control_mutex_;
    lumo_object* handle_ = nullptr;
    lumo_event_handler_t disconnect_handler_;
    std::shared_ptr<lumo_handler_t> message_handler_;
    // Bumped (under the mutex) whenever message_handler_ changes, so that
    // the loop need not take the mutex for every message.
    std::atomic<uint32_t> message_handler_changes_{0};
    loss_notice notice_ = loss_notice::none;
    // What ended the connection when it was lost before any cancel (the
    // peer gone, or its refusal with the reason): a send made after the
    // loss hears it, as the requests in flight did, even once a cancel has
    // followed (an owner clearing the connection when the notice comes),
    // rather than the cancel's error, which would blame the owner.
    lumo_ref loss_error_;

    // ---- loop-owned state ----
    link_state state_ = link_state::made;
    // close_after_flush asked that queued frames leave before the socket
    // closes; cancel_on_loop reads it.
    bool flush_before_close_ = false;

    // Outgoing: frames queued during a turn collect in out_ and leave in one
    // write; writing_ is the buffer in flight.
    std::string out_;
    std::string writing_;
    size_t writing_sent_ = 0;  // of writing_, already written
    write_state write_ = write_state::idle;
    bool batch_open_ = false;  // a write_batch lives (one turn of ours)

    // Incoming: read and not yet taken apart.
    read_buffer in_;
    // The peer hung up: read until the end of file, whatever a read gives.
    bool read_to_the_end_ = false;
    bool hello_received_ = false;
    // Our handle, taken once for the frames of one read (handle_message).
    lumo_ref read_handle_;
    // Handlers of the frames of the read under way, in arrival order; only
    // those for this connection's own queue (others are posted at once).
    std::vector<ready_handler> ready_;
    std::vector<ready_handler> spare_ready_;  // kept for its capacity

    uint64_t next_serial_ = 1;
    // The requests waiting for replies, their timer and the timed-out ones.
    reply_table replies_;

    // A frame begun and not whole (bytes in in_), and since when; the timer
    // checks the deadline that follows from it, so that frames that come
    // whole cost no timer operation.
    bool frame_partial_ = false;
    std::chrono::steady_clock::time_point partial_since_;
    lumo::queue::event_loop::timer_id frame_timer_;
    // The last value stored in incomplete_since_ (loop only), so that the
    // shared one is written only when it changes.
    int64_t incomplete_noted_ = 0;
    std::atomic<int64_t> incomplete_since_{0};
    std::atomic<bool> handshake_seen_{false};

    std::function<void()> closed_hook_;
    std::function<void()> socket_closed_hook_;

    // A peer that sends unreadable bodies in a loop keeps its connection:
    // the lines that say so are rate limited.
    rate_limited_warning body_refusals_;

    // Frames encoded off the loop, waiting for it (frame_staging.h).
    frame_staging staging_;
};

}  // namespace lumo::service
