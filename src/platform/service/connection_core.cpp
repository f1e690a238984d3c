// SPDX-License-Identifier: Apache-2.0
#include "service/connection_core.h"

#include <sys/epoll.h>
#include <sys/ioctl.h>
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
#include "service/rate_limited_warning.h"

namespace lumo::service {

namespace {

// Write buffers larger than this are given back once empty, so that one
// large message does not pin its memory for the life of the connection.
constexpr size_t kKeptBufferBytes = read_buffer::kKeptBytes;
// Timed-out serials remembered one by one; older ones are covered by the
// floor.
constexpr size_t kRememberedTimeouts = 4096;

// Posts `handler(object)` to `queue`; `object` is owned by the closure.
void deliver(lumo_queue_t queue, lumo_handler_t handler, lumo_object_t object) {
    lumo_ref owned = lumo_ref::adopt(object);
    if (!handler) return;
    lumo::queue::post(queue, [handler = std::move(handler), owned = std::move(owned)]() { handler(owned.get()); });
}

// Connections this process ended because their peer did not read
// (lose_when_peer_is_behind), for lumo_listener_get_counts.
std::atomic<uint64_t> lost_for_not_reading{0};

void count_loss_for_not_reading() { lost_for_not_reading.fetch_add(1, std::memory_order_relaxed); }

const char* const kLargerThanTheFrameLimit = "the message is larger than the frame limit";

// The one warning for connections closed mid-frame, shared by every
// connection: a stalled crowd says so in a few lines.
rate_limited_warning& stalled_frame_warning() {
    static rate_limited_warning warning;
    return warning;
}

// A frame timer that fires while bytes wait in the socket gives the read
// that takes them this long before it judges.
constexpr auto kFrameTimerGrace = std::chrono::milliseconds(1);

int64_t clock_ticks(std::chrono::steady_clock::time_point at) {
    const int64_t ticks = static_cast<int64_t>(at.time_since_epoch().count());
    return ticks != 0 ? ticks : 1;  // 0 means "complete"
}

// Errors that only say the peer went away.
bool quiet_socket_error(int error) { return error == ECONNRESET || error == EPIPE; }

// Reads one readiness takes at most before the connection lets the loop's
// other work have a turn (it carries on in a posted turn): a peer that
// keeps sending cannot hold the loop.
constexpr int kReadsPerTurn = 8;

}  // namespace

uint64_t connections_lost_for_not_reading() { return lost_for_not_reading.load(std::memory_order_relaxed); }

connection_limits connection_limits::from_settings(const lumo_settings& settings) {
    connection_limits limits;
    limits.max_frame_bytes = settings.max_frame_bytes;
    limits.max_queued_bytes = settings.max_queued_bytes;
    limits.max_depth = settings.max_depth;
    limits.reply_timeout_ms = settings.reply_timeout_ms;
    limits.partial_frame_timeout_ms = settings.partial_frame_timeout_ms;
    return limits;
}

connection_core::connection_core(lumo_queue_t queue, owned_fd socket, const peer_credentials& peer,
                                 std::string label, const connection_limits& limits)
    : queue_(queue), socket_(std::move(socket)), peer_(peer), label_(std::move(label)), limits_(limits) {
    // Incomplete until the peer's handshake has come.
    incomplete_noted_ = clock_ticks(std::chrono::steady_clock::now());
    incomplete_since_.store(incomplete_noted_, std::memory_order_relaxed);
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

void connection_core::write_handshake_now() {
    // Nothing of the loop's touches the socket or out_ before start(), and
    // start() hands both over through a post: no lock is needed.
    if (started_ || out_.empty() || !socket_) return;
    const ssize_t written = ::send(socket_.get(), out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // "Would block" or a failure: the loop's first flush writes the rest, or
    // meets the same failure and ends the connection as usual.
    if (written <= 0) return;
    out_.erase(0, static_cast<size_t>(written));
}

void connection_core::start() {
    if (!lumo::queue::on_loop_thread(queue_)) {
        lumo::queue::post(queue_, [self = shared_from_this()] { self->start(); });
        return;
    }
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (started_ || state_ != state::open) return;
    started_ = true;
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
    if (lumo_get_type(message) != LUMO_TYPE_DICTIONARY) {
        fail_send(what, lumo_error_connection_invalid(), "the message is not a dictionary", 0);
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
    if (!lumo::wire::encode(message, frame, limits_.max_depth, &why)) {
        fail_not_sent(what, why.c_str(), 0);
        return;
    }
    if (frame.size() - kFrameHeaderSize > limits_.max_frame_bytes) {
        fail_not_sent(what, kLargerThanTheFrameLimit, frame.size() - kFrameHeaderSize);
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

void connection_core::fail_not_sent(outgoing& what, const char* why, size_t size) {
    lumo_object_t error = nullptr;
    if (what.wants_reply) {
        std::string description = std::string("not sent: ") + why;
        if (size != 0) description += " (" + std::to_string(size) + " bytes)";
        error = lumo_error_create_with_code(LUMO_ERROR_CODE_NOT_SENT, description.c_str());
    }
    fail_send(what, error, why, size);
}

bool connection_core::refuse_when_not_open(outgoing& what) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (state_ == state::open && !write_closed_) return false;
    const bool gone = state_ == state::lost || (state_ == state::open && write_closed_);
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
    if (!lumo::wire::encode(message, out_, limits_.max_depth, &why)) {
        out_.resize(start);
        fail_not_sent(what, why.c_str(), 0);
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
    if (body > limits_.max_frame_bytes) {
        out_.resize(start);
        if (out_.empty() && out_.capacity() > kKeptBufferBytes) std::string().swap(out_);
        fail_not_sent(what, kLargerThanTheFrameLimit, body);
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
    if (started_ && !write_in_flight_) flush();
    const size_t unsent = unsent_bytes();
    if (state_ != state::open || unsent <= limits_.max_queued_bytes) return;
    // Dropping a frame would leave the other side waiting for ever for an
    // answer it was promised; ending the connection tells both sides, and
    // every request still pending (this one too) hears of the loss once.
    count_loss_for_not_reading();
    lose("too much unsent data (the peer is not reading): " + std::to_string(unsent) +
             " bytes unsent, over the bound of " + std::to_string(limits_.max_queued_bytes) + " bytes",
         true);
}

void connection_core::register_pending(uint64_t serial, outgoing& what) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    // An empty handler still gets an entry, so that its reply is taken as
    // expected and dropped.
    pending_reply entry{what.reply_queue, std::move(what.handler)};
    if (limits_.reply_timeout_ms > 0) {
        pending_.add(serial, std::move(entry),
                     std::chrono::steady_clock::now() + std::chrono::milliseconds(limits_.reply_timeout_ms));
        arm_reply_timer();
    } else {
        pending_.add(serial, std::move(entry));
    }
}

void connection_core::schedule_flush() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    // Frames queued until the posted flush runs leave in one write; while a
    // write is in flight its completion picks them up. Inside a batch the
    // flush comes when the batch ends, still within this turn.
    if (write_in_flight_ || !started_) return;
    if (holding_) {
        flush_wanted_ = true;
        return;
    }
    if (flush_posted_) return;
    flush_posted_ = true;
    lumo::queue::post(queue_, [self = shared_from_this()] {
        self->flush_posted_ = false;
        self->flush();
    });
}

void connection_core::flush() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (write_in_flight_ || write_closed_ || out_.empty() || !socket_) return;
    if (state_ != state::open && !close_when_flushed_) return;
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
        if (state_ != state::open && close_when_flushed_) close_socket();
        return;
    }
    writing_.swap(out_);
    writing_sent_ = static_cast<size_t>(written);
    write_in_flight_ = true;
    if (!lumo::queue::loop_of(queue_).want_writable(watch_id_, true)) {
        write_failed(errno != 0 ? errno : EBADF);
    }
}

void connection_core::on_writable() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    while (write_in_flight_ && writing_sent_ < writing_.size()) {
        const ssize_t written = ::send(socket_.get(), writing_.data() + writing_sent_, writing_.size() - writing_sent_,
                                       MSG_NOSIGNAL);
        if (written >= 0) {
            writing_sent_ += static_cast<size_t>(written);
            continue;
        }
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) return;  // the next room the loop reports
        write_in_flight_ = false;
        writing_.clear();
        (void)lumo::queue::loop_of(queue_).want_writable(watch_id_, false);
        write_failed(error);
        return;
    }
    if (write_in_flight_) on_written();
}

connection_core::write_batch::write_batch(connection_core& core) : core_(core), outermost_(!core.holding_) {
    LUMO_ASSERT_ON_QUEUE_THREAD(core.queue_);
    core.holding_ = true;
}

connection_core::write_batch::~write_batch() {
    if (!outermost_) return;
    core_.holding_ = false;
    if (!core_.flush_wanted_) return;
    core_.flush_wanted_ = false;
    core_.flush();
}


void connection_core::on_written() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    write_in_flight_ = false;
    writing_.clear();
    writing_sent_ = 0;
    if (writing_.capacity() > kKeptBufferBytes) std::string().swap(writing_);
    // Room is not asked for again until a write is held back.
    (void)lumo::queue::loop_of(queue_).want_writable(watch_id_, false);
    if (!out_.empty()) {
        flush();
    } else if (state_ != state::open && close_when_flushed_) {
        close_socket();
    }
}

