// SPDX-License-Identifier: Apache-2.0
// What ended a connection that was lost before any cancel (the peer gone,
// or its refusal with the reason), kept for the sends that come after the
// loss: they hear it, as the requests in flight did, even once a cancel
// has followed (an owner clearing the connection when the disconnect
// notice comes), rather than the cancel's error, which would blame the
// owner for what the peer did.
#pragma once

#include <mutex>

#include "lumo/lumo.h"
#include "lumo/lumo_ref.h"

namespace lumo::service {

class loss_error {
public:
    // Keeps `error` (borrowed) as what ended the connection. By the loop,
    // once, before anyone hears of the loss.
    void keep(lumo_object_t error) {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = lumo_ref::retain(error);
    }

    // A reference of the caller's own to what ended the connection, or
    // `otherwise` when it was not lost first. Any thread.
    lumo_object_t or_else(lumo_object_t otherwise) {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_ ? lumo_retain(error_.get()) : otherwise;
    }

private:
    std::mutex mutex_;
    lumo_ref error_;
};

}  // namespace lumo::service
