// SPDX-License-Identifier: Apache-2.0
#include "service/connection_core.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "codec/wire_codec.h"
#include "log/platform_log.h"
#include "object/object_internal.h"
#include "lumo/lumo_ref.h"
#include "queue/on_queue_thread.h"
#include "queue/queue_internal.h"
#include "service/send_check.h"

namespace lumo::service {

namespace {

// Write buffers larger than this are given back once empty, so that one
// large message does not pin its memory for the life of the connection.
constexpr size_t kKeptBufferBytes = read_buffer::kKeptBytes;

// Posts `handler(object)` to `queue`; `object` is owned by the closure.
void deliver(lumo_queue_t queue, lumo_handler_t handler, lumo_object_t object) {
    lumo_ref owned = lumo_ref::adopt(object);
    if (!handler) return;
    lumo::queue::post(queue, [handler = std::move(handler), owned = std::move(owned)]() { handler(owned.get()); });
}

// Errors that only say the peer went away.
bool quiet_socket_error(int error) { return error == ECONNRESET || error == EPIPE; }

// Reads one readiness takes at most before the connection lets the loop's
// other work have a turn (it carries on in a posted turn): a peer that
// keeps sending cannot hold the loop.
constexpr int kReadsPerTurn = 8;

}  // namespace

connection_limits connection_limits::from_settings(const lumo_settings& settings) {
    connection_limits limits;
    limits.max_frame_bytes = settings.max_frame_bytes;
    limits.max_queued_bytes = settings.max_queued_bytes;
    limits.max_depth = settings.max_depth;
    limits.reply_timeout_ms = settings.reply_timeout_ms;
    return limits;
}

connection_core::connection_core(lumo_queue_t queue, owned_fd socket, const peer_credentials& peer,
                                 std::string label, const connection_limits& limits)
    : queue_(queue),
      socket_(std::move(socket)),
      peer_(peer),
      label_(std::move(label)),
      limits_(limits),
      replies_(limits.reply_timeout_ms) {
    // The hello goes first, before anything a sender may queue.
    append_hello_frame(out_);
}

connection_core::~connection_core() = default;

void connection_core::attach_handle(lumo_object* handle) {
    std::lock_guard<std::mutex> lock(control_mutex_);
    handle_ = handle;
}

void connection_core::detach_handle() {
    std::lock_guard<std::mutex> lock(control_mutex_);
    handle_ = nullptr;
}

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

// ---------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------

void connection_core::send_request(lumo_object_t message, lumo_queue_t reply_queue, lumo_handler_t handler) {
    outgoing what;
    what.kind = frame_kind::message;
    what.wants_reply = true;
    what.reply_queue = reply_queue != nullptr ? reply_queue : queue_;
    what.handler = std::move(handler);
    send(message, std::move(what));
}

void connection_core::send_message(lumo_object_t message) {
    outgoing what;
    what.kind = frame_kind::message;
    send(message, std::move(what));
}

void connection_core::send_reply(lumo_object_t message, uint64_t request_serial) {
    outgoing what;
    what.kind = frame_kind::reply;
    what.reply_serial = request_serial;
    send(message, std::move(what));
}

void connection_core::send(lumo_object_t message, outgoing&& what) {
    if (cancelled()) {
        fail_send(what, lumo_error_connection_invalid(), nullptr, 0);
        return;
    }
    if (lumo::queue::on_loop_thread(queue_)) {
        send_on_loop(message, what);
        return;
    }
    // Off the loop: encode here, in the caller's thread, so that the message
    // is not touched once this call returns; the loop only appends bytes.
    // Room for a typical request up front, so that encoding seldom grows it.
    std::string frame;
    frame.reserve(256);
    frame.resize(kFrameHeaderSize);
    std::string why;
    if (!encode_for_sending(message, limits_.max_depth, limits_.max_frame_bytes, frame, why)) {
        fail_send(what, lumo_error_connection_invalid(), why.c_str(), 0);
        return;
    }
    bool first = false;
    bool refused = false;
    {
        std::lock_guard<std::mutex> lock(staging_mutex_);
        // A busy loop takes nothing: the staged bytes count against the same
        // bound as the loop's own buffers, or a sending thread could fill
        // memory while the loop is away.
        if (staged_bytes_ + frame.size() > limits_.max_queued_bytes) {
            refused = true;
        } else {
            first = staged_.empty();
            staged_bytes_ += frame.size();
            staged_.push_back(staged_frame{std::move(frame), std::move(what)});
        }
    }
    if (refused) {
        fail_send(what, lumo_error_connection_invalid(), "too much unsent data (the connection's queue is busy)",
                  frame.size() - kFrameHeaderSize);
        return;
    }
    // Runs on the loop, never inside this call; takes every frame staged by
    // then, so a drain already posted carries this one too.
    if (first) lumo::queue::post(queue_, [self = shared_from_this()] { self->drain_staged(); });
}

void connection_core::drain_staged() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    {
        std::lock_guard<std::mutex> lock(staging_mutex_);
        draining_.swap(staged_);
        staged_bytes_ = 0;
    }
    write_batch batch(*this);
    // By index: a loss met on the way answers the frames not yet taken
    // (fail_staged), before its notice.
    for (draining_next_ = 0; draining_next_ < draining_.size();) {
        staged_frame& frame = draining_[draining_next_++];
        send_encoded_on_loop(frame.bytes, frame.what);
    }
    draining_.clear();
    draining_next_ = 0;
}

