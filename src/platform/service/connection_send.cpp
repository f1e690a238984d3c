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
#include "service/connection_write_batch.h"
#include "service/deliver.h"
#include "service/send_check.h"

namespace lumo::service {


void connection_core::send_body(const outgoing_body& body, outgoing&& what) {
    if (what.wants_reply && what.reply_queue == nullptr) what.reply_queue = queue_;
    if (cancelled()) {
        fail_send(what, loss_.or_else(lumo_error_connection_invalid()), nullptr, 0);
        return;
    }
    // The checks encode_for_sending makes of a dictionary, with its codes.
    using lumo::wire::refusal;
    using lumo::wire::refusal_code;
    if (body.refused) {
        fail_unsendable(what, body.refused);
        return;
    }
    if (body.levels > limits_.max_depth) {
        fail_unsendable(what, refusal{refusal_code::too_deep, nullptr, limits_.max_depth});
        return;
    }
    if (body.size > limits_.max_frame_bytes) {
        fail_unsendable(what, refusal{refusal_code::too_large, nullptr, limits_.max_frame_bytes});
        return;
    }
    if (lumo::queue::on_loop_thread(queue_)) {
        send_bytes_on_loop(body.data, body.size, what);
        return;
    }
    stage(body.data, body.size, std::move(what));
}

void connection_core::send(lumo_object_t message, outgoing&& what) {
    if (what.wants_reply && what.reply_queue == nullptr) what.reply_queue = queue_;
    if (cancelled()) {
        fail_send(what, loss_.or_else(lumo_error_connection_invalid()), nullptr, 0);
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
    thread_local std::string encoded __attribute__((tls_model("initial-exec")));
    encoded.clear();
    lumo::wire::refusal why;
    if (!encode_for_sending(message, limits_.max_depth, limits_.max_frame_bytes, encoded, why)) {
        fail_unsendable(what, why);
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
        // Behind its header's room, which commit_frame writes.
        send_bytes_on_loop(frame + kFrameHeaderSize, size - kFrameHeaderSize, what);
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

void connection_core::fail_unsendable(outgoing& what, const lumo::wire::refusal& refused) {
    const std::string why = lumo::wire::refusal_text(refused);
    // A message that is none: a caller's mistake, told as before.
    if (lumo::wire::is_callers_mistake(refused.code)) {
        fail_send(what, lumo_error_connection_invalid(), why.c_str(), 0);
        return;
    }
    lumo_object_t error = nullptr;
    if (what.wants_reply) error = lumo_error_create_with_code(LUMO_ERROR_CODE_NOT_SENT, ("not sent: " + why).c_str());
    fail_send(what, error, why.c_str(), 0);
}

bool connection_core::refuse_when_not_open(outgoing& what) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    const bool peer_stopped = write_ == write_state::peer_stopped_reading;
    if (live() && !peer_stopped) return false;
    const bool gone = state_ == link_state::lost || (live() && peer_stopped);
    fail_send(what, loss_.or_else(gone ? lumo_error_connection_interrupted() : lumo_error_connection_invalid()),
              nullptr, 0);
    return true;
}

void connection_core::send_on_loop(lumo_object_t message, outgoing& what) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (refuse_when_not_open(what)) return;
    // Encoded straight into the output buffer behind a header placeholder;
    // on failure the buffer goes back to what it was.
    const size_t start = out_.size();
    out_.resize(start + kFrameHeaderSize);
    lumo::wire::refusal why;
    if (!encode_for_sending(message, limits_.max_depth, limits_.max_frame_bytes, out_, why)) {
        out_.resize(start);
        fail_unsendable(what, why);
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

void connection_core::commit_frame(size_t start, outgoing& what) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    const size_t body = out_.size() - start - kFrameHeaderSize;
    // Messages passed encode_for_sending already; this bounds the frames
    // the connection makes itself (the error frames that answer a request).
    if (body > limits_.max_frame_bytes) {
        out_.resize(start);
        if (out_.empty() && out_.capacity() > kKeptBufferBytes) std::string().swap(out_);
        const lumo::wire::refusal too_large{lumo::wire::refusal_code::too_large, nullptr, limits_.max_frame_bytes};
        fail_send(what, lumo_error_connection_invalid(), lumo::wire::refusal_text(too_large).c_str(), body);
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
    count_memory();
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
    replies_.add(serial, what.reply_queue, std::move(what.handler));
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
