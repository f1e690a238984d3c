// SPDX-License-Identifier: Apache-2.0
// Decoding a message: the reader is codec/wire_decoder.h.
#include <cstddef>
#include <cstdint>
#include <string>

#include "codec/wire_codec.h"
#include "codec/wire_decoder.h"

namespace lumo::wire {

lumo_object_t decode(const char* data, size_t length, uint32_t max_depth, std::string* why) {
    return reading::decode_body(data, length, max_depth, why);
}

}  // namespace lumo::wire