void connection_core::fail_send(outgoing& what, lumo_object_t error, const char* why, size_t size) {
    if (why != nullptr) {
        if (size != 0) {
            lumo_log_warning("lumo: cannot send a message of %lld bytes on %s: %s", static_cast<long long>(size),
                             label_, why);
        } else {
            lumo_log_warning("lumo: cannot send a message on %s: %s", label_, why);
        }
    }
    lumo_ref owned = lumo_ref::adopt(error);
    if (what.wants_reply) deliver(what.reply_queue, std::move(what.handler), owned.release());
}

bool connection_core::refuse_when_not_open(outgoing& what) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    const bool peer_stopped = write_ == write_state::peer_stopped_reading;
    if (live() && !peer_stopped) return false;
    const bool gone = state_ == link_state::lost || (live() && peer_stopped);
    fail_send(what, gone ? lumo_error_connection_interrupted() : lumo_error_connection_invalid(), nullptr, 0);
    return true;
}

void connection_core::send_on_loop(lumo_object_t message, outgoing& what) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (refuse_when_not_open(what)) return;
    // Encoded straight into the output buffer behind a header placeholder;
    // on failure the buffer goes back to what it was.
    const size_t start = out_.size();
    out_.resize(start + kFrameHeaderSize);
    std::string why;
    if (!encode_for_sending(message, limits_.max_depth, limits_.max_frame_bytes, out_, why)) {
        out_.resize(start);
        fail_send(what, lumo_error_connection_invalid(), why.c_str(), 0);
        return;
    }
    commit_frame(start, what);
}

void connection_core::send_encoded_on_loop(std::string& frame, outgoing& what) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (refuse_when_not_open(what)) return;
    const size_t start = out_.size();
    out_.append(frame);
    commit_frame(start, what);
}

void connection_core::commit_frame(size_t start, outgoing& what) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    const size_t body = out_.size() - start - kFrameHeaderSize;
    // Messages passed encode_for_sending already; this bounds the frames
    // the connection makes itself (the error frames that answer a request).
    if (body > limits_.max_frame_bytes) {
        out_.resize(start);
        if (out_.empty() && out_.capacity() > kKeptBufferBytes) std::string().swap(out_);
        fail_send(what, lumo_error_connection_invalid(), "the message is larger than the frame limit", body);
        return;
    }
    frame_header header;
    header.length = static_cast<uint32_t>(body);
    header.kind = static_cast<uint8_t>(what.kind);
    header.flags = what.wants_reply ? kFlagWantsReply : 0;
    header.serial = next_serial_++;
    header.reply_serial = what.reply_serial;
    write_frame_header(header, out_.data() + start);
    if (what.wants_reply) register_pending(header.serial, what);
    if (unsent_bytes() > limits_.max_queued_bytes) {
        lose_when_peer_is_behind();
        return;
    }
    schedule_flush();
}

