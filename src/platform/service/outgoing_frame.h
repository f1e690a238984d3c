// SPDX-License-Identifier: Apache-2.0
// What a connection needs, beside its bytes, to send one frame: its kind,
// the request it answers, and who hears the reply.
#pragma once

#include <cstdint>
#include <utility>

#include "lumo/lumo.h"
#include "lumo/lumo_reply_callback.h"
#include "service/frame.h"

namespace lumo::service {

struct outgoing_frame {
    frame_kind kind = frame_kind::message;
    uint64_t reply_serial = 0;
    bool wants_reply = false;
    // Null: the connection's own queue.
    lumo_queue_t reply_queue = nullptr;
    lumo_reply_callback handler;

    // A request whose reply `handler` hears, once, on `reply_queue`. The
    // handler is moved once, into the frame: a closure kept in place costs
    // a call per move.
    static outgoing_frame request(lumo_queue_t reply_queue, lumo_reply_callback&& handler) {
        outgoing_frame what;
        what.wants_reply = true;
        what.reply_queue = reply_queue;
        what.handler = std::move(handler);
        return what;
    }
    // A message that expects no reply: fire and forget.
    static outgoing_frame message() { return outgoing_frame(); }
    // The reply to the peer's request `request_serial`.
    static outgoing_frame reply(uint64_t request_serial) {
        outgoing_frame what;
        what.kind = frame_kind::reply;
        what.reply_serial = request_serial;
        return what;
    }
};

}  // namespace lumo::service
