// SPDX-License-Identifier: Apache-2.0
#include "service/connection_limits.h"

namespace lumo::service {

// Copies the limits field by field, values unchanged; a field added to the struct needs its own
// line here, or it stays at its default of 0.
connection_limits connection_limits::from_settings(const lumo_settings& settings) {
    connection_limits limits;
    limits.max_frame_bytes = settings.max_frame_bytes;
    limits.max_queued_bytes = settings.max_queued_bytes;
    limits.max_depth = settings.max_depth;
    limits.reply_timeout_ms = settings.reply_timeout_ms;
    // A 0 is passed on as it is and means no deadline.
    limits.partial_frame_timeout_ms = settings.partial_frame_timeout_ms;
    return limits;
}

}  // namespace lumo::service
