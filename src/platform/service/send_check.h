// SPDX-License-Identifier: Apache-2.0
// The one check a message passes to be sent, shared by every send of a
// connection and by lumo_message_fits, which asks it ahead of time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "codec/refusal.h"
#include "lumo/lumo.h"

namespace lumo::service {

// Appends the body `message` travels as to `out`: true when it is a
// dictionary, every value in it is one the wire carries, it nests within
// `max_depth` and its encoding within `max_body_bytes` (the encoder stops
// at that bound rather than build all of a huge body: an object that shares
// its children can encode far larger than it is in memory). Otherwise
// false, `out` as it was and `why` the reason, as the check found it.
bool encode_for_sending(lumo_object_t message, uint32_t max_depth, size_t max_body_bytes, std::string& out,
                        lumo::wire::refusal& why);

}  // namespace lumo::service
