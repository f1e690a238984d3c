// SPDX-License-Identifier: Apache-2.0
#include "center/agent_disconnect_handler.h"

#include "center/center_ref.h"
#include "center/log_patterns.h"

namespace velk::center {

// Ties the agent's disconnect event to the center. The counted reference taken here is released
// with the closure, so _disconnected never runs on a freed center.
lumo_event_handler_t make_agent_disconnect_handler(VelkMessageServicesCenter* center) {
    return [owner = center_ref(center)] {
        log_event(0, "Message Services agent disconnected");
        owner->_disconnected();
    };
}

}  // namespace velk::center