void connection_core::lose_when_peer_is_behind() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    // Bytes held for a turn may just not have been offered yet: the socket
    // gets them first, and only what it does not take counts.
    if (state_ != link_state::made && write_ != write_state::waiting_for_room) flush();
    const size_t unsent = unsent_bytes();
    if (!live() || unsent <= limits_.max_queued_bytes) return;
    // Dropping a frame would leave the other side waiting for ever for an
    // answer it was promised; ending the connection tells both sides, and
    // every request still pending (this one too) hears of the loss once.
    lose("too much unsent data (the peer is not reading): " + std::to_string(unsent) +
             " bytes unsent, over the bound of " + std::to_string(limits_.max_queued_bytes) + " bytes",
         true);
}

void connection_core::register_pending(uint64_t serial, outgoing& what) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    // An empty handler still gets an entry, so that its reply is taken as
    // expected and dropped.
    replies_.add(serial, pending_reply{what.reply_queue, std::move(what.handler)});
    if (limits_.reply_timeout_ms > 0) arm_reply_timer();
}

void connection_core::schedule_flush() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    // Frames queued until the posted flush runs leave in one write; while a
    // write is in flight its completion picks them up. Inside a batch the
    // flush comes when the batch ends, still within this turn.
    // start() schedules the first flush (the hello).
    if (state_ == link_state::made) return;
    if (write_ == write_state::waiting_for_room || write_ == write_state::peer_stopped_reading ||
        write_ == write_state::flush_at_batch_end) {
        return;
    }
    if (batch_open_) {
        write_ = write_state::flush_at_batch_end;
        return;
    }
    if (write_ == write_state::flush_posted) return;
    write_ = write_state::flush_posted;
    lumo::queue::post(queue_, [self = shared_from_this()] {
        // A flush since (a batch's, a full buffer's) took its place.
        if (self->write_ != write_state::flush_posted) return;
        self->write_ = write_state::idle;
        self->flush();
    });
}

void connection_core::flush() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (write_ == write_state::waiting_for_room || write_ == write_state::peer_stopped_reading) return;
    if (out_.empty() || !socket_) return;
    if (state_ != link_state::open && state_ != link_state::closing) return;
    // Whatever flush was due, this is it.
    write_ = write_state::idle;
    // Most writes fit the socket buffer: try at once, and only what it did
    // not take waits for the socket to be writable.
    ssize_t written = ::send(socket_.get(), out_.data(), out_.size(), MSG_NOSIGNAL);
    if (written < 0) {
        const int error = errno;
        if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
            write_failed(error);
            return;
        }
        written = 0;
    }
    if (static_cast<size_t>(written) == out_.size()) {
        out_.clear();
        if (out_.capacity() > kKeptBufferBytes) std::string().swap(out_);
        if (state_ == link_state::closing) close_socket();
        return;
    }
    writing_.swap(out_);
    writing_sent_ = static_cast<size_t>(written);
    write_ = write_state::waiting_for_room;
    if (!lumo::queue::loop_of(queue_).want_writable(watch_id_, true)) {
        write_failed(errno != 0 ? errno : EBADF);
    }
}

void connection_core::on_writable() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    while (write_ == write_state::waiting_for_room && writing_sent_ < writing_.size()) {
        const ssize_t written = ::send(socket_.get(), writing_.data() + writing_sent_, writing_.size() - writing_sent_,
                                       MSG_NOSIGNAL);
        if (written >= 0) {
            writing_sent_ += static_cast<size_t>(written);
            continue;
        }
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) return;  // the next room the loop reports
        write_ = write_state::idle;
        writing_.clear();
        (void)lumo::queue::loop_of(queue_).want_writable(watch_id_, false);
        write_failed(error);
        return;
    }
    if (write_ == write_state::waiting_for_room) on_written();
}

connection_core::write_batch::write_batch(connection_core& core) : core_(core), outermost_(!core.batch_open_) {
    LUMO_ASSERT_ON_QUEUE_THREAD(core.queue_);
    core.batch_open_ = true;
}

connection_core::write_batch::~write_batch() {
    if (!outermost_) return;
    core_.batch_open_ = false;
    if (core_.write_ != write_state::flush_at_batch_end) return;
    core_.write_ = write_state::idle;
    core_.flush();
}


void connection_core::on_written() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    write_ = write_state::idle;
    writing_.clear();
    writing_sent_ = 0;
    if (writing_.capacity() > kKeptBufferBytes) std::string().swap(writing_);
    // Room is not asked for again until a write is held back.
    (void)lumo::queue::loop_of(queue_).want_writable(watch_id_, false);
    if (!out_.empty()) {
        flush();
    } else if (state_ == link_state::closing) {
        close_socket();
    }
}

