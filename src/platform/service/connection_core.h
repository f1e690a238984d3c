// SPDX-License-Identifier: Apache-2.0
// One message-service connection: the socket, its framing, and the tables
// that make every reply handler run exactly once. The road of a request and
// of its reply through these functions, file by file, is in
// docs/ARCHITECTURE.md ("The life of a request", "The life of a reply").
//
// Threads: everything below the "loop" marker runs only on the connection's
// queue (its event loop), and checks so in debug builds
// (LUMO_ASSERT_ON_QUEUE_THREAD). The public calls may come from any thread;
// off the loop they post their work there, so the tables never need a lock.
// What meets other threads is a type of its own, its rules beside it: the
// frames they stage (frame_staging.h), the handlers they set
// (handler_slots.h), which a cancel from any thread drops at once, the
// budget's word to shed (budget_membership.h) and whether the peer is
// complete (peer_completeness.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lumo/lumo.h"
#include "lumo/lumo_ref.h"
#include "service/budget_membership.h"
#include "service/connection_limits.h"
#include "service/frame.h"
#include "service/frame_staging.h"
#include "service/handler_slots.h"
#include "service/loss_error.h"
#include "service/outgoing_body.h"
#include "service/outgoing_frame.h"
#include "service/owned_fd.h"
#include "service/peer_completeness.h"
#include "service/peer_credentials.h"
#include "service/rate_limited_warning.h"
#include "service/read_buffer.h"
#include "service/ready_handlers.h"
#include "service/reply_table.h"

namespace lumo::service {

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

    // Counts what this connection holds for its peer (its unsent bytes,
    // staged or not, and a frame begun) into `budget`, which may close it
    // when the budget needs room and it holds the most
    // (connection_memory.cpp). A listener's clients do; a connection this
    // process made holds only its own requests and one reply at a time.
    // Only by the thread that made the connection, before start().
    void join_budget(std::shared_ptr<memory_budget> budget);

    // Any thread. Sends `message`, which must be a dictionary, as `what`
    // says (a request, a message, a reply: outgoing_frame.h). It is encoded
    // before the call returns, so the caller may change or release it
    // afterwards. A request's handler runs exactly once, on its reply queue
    // (this connection's when null), never inside this call; a message's or
    // a reply's failures are logged and dropped.
    void send(lumo_object_t message, outgoing_frame&& what);
    // The same for a body already encoded (service/body_send.h,
    // lumo/lumo_encoded.h): its bytes are copied before the call returns.
    void send_body(const outgoing_body& body, outgoing_frame&& what);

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
    // Whether the peer's handshake has come and since when it has not been
    // complete (peer_completeness.h, which gives each call's thread).
    const peer_completeness& completeness() const { return completeness_; }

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

    // Sends are taken and the peer is heard: not yet ended.
    bool live() const { return state_ == link_state::made || state_ == link_state::open; }

    using outgoing = outgoing_frame;

    // Off the loop: stages a frame of `size` body bytes for the loop, within
    // the unsent-bytes bound, and posts the drain when it is the first.
    void stage(const char* body, size_t size, outgoing&& what);
    // Posts `what.handler(error)` (when it wants a reply) and logs `why`.
    void fail_send(outgoing& what, lumo_object_t error, const char* why, size_t size);
    // A message not sent, `refused` as the check found it: logged, and its
    // handler hears LUMO_ERROR_CODE_NOT_SENT, "not sent: <why>" (a message
    // that is none, the caller's mistake: the invalid connection's error).
    void fail_unsendable(outgoing& what, const lumo::wire::refusal& refused);

    // ---- loop ----
    void send_on_loop(lumo_object_t message, outgoing& what);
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
    class write_batch;  // a turn's writes in one (connection_write_batch.h)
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

    // Partial frames (completeness_ notes them after each read): the frame
    // timer ends a connection whose frame stays unfinished past
    // partial_frame_timeout_ms.
    void arm_frame_timer(std::chrono::steady_clock::time_point at);
    void on_frame_timer();
    void lose_stalled_frame();

    void arm_reply_timer();
    void on_reply_timer();

    // What the loop's buffers hold, counted into the budget's account when
    // it changed (a buffer grew or was given back); a no-op without one.
    void count_memory();
    // The budget needs room and this connection holds the most: closed,
    // with a warning that gives the figures of `notice`.
    void lose_over_budget(const shed_notice& notice);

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

    // The handlers and the handle, set from any thread (handler_slots.h).
    handler_slots slots_;
    loss_error loss_;  // what ended it, for the sends after a loss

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
    // Our handle, taken once for the frames of one read (handle_message).
    lumo_ref read_handle_;
    // Handlers of the frames of the read under way (ready_handlers.h); only
    // those for this connection's own queue (others are posted at once).
    ready_handlers ready_;

    uint64_t next_serial_ = 1;
    // The requests waiting for replies, their timer and the timed-out ones.
    reply_table replies_;

    // The handshake, a frame begun and its timer (peer_completeness.h).
    peer_completeness completeness_;

    std::function<void()> closed_hook_;
    std::function<void()> socket_closed_hook_;

    // A peer that sends unreadable bodies in a loop keeps its connection:
    // the lines that say so are rate limited.
    rate_limited_warning body_refusals_;

    // Its part in the budget it joined, if any (budget_membership.h).
    // Before staging_, which counts into its account too.
    budget_membership budget_;

    // Frames encoded off the loop, waiting for it (frame_staging.h).
    frame_staging staging_;
};

}  // namespace lumo::service
