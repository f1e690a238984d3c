// SPDX-License-Identifier: Apache-2.0
// A body already encoded, on its way into a connection (service/body_send.h, lumo/lumo_encoded.h):
// its bytes, borrowed for the send, and what the send checks of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/refusal.h"

namespace lumo::service {

struct outgoing_body {
    const char* data = nullptr;
    size_t size = 0;
    // Containers nested in it, for the connection's depth limit.
    uint32_t levels = 0;
    // Why it cannot be sent, none when it can: a body that is no message
    // (written out of order, not a dictionary) is the caller's mistake, told
    // as a message that is not a dictionary is; a value the wire cannot
    // carry is "not sent" (lumo::wire::is_callers_mistake tells them apart).
    lumo::wire::refusal refused;
};

}  // namespace lumo::service