void connection_core::write_failed(int error) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (state_ != link_state::open) {
        close_socket();
    } else if (quiet_socket_error(error)) {
        // The peer has gone (or stopped reading). Reading tells the rest:
        // what it sent before going, and whether it left a frame half done.
        // Nothing more is written.
        write_ = write_state::peer_stopped_reading;
        out_.clear();
    } else {
        lose(std::string("write failed: ") + std::strerror(error), true);
    }
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

void connection_core::on_socket_events(uint32_t events) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    // Hold on: a handler may cancel or release this connection.
    const std::shared_ptr<connection_core> self = shared_from_this();
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0 && write_ == write_state::waiting_for_room) on_writable();
    // A peer that has hung up may have sent its last bytes with its end:
    // then a short read says nothing, and only the end of file ends reading.
    const bool hung_up = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    if (hung_up) read_to_the_end_ = true;
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0) on_readable();
}

void connection_core::on_readable() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (state_ != link_state::open || !socket_) return;
    bool drained = false;
    bool ended = false;
    int error = 0;
    for (int reads = 0; reads < kReadsPerTurn && !drained && !ended; ++reads) {
        in_.prepare();
        const size_t room = in_.room();
        const ssize_t got = ::read(socket_.get(), in_.space(), room);
        if (got > 0) {
            in_.commit(static_cast<size_t>(got));
            // A stream socket that gave less than it was offered had no more:
            // the next arrival is a new readiness.
            drained = !read_to_the_end_ && static_cast<size_t>(got) < room;
        } else if (got == 0) {
            ended = true;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            drained = true;
        } else {
            error = errno;
            ended = true;
        }
    }
    // The handlers of what these reads brought run here, in this turn,
    // rather than one posted closure each; what they send leaves in one
    // write at the end.
    {
        write_batch batch(*this);
        process_frames();
        read_handle_.reset();
        run_ready_handlers();
    }
    if (state_ != link_state::open) return;
    if (ended) {
        // A peer that goes away with unread data of ours gives a reset
        // rather than an end of file; either way a partial frame is a fault.
        const bool peer_left = error == 0 || error == ECONNRESET;
        if (peer_left && in_.unread_size() != 0) {
            lose("the peer closed the connection in the middle of a frame", true);
        } else {
            lose(std::string("read failed: ") + (error == 0 ? "End of file" : std::strerror(error)),
                 error != 0 && !quiet_socket_error(error));
        }
        return;
    }
    // Not drained yet: the rest in a later turn, after the loop's other work.
    if (!drained) lumo::queue::post(queue_, [self = shared_from_this()] { self->on_readable(); });
}

void connection_core::run_ready_handlers() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (ready_.empty()) return;
    // Taken out first, so that nothing a handler does can touch the batch
    // being run. Replies in the batch were taken out of pending_ and are
    // delivered even when a handler before them cancels; messages are
    // dropped once cancelled, as a posted handler would be. The next read
    // starts once the batch is done: a handler that runs the queue itself
    // sees no more frames of this connection until it returns.
    std::vector<ready_handler> batch;
    batch.swap(ready_);
    ready_.swap(spare_ready_);
    // The message handler is read again only when it was replaced (or
    // dropped by a cancel) since the last read of it.
    std::shared_ptr<lumo_handler_t> handler;
    uint32_t handler_seen = 0;
    for (ready_handler& item : batch) {
        if (item.is_message) {
            const uint32_t current = message_handler_changes_.load(std::memory_order_acquire);
            if (!handler || current != handler_seen) {
                std::lock_guard<std::mutex> lock(control_mutex_);
                handler = message_handler_;
                handler_seen = message_handler_changes_.load(std::memory_order_relaxed);
            }
            if (handler && *handler && !cancelled()) (*handler)(item.object.get());
        } else if (item.reply_handler) {
            item.reply_handler(item.object.get());
        }
        // What the handler captured goes now, as with a posted closure.
        item = ready_handler{};
    }
    batch.clear();
    if (spare_ready_.capacity() < batch.capacity()) spare_ready_.swap(batch);
}

