// SPDX-License-Identifier: Apache-2.0
// The limits one connection works under, fixed when it is made so that a
// settings reload never changes a live connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lumo/lumo_settings.h"

namespace lumo::service {

struct connection_limits {
    size_t max_frame_bytes = 0;
    size_t max_queued_bytes = 0;
    uint32_t max_depth = 0;
    uint64_t reply_timeout_ms = 0;
    // How long a frame has to arrive whole once its first byte has come; 0
    // (the default): for ever, as a busy caller may take any time to write
    // the rest. Its place and its bytes are bounded otherwise.
    uint64_t partial_frame_timeout_ms = 0;

    static connection_limits from_settings(const lumo_settings& settings);
};

// Connections this process has ended because their peer stopped reading
// (more unsent data than max_queued_bytes). Any thread.
uint64_t connections_lost_for_not_reading();
// Counts one such end (connection_core::lose_when_peer_is_behind).
void count_loss_for_not_reading();

}  // namespace lumo::service
