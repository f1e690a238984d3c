// SPDX-License-Identifier: Apache-2.0
// Handing a result to a handler on its queue, the way a connection answers
// every request it does not run in its own batch.
#pragma once

#include <utility>

#include "lumo/lumo.h"
#include "lumo/lumo_ref.h"
#include "lumo/lumo_reply_callback.h"
#include "queue/queue_internal.h"

namespace lumo::service {

// Posts `handler(object)` to `queue`; `object` is owned by the closure (and
// released with it, whether or not there is a handler).
inline void deliver(lumo_queue_t queue, lumo_reply_callback handler, lumo_object_t object) {
    lumo_ref owned = lumo_ref::adopt(object);
    if (!handler) return;
    lumo::queue::post(queue, [handler = std::move(handler), owned = std::move(owned)]() { handler(owned.get()); });
}

// A send with no connection to go on: the handler still hears of it, once,
// later, on `queue` (the main queue when null).
inline void fail_without_connection(lumo_queue_t queue, lumo_reply_callback handler) {
    deliver(queue != nullptr ? queue : lumo_get_main_queue(), std::move(handler), lumo_error_connection_invalid());
}

}  // namespace lumo::service
