// SPDX-License-Identifier: Apache-2.0
// The frames a connection has read: taken apart one by one, checked, and
// their handlers run as one batch, each once, in arrival order.
#include <sys/ioctl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codec/wire_codec.h"
#include "log/platform_log.h"
#include "lumo/lumo_ref.h"
#include "object/object_internal.h"
#include "queue/on_queue_thread.h"
#include "service/connection_core.h"
#include "service/deliver.h"
#include "service/rate_limited_warning.h"

namespace lumo::service {

namespace {

// The one warning for connections closed mid-frame, shared by every
// connection: a stalled crowd says so in a few lines.
rate_limited_warning& stalled_frame_warning() {
    static rate_limited_warning warning;
    return warning;
}

// A frame timer that fires while bytes wait in the socket gives the read
// that takes them this long before it judges.
constexpr auto kFrameTimerGrace = std::chrono::milliseconds(1);

}  // namespace

void connection_core::run_ready_handlers() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (ready_.empty()) return;
    // Replies in the batch were taken out of pending_ and are delivered
    // even when a handler before them cancels; messages are dropped once
    // cancelled, as a posted handler would be. The next read starts once
    // the batch is done: a handler that runs the queue itself sees no more
    // frames of this connection until it returns.
    // The message handler is read again only when it was replaced (or
    // dropped by a cancel) since the last read of it.
    std::shared_ptr<lumo_handler_t> handler;
    uint32_t handler_seen = 0;
    ready_.run(
        [&](ready_handlers::item& item) {
            if (item.is_message) {
                slots_.refresh_message_handler(handler, handler_seen);
                if (handler && *handler && !cancelled()) (*handler)(item.object.get());
            } else if (item.reply_handler) {
                item.reply_handler(item.object.get());
            }
        },
        [this] { flush_if_batch_is_long(); });
}

void connection_core::process_frames(read_buffer& from) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    while (state_ == link_state::open) {
        const size_t have = from.unread_size();
        if (have < kFrameHeaderSize) break;
        const frame_header header = read_frame_header(from.unread());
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
            from.want(total);
            break;
        }
        from.want(0);
        const char* body = from.unread() + kFrameHeaderSize;
        from.consume(total);
        handle_frame(header, body);
    }
}

void connection_core::handle_frame(const frame_header& header, const char* body) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    const auto kind = static_cast<frame_kind>(header.kind);
    if (kind == frame_kind::hello) {
        if (completeness_.hello_received()) {
            lose("a second handshake", true);
            return;
        }
        completeness_.note_hello();
        return;
    }
    if (!completeness_.hello_received()) {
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
    if (!read_handle_) read_handle_ = slots_.retain_handle();
    if (!read_handle_) return;
    lumo::detail::dictionary_set_origin(message.get(), read_handle_.get(), header.serial,
                                        (header.flags & kFlagWantsReply) != 0);
    ready_.add_message(std::move(message));
}

void connection_core::handle_reply(const frame_header& header, const char* body) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (!replies_.contains(header.reply_serial)) {
        if (replies_.tolerates_late(header.reply_serial, next_serial_)) return;
        lose("reply to unknown serial " + std::to_string(header.reply_serial), true);
        return;
    }
    std::string why;
    // Built whole, as a request is: its caller reads the answer, and
    // building its nested maps only on their first read cost such a reply
    // about 1,400 instructions more than it saved one nobody reads (about
    // 600), since the maps were checked as they came and read again when
    // built.
    lumo_object_t reply = lumo::wire::decode(body, header.length, limits_.max_depth, &why);
    if (reply == nullptr) {
        refuse_reply_body(header.reply_serial, "malformed reply: " + why);
        return;
    }
    complete_pending(header.reply_serial, reply);
}

void connection_core::complete_pending(uint64_t serial, lumo_object_t result) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    // The handler goes from the table straight into the batch, where it
    // runs: moved once, not out and in again.
    ready_handlers::item& item = ready_.add_reply_slot();
    lumo_queue_t reply_queue = nullptr;
    replies_.take(serial, reply_queue, item.reply_handler);
    if (reply_queue == queue_) {
        // Run once this read's frames are taken apart (run_ready_handlers):
        // this is a read completion on the connection's own loop, so never
        // inside the call that registered the handler.
        item.object = lumo_ref::adopt(result);
        return;
    }
    lumo_reply_callback handler = std::move(item.reply_handler);
    ready_.drop_last();
    deliver(reply_queue, std::move(handler), result);
}

// ---------------------------------------------------------------------------
// Partial frames
// ---------------------------------------------------------------------------

void connection_core::arm_frame_timer(std::chrono::steady_clock::time_point at) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (state_ != link_state::open || !completeness_.frame_timer_wanted()) return;
    completeness_.arm_frame_timer(lumo::queue::loop_of(queue_), at,
                                  [self = shared_from_this()] { self->on_frame_timer(); });
}

void connection_core::on_frame_timer() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    completeness_.timer_fired();
    if (state_ != link_state::open || !completeness_.frame_partial()) return;
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = completeness_.frame_deadline();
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
        lumo_log_warning("closing connection %s (peer pid %d, uid %d): a frame begun %lld ms ago is still not "
                         "whole (%lld bytes came)%s",
                         label_, peer_.pid, static_cast<int32_t>(peer_.uid),
                         static_cast<long long>(limits_.partial_frame_timeout_ms),
                         static_cast<long long>(in_.unread_size()), unsaid_text(unsaid));
    }
    lose("a frame stalled", false);
}

}  // namespace lumo::service