void connection_core::process_frames() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    while (state_ == link_state::open) {
        const size_t have = in_.unread_size();
        if (have < kFrameHeaderSize) break;
        const frame_header header = read_frame_header(in_.unread());
        // Everything the header alone can tell is checked before a single
        // body byte is waited for or allocated.
        if (const char* problem = frame_header_problem(header, limits_.max_frame_bytes)) {
            if (problem == kFrameTooLarge) {
                lose(std::string(problem) + " (" + std::to_string(header.length) + " > " +
                         std::to_string(limits_.max_frame_bytes) + " bytes)",
                     true);
            } else {
                lose(problem, true);
            }
            return;
        }
        const size_t total = kFrameHeaderSize + header.length;
        if (have < total) {
            in_.want(total);
            break;
        }
        in_.want(0);
        const char* body = in_.unread() + kFrameHeaderSize;
        in_.consume(total);
        handle_frame(header, body);
    }
}

void connection_core::handle_frame(const frame_header& header, const char* body) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    const auto kind = static_cast<frame_kind>(header.kind);
    if (kind == frame_kind::hello) {
        if (hello_received_) {
            lose("a second handshake", true);
            return;
        }
        hello_received_ = true;
        return;
    }
    if (!hello_received_) {
        lose("a frame before the handshake", true);
        return;
    }
    if (kind == frame_kind::message) {
        handle_message(header, body);
    } else if (kind == frame_kind::reply) {
        handle_reply(header, body);
    } else {
        handle_error_frame(header, body);
    }
}

void connection_core::handle_message(const frame_header& header, const char* body) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    std::string why;
    lumo_ref message(lumo::wire::decode(body, header.length, limits_.max_depth, &why));
    if (!message) {
        refuse_message_body(header, "malformed message: " + why);
        return;
    }
    if (lumo_get_type(message.get()) != LUMO_TYPE_DICTIONARY) {
        refuse_message_body(header, std::string("message of kind ") +
                                        lumo_type_get_name(lumo_get_type(message.get())) + ", not a dictionary");
        return;
    }
    // The message carries its connection (retained) so that a reply can be
    // made for it. Our handle may be going away on another thread: only a
    // live one is taken, once per read; the messages of the read each take
    // their own reference from that one.
    if (!read_handle_) {
        std::lock_guard<std::mutex> lock(control_mutex_);
        if (handle_ != nullptr && lumo::detail::try_retain(handle_)) read_handle_ = lumo_ref::adopt(handle_);
    }
    if (!read_handle_) return;
    lumo::detail::dictionary_set_origin(message.get(), read_handle_.get(), header.serial,
                                        (header.flags & kFlagWantsReply) != 0);
    ready_.push_back(ready_handler{true, nullptr, std::move(message)});
}

void connection_core::handle_reply(const frame_header& header, const char* body) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (!replies_.contains(header.reply_serial)) {
        if (replies_.tolerates_late(header.reply_serial, next_serial_)) return;
        lose("reply to unknown serial " + std::to_string(header.reply_serial), true);
        return;
    }
    std::string why;
    lumo_object_t reply = lumo::wire::decode(body, header.length, limits_.max_depth, &why);
    if (reply == nullptr) {
        refuse_reply_body(header.reply_serial, "malformed reply: " + why);
        return;
    }
    complete_pending(header.reply_serial, reply);
}

void connection_core::complete_pending(uint64_t serial, lumo_object_t result) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    pending_reply done;
    replies_.take(serial, done);
    if (done.queue == queue_) {
        // Run once this read's frames are taken apart (run_ready_handlers):
        // this is a read completion on the connection's own loop, so never
        // inside the call that registered the handler.
        ready_.push_back(ready_handler{false, std::move(done.handler), lumo_ref::adopt(result)});
    } else {
        deliver(done.queue, std::move(done.handler), result);
    }
}

// ---------------------------------------------------------------------------
// Reply timeout
// ---------------------------------------------------------------------------

void connection_core::arm_reply_timer() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (!live()) return;
    replies_.arm_timer(lumo::queue::loop_of(queue_), [self = shared_from_this()] { self->on_reply_timer(); });
}

void connection_core::on_reply_timer() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    replies_.timer_fired();
    if (!live()) return;
    replies_.expire_due([this](uint64_t, pending_reply& done) {
        deliver(done.queue, std::move(done.handler), lumo_error_timed_out());
    });
    arm_reply_timer();
}

// ---------------------------------------------------------------------------
// Handlers, loss and cancellation
// ---------------------------------------------------------------------------

