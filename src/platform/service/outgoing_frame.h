// SPDX-License-Identifier: Apache-2.0
// What a connection needs, beside its bytes, to send one frame: its kind,
// the request it answers, and who hears the reply.
#pragma once

#include <cstdint>

#include "lumo/lumo.h"
#include "lumo/lumo_reply_callback.h"
#include "service/frame.h"

namespace lumo::service {

struct outgoing_frame {
    frame_kind kind = frame_kind::message;
    uint64_t reply_serial = 0;
    bool wants_reply = false;
    lumo_queue_t reply_queue = nullptr;
    lumo_reply_callback handler;
};

}  // namespace lumo::service