void connection_core::write_failed(int error) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (state_ != state::open) {
        close_socket();
    } else if (quiet_socket_error(error)) {
        // The peer has gone (or stopped reading). Reading tells the rest:
        // what it sent before going, and whether it left a frame half done.
        // Nothing more is written.
        write_closed_ = true;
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
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0 && write_in_flight_) on_writable();
    // A peer that has hung up may have sent its last bytes with its end:
    // then a short read says nothing, and only the end of file ends reading.
    const bool hung_up = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    if (hung_up) read_to_the_end_ = true;
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0) on_readable();
}

void connection_core::on_readable() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (state_ != state::open || !socket_) return;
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
        const size_t before = in_.unread_size();
        process_frames();
        track_partial_frame(in_.unread_size() != before);
        read_handle_.reset();
        run_ready_handlers();
    }
    if (state_ != state::open) return;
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
    while (state_ == state::open) {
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
        handshake_seen_.store(true, std::memory_order_relaxed);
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

bool connection_core::late_reply_tolerated(uint64_t serial) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (serial >= next_serial_) return false;
    if (timed_out_.erase(serial) != 0) return true;
    return serial <= timed_out_floor_;
}

void connection_core::handle_reply(const frame_header& header, const char* body) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (!pending_.contains(header.reply_serial)) {
        if (late_reply_tolerated(header.reply_serial)) return;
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
    pending_.take(serial, done);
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
// Partial frames
// ---------------------------------------------------------------------------

void connection_core::track_partial_frame(bool frame_completed) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (state_ != state::open) return;
    const bool partial = in_.unread_size() != 0;
    if (!partial) {
        frame_partial_ = false;
    } else if (frame_completed || !frame_partial_) {
        // A new frame has begun: its own deadline starts now.
        frame_partial_ = true;
        partial_since_ = std::chrono::steady_clock::now();
        arm_frame_timer(partial_since_ + std::chrono::milliseconds(limits_.partial_frame_timeout_ms));
    }
    int64_t since = 0;
    if (!hello_received_) {
        since = incomplete_noted_;  // still the time it was made
    } else if (frame_partial_) {
        since = clock_ticks(partial_since_);
    }
    if (since != incomplete_noted_) {
        incomplete_noted_ = since;
        incomplete_since_.store(since, std::memory_order_relaxed);
    }
}

