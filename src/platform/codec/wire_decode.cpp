// SPDX-License-Identifier: Apache-2.0
// Decoding a message: the eager reader (codec/wire_decoder.h), alone in its
// file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "codec/wire_codec.h"
#include "codec/wire_decoder.h"

namespace lumo::wire {

lumo_object_t decode(const char* data, size_t length, uint32_t max_depth, std::string* why) {
    return reading::decode_as<reading::decode_mode::eager>(data, length, max_depth, why);
}

lumo_object_t decode(const char* data, size_t length, uint32_t max_depth, std::string* why, bool defer_nested_maps) {
    return defer_nested_maps ? reading::decode_deferring(data, length, max_depth, why)
                             : reading::decode_as<reading::decode_mode::eager>(data, length, max_depth, why);
}

}  // namespace lumo::wire