void connection_core::set_disconnect_handler(lumo_event_handler_t handler) {
    lumo_event_handler_t dropped;
    bool post_now = false;
    {
        std::lock_guard<std::mutex> lock(control_mutex_);
        if (cancelled()) {
            dropped = std::move(handler);
        } else if (notice_ == loss_notice::owed && handler) {
            // Lost before anyone asked to hear of it: the notice is still owed.
            notice_ = loss_notice::posted;
            post_now = true;
        } else if (notice_ != loss_notice::none) {
            dropped = std::move(handler);
        } else {
            dropped = std::move(disconnect_handler_);
            disconnect_handler_ = std::move(handler);
        }
    }
    if (post_now) {
        lumo::queue::post(queue_, [self = shared_from_this(), handler = std::move(handler)]() {
            if (!self->cancelled()) handler();
        });
    }
}

void connection_core::set_message_handler(lumo_handler_t handler) {
    std::shared_ptr<lumo_handler_t> replaced;
    std::shared_ptr<lumo_handler_t> next;
    if (handler) next = std::make_shared<lumo_handler_t>(std::move(handler));
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (cancelled()) return;
    replaced = std::move(message_handler_);
    message_handler_ = std::move(next);
    message_handler_changes_.fetch_add(1, std::memory_order_release);
}

void connection_core::set_closed_hook(std::function<void()> hook) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    closed_hook_ = std::move(hook);
}

void connection_core::lose(const std::string& why, bool warn, lumo_object_t peer_error) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (!live()) return;
    state_ = link_state::lost;
    if (warn) {
        lumo_log_warning("lumo: closing connection %s (peer pid %d, uid %d): %s", label_, peer_.pid,
                         static_cast<int32_t>(peer_.uid), why);
    }
    close_socket();
    // A cancel from another thread may have returned before the loop saw the
    // loss; its callers were promised the cancel's error.
    lumo_object_t error = cancelled()             ? lumo_error_connection_invalid()
                          : peer_error != nullptr ? peer_error
                                                  : lumo_error_connection_interrupted();
    fail_all_pending(error);
    // Requests staged by other threads were sent before the loss was seen:
    // they are pending too, and hear of it before the disconnect notice.
    fail_staged(error);
    lumo_event_handler_t notice;
    {
        std::lock_guard<std::mutex> lock(control_mutex_);
        notice_ = loss_notice::owed;
        if (disconnect_handler_ && !cancelled()) {
            notice = std::move(disconnect_handler_);
            notice_ = loss_notice::posted;
        }
    }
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
    lumo_event_handler_t disconnect;
    std::shared_ptr<lumo_handler_t> message;
    {
        std::lock_guard<std::mutex> lock(control_mutex_);
        disconnect = std::move(disconnect_handler_);
        message = std::move(message_handler_);
        message_handler_changes_.fetch_add(1, std::memory_order_release);
    }
    disconnect = nullptr;
    message.reset();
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
    // Frames of a drain under way that it has not reached yet were staged
    // before any still in staged_.
    for (size_t i = draining_next_; i < draining_.size(); ++i) {
        fail_send(draining_[i].what, lumo_retain(error), nullptr, 0);
    }
    if (draining_next_ < draining_.size()) draining_.resize(draining_next_);
    std::vector<staged_frame> failed;
    {
        std::lock_guard<std::mutex> lock(staging_mutex_);
        failed.swap(staged_);
        staged_bytes_ = 0;
    }
    for (staged_frame& frame : failed) fail_send(frame.what, lumo_retain(error), nullptr, 0);
}

void connection_core::run_closed_hook() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (!closed_hook_) return;
    lumo::queue::post(queue_, std::move(closed_hook_));
    closed_hook_ = nullptr;
}

void connection_core::close_socket() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (socket_) {
        lumo::queue::loop_of(queue_).unwatch(watch_id_);
        watch_id_ = 0;
        (void)::shutdown(socket_.get(), SHUT_RDWR);
        socket_.reset();
    }
    // Its last writes done (or given up): the closing is over.
    if (state_ == link_state::closing) state_ = link_state::cancelled;
    // Nothing queued or held back can leave any more.
    out_.clear();
    if (write_ == write_state::waiting_for_room) write_ = write_state::idle;
    writing_.clear();
    writing_sent_ = 0;
}

}  // namespace lumo::service
