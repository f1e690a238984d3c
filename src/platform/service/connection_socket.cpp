// SPDX-License-Identifier: Apache-2.0
// A connection's socket on its loop: watched once, edge-triggered; read
// until drained on each readiness, the whole frames of those reads handed
// over as one batch; written once per batch (and sooner in a long one),
// what the socket does not take held back until the loop reports room.
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "queue/on_queue_thread.h"
#include "queue/queue_internal.h"
#include "service/connection_core.h"
#include "service/connection_write_batch.h"

namespace lumo::service {

namespace {

// Errors that only say the peer went away.
bool quiet_socket_error(int error) { return error == ECONNRESET || error == EPIPE; }

// Reads one readiness takes at most before the connection lets the loop's
// other work have a turn (it carries on in a posted turn): a peer that
// keeps sending cannot hold the loop.
constexpr int kReadsPerTurn = 8;

// What a batch writes once it has this much, without waiting for its end:
// the peer starts on the first part while this side makes the rest, rather
// than each side waiting out the other's whole batch. At 256 requests in
// flight that splits the agent's replies in about seven writes and the
// client's requests in about three; smaller batches still leave in one.
constexpr size_t kEarlyFlushBytes = 8 * 1024;

}  // namespace

void connection_core::write_handshake_now() {
    // Nothing of the loop's touches the socket or out_ before start(), and
    // start() hands both over through a post: no lock is needed.
    if (state_ != link_state::made || out_.empty() || !socket_) return;
    const ssize_t written = ::send(socket_.get(), out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // "Would block" or a failure: the loop's first flush writes the rest, or
    // meets the same failure and ends the connection as usual.
    if (written <= 0) return;
    out_.erase(0, static_cast<size_t>(written));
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
        if (out_.capacity() > kKeptBufferBytes) {
            std::string().swap(out_);
            count_memory();
        }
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

void connection_core::flush_if_batch_is_long() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (write_ != write_state::flush_at_batch_end || out_.size() < kEarlyFlushBytes) return;
    write_ = write_state::idle;
    flush();
}

void connection_core::on_written() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    write_ = write_state::idle;
    writing_.clear();
    writing_sent_ = 0;
    if (writing_.capacity() > kKeptBufferBytes) {
        std::string().swap(writing_);
        count_memory();
    }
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
        std::string().swap(out_);
        count_memory();
    } else {
        lose(std::string("write failed: ") + std::strerror(error), true);
    }
}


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

void connection_core::read_until_drained(read_buffer& into, bool& drained, bool& ended, int& error) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    for (int reads = 0; reads < kReadsPerTurn && !drained && !ended; ++reads) {
        into.prepare();
        const size_t room = into.room();
        const ssize_t got = ::read(socket_.get(), into.space(), room);
        if (got > 0) {
            into.commit(static_cast<size_t>(got));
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
}

void connection_core::on_readable() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (state_ != link_state::open || !socket_) return;
    bool drained = false;
    bool ended = false;
    int error = 0;
    // The handlers of what these reads brought run here, in this turn,
    // rather than one posted closure each; what they send leaves in one
    // write at the end.
    {
        write_batch batch(*this);
        bool frame_completed = false;
        {
            // With no frame under way, the reads go to the thread's scratch
            // buffer; what is left of them once their whole frames are taken
            // apart moves to in_ before any handler runs (a handler that
            // runs its queue may read another connection through the same
            // scratch).
            scratch_read_lease scratch(in_.unread_size() == 0);
            read_buffer& into = scratch ? scratch.buffer() : in_;
            read_until_drained(into, drained, ended, error);
            const size_t unread = into.unread_size();
            process_frames(into);
            frame_completed = into.unread_size() != unread;
            if (scratch && state_ == link_state::open) {
                into.move_unread_to(in_);
            } else if (scratch) {
                // Ended while reading: what is left is nobody's.
                into.consume(into.unread_size());
                into.want(0);
            }
        }
        // A large frame read whole: its room goes now, since the reads that
        // follow go to the scratch buffer and would never give it back.
        in_.give_back_if_empty();
        // A frame begun and not whole, and since when; a new one's deadline
        // starts now.
        if (state_ == link_state::open && completeness_.note_read(in_.unread_size() != 0, frame_completed)) {
            arm_frame_timer(completeness_.frame_deadline());
        }
        count_memory();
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

}  // namespace lumo::service
