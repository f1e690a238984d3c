// SPDX-License-Identifier: Apache-2.0
// Sending on a connection: the one check every message passes, the frames
// staged by other threads, the unsent-bytes bound, and the reply timeout of
// the requests sent.
#include <cstring>
#include <string>
#include <vector>

#include "log/platform_log.h"
#include "queue/on_queue_thread.h"
#include "queue/queue_internal.h"
#include "service/connection_core.h"
#include "service/deliver.h"
#include "service/send_check.h"

namespace lumo::service {


void connection_core::send_request(lumo_object_t message, lumo_queue_t reply_queue, lumo_reply_callback&& handler) {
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

void connection_core::send_body_request(const outgoing_body& body, lumo_queue_t reply_queue,
                                        lumo_reply_callback&& handler) {
    outgoing what;
    what.kind = frame_kind::message;
    what.wants_reply = true;
    what.reply_queue = reply_queue != nullptr ? reply_queue : queue_;
    what.handler = std::move(handler);
    send_body(body, std::move(what));
}

void connection_core::send_body_message(const outgoing_body& body) {
    outgoing what;
    what.kind = frame_kind::message;
    send_body(body, std::move(what));
}

void connection_core::send_body_reply(const outgoing_body& body, uint64_t request_serial) {
    outgoing what;
    what.kind = frame_kind::reply;
    what.reply_serial = request_serial;
    send_body(body, std::move(what));
}

void connection_core::send_body(const outgoing_body& body, outgoing&& what) {
    if (cancelled()) {
        fail_send(what, ended_error(lumo_error_connection_invalid()), nullptr, 0);
        return;
    }
    // The checks encode_for_sending makes of a dictionary, in its words.
    if (body.mistake != nullptr) {
        fail_send(what, lumo_error_connection_invalid(), body.mistake, 0);
        return;
    }
    if (body.unsendable != nullptr) {
        fail_not_sent(what, body.unsendable);
        return;
    }
    if (body.levels > limits_.max_depth) {
        fail_not_sent(what, "nesting deeper than " + std::to_string(limits_.max_depth));
        return;
    }
    if (body.size > limits_.max_frame_bytes) {
        fail_not_sent(what, "the message is larger than the frame limit: its encoding is larger than the limit of " +
                                std::to_string(limits_.max_frame_bytes) + " bytes");
        return;
    }
    if (lumo::queue::on_loop_thread(queue_)) {
        send_bytes_on_loop(body.data, body.size, what);
        return;
    }
    stage(body.data, body.size, std::move(what));
}

void connection_core::send(lumo_object_t message, outgoing&& what) {
    if (cancelled()) {
        fail_send(what, ended_error(lumo_error_connection_invalid()), nullptr, 0);
        return;
    }
    if (lumo::queue::on_loop_thread(queue_)) {
        send_on_loop(message, what);
        return;
    }
    // Off the loop: encode here, in the caller's thread, so that the message
    // is not touched once this call returns; the loop only appends bytes.
    // Into the thread's own buffer, kept between sends (unless one large
    // message grew it), so that a stream of sends makes no heap call.
    thread_local std::string encoded;
    encoded.clear();
    std::string why;
    if (!encode_for_sending(message, limits_.max_depth, limits_.max_frame_bytes, encoded, why)) {
        fail_unsendable(what, message, why);
        return;
    }
    stage(encoded.data(), encoded.size(), std::move(what));
    if (encoded.capacity() > kKeptBufferBytes) std::string().swap(encoded);
}

void connection_core::stage(const char* body, size_t size, outgoing&& what) {
    bool first = false;
    if (!staging_.stage(body, size, limits_.max_queued_bytes, what, first)) {
        fail_send(what, lumo_error_connection_invalid(), "too much unsent data (the connection's queue is busy)", size);
        return;
    }
    // Runs on the loop, never inside this call; takes every frame staged by
    // then, so a drain already posted carries this one too.
    if (first) lumo::queue::post(queue_, [self = shared_from_this()] { self->drain_staged(); });
}

void connection_core::drain_staged() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    write_batch batch(*this);
    // A loss met on the way answers the frames not yet taken (fail_staged),
    // before its notice.
    staging_.drain(kKeptBufferBytes, [this](const char* frame, size_t size, outgoing& what) {
        send_staged_on_loop(frame, size, what);
    });
}

void connection_core::fail_send(outgoing& what, lumo_object_t error, const char* why, size_t size) {
    if (why != nullptr) {
        if (size != 0) {
            lumo_log_warning("cannot send a message of %lld bytes on %s: %s", static_cast<long long>(size),
                             label_, why);
        } else {
            lumo_log_warning("cannot send a message on %s: %s", label_, why);
        }
    }
    lumo_ref owned = lumo_ref::adopt(error);
    if (what.wants_reply) deliver(what.reply_queue, std::move(what.handler), owned.release());
}

void connection_core::fail_unsendable(outgoing& what, lumo_object_t message, const std::string& why) {
    // Not a dictionary: a caller's mistake, told as before.
    if (lumo_get_type(message) != LUMO_TYPE_DICTIONARY) {
        fail_send(what, lumo_error_connection_invalid(), why.c_str(), 0);
        return;
    }
    fail_not_sent(what, why);
}

void connection_core::fail_not_sent(outgoing& what, const std::string& why) {
    lumo_object_t error = nullptr;
    if (what.wants_reply) error = lumo_error_create_with_code(LUMO_ERROR_CODE_NOT_SENT, ("not sent: " + why).c_str());
    fail_send(what, error, why.c_str(), 0);
}

bool connection_core::refuse_when_not_open(outgoing& what) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    const bool peer_stopped = write_ == write_state::peer_stopped_reading;
    if (live() && !peer_stopped) return false;
    const bool gone = state_ == link_state::lost || (live() && peer_stopped);
    fail_send(what, ended_error(gone ? lumo_error_connection_interrupted() : lumo_error_connection_invalid()), nullptr,
              0);
    return true;
}

lumo_object_t connection_core::ended_error(lumo_object_t otherwise) {
    std::lock_guard<std::mutex> lock(control_mutex_);
    return loss_error_ ? lumo_retain(loss_error_.get()) : otherwise;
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
        fail_unsendable(what, message, why);
        return;
    }
    commit_frame(start, what);
}

void connection_core::send_bytes_on_loop(const char* body, size_t size, outgoing& what) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (refuse_when_not_open(what)) return;
    const size_t start = out_.size();
    out_.resize(start + kFrameHeaderSize + size);
    std::memcpy(out_.data() + start + kFrameHeaderSize, body, size);
    commit_frame(start, what);
}

void connection_core::send_staged_on_loop(const char* frame, size_t size, outgoing& what) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (refuse_when_not_open(what)) return;
    const size_t start = out_.size();
    out_.append(frame, size);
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
    count_loss_for_not_reading();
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


void connection_core::arm_reply_timer() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (!live()) return;
    replies_.arm_timer(lumo::queue::loop_of(queue_), [self = shared_from_this()] { self->on_reply_timer(); });
}

void connection_core::on_reply_timer() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    replies_.timer_fired();
    if (!live()) return;
    replies_.expire_due([](uint64_t, pending_reply& done) {
        deliver(done.queue, std::move(done.handler), lumo_error_timed_out());
    });
    arm_reply_timer();
}

}  // namespace lumo::service
