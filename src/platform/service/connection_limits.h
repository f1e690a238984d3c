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
    // How long a frame has to arrive whole once its first byte has come; 0:
    // for ever. A peer that stalls mid-frame would hold its place for ever.
    uint64_t partial_frame_timeout_ms = 0;

    static connection_limits from_settings(const lumo_settings& settings);
};

}  // namespace lumo::service