void connection_core::arm_frame_timer(std::chrono::steady_clock::time_point at) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (limits_.partial_frame_timeout_ms == 0 || frame_timer_ || !frame_partial_ || state_ != state::open) return;
    frame_timer_ = lumo::queue::loop_of(queue_).add_timer(at, [self = shared_from_this()] { self->on_frame_timer(); });
}

void connection_core::on_frame_timer() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    frame_timer_ = {};  // spent
    if (state_ != state::open || !frame_partial_) return;
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = partial_since_ + std::chrono::milliseconds(limits_.partial_frame_timeout_ms);
    if (now < deadline) {
        // A later frame's deadline: the timer was set for an earlier one.
        arm_frame_timer(deadline);
        return;
    }
    int waiting = 0;
    if (socket_ && ::ioctl(socket_.get(), FIONREAD, &waiting) == 0 && waiting > 0) {
        // The rest may be here already, only not yet read: the read comes
        // first. A peer that trickles bytes gains nothing by it: the frame's
        // deadline stays where it was.
        arm_frame_timer(now + kFrameTimerGrace);
        return;
    }
    lose_stalled_frame();
}

void connection_core::lose_stalled_frame() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    uint64_t unsaid = 0;
    if (stalled_frame_warning().allow(unsaid)) {
        lumo_log_warning("lumo: closing connection %s (peer pid %d, uid %d): a frame begun %lld ms ago is still not "
                         "whole (%lld bytes came)%s",
                         label_, peer_.pid, static_cast<int32_t>(peer_.uid),
                         static_cast<long long>(limits_.partial_frame_timeout_ms),
                         static_cast<long long>(in_.unread_size()), unsaid_text(unsaid));
    }
    lose("a frame stalled", false);
}

// ---------------------------------------------------------------------------
// Reply timeout
// ---------------------------------------------------------------------------

void connection_core::arm_reply_timer() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    std::chrono::steady_clock::time_point next;
    if (reply_timer_ || state_ != state::open || !pending_.next_deadline(next)) return;
    reply_timer_ = lumo::queue::loop_of(queue_).add_timer(next, [self = shared_from_this()] { self->on_reply_timer(); });
}

void connection_core::on_reply_timer() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    reply_timer_ = {};  // spent
    if (state_ != state::open) return;
    const auto now = std::chrono::steady_clock::now();
    pending_.expire(now, [this](uint64_t serial, pending_reply& done) {
        remember_timed_out(serial);
        deliver(done.queue, std::move(done.handler), lumo_error_timed_out());
    });
    arm_reply_timer();
}

void connection_core::remember_timed_out(uint64_t serial) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    timed_out_.insert(serial);
    if (timed_out_.size() > kRememberedTimeouts) {
        timed_out_floor_ = std::max(timed_out_floor_, *timed_out_.begin());
        timed_out_.erase(timed_out_.begin());
    }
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
        } else if (lost_ && !loss_notice_posted_ && handler) {
            // Lost before anyone asked to hear of it: the notice is still owed.
            loss_notice_posted_ = true;
            post_now = true;
        } else if (lost_) {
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
    if (state_ != state::open) return;
    state_ = state::lost;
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
        lost_ = true;
        if (disconnect_handler_ && !cancelled()) {
            notice = std::move(disconnect_handler_);
            loss_notice_posted_ = true;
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
    close_when_flushed_ = true;
    cancel();
}

void connection_core::cancel_on_loop() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (state_ == state::cancelled) return;
    const bool was_open = state_ == state::open;
    state_ = state::cancelled;
    if (!was_open) return;  // lost first: pending handlers already had their error
    if (close_when_flushed_ && (write_in_flight_ || !out_.empty())) {
        // Stop reading now; the socket closes when the last write is done.
        (void)::shutdown(socket_.get(), SHUT_RD);
        if (!write_in_flight_) flush();
    } else {
        close_socket();
    }
    fail_all_pending(lumo_error_connection_invalid());
    run_closed_hook();
}

void connection_core::fail_all_pending(lumo_object_t error) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    // Oldest first, so that handlers see their errors in the order sent.
    std::vector<std::pair<uint64_t, pending_reply>> failed = pending_.take_all();
    lumo::queue::loop_of(queue_).cancel_timer(reply_timer_);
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
    lumo::queue::loop_of(queue_).cancel_timer(frame_timer_);
    if (socket_) {
        lumo::queue::loop_of(queue_).unwatch(watch_id_);
        watch_id_ = 0;
        (void)::shutdown(socket_.get(), SHUT_RDWR);
        socket_.reset();
    }
    // Nothing queued or held back can leave any more.
    out_.clear();
    write_in_flight_ = false;
    writing_.clear();
    writing_sent_ = 0;
}

}  // namespace lumo::service
