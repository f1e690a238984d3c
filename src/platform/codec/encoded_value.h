// SPDX-License-Identifier: Apache-2.0
// Encoded values (lumo/lumo_encoded.h, codec/body_writer.h): the bytes of one value, encoded once,
// with what a send needs to know of them without reading them again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "object/object_internal.h"

namespace lumo::wire {

extern const lumo_type_s encoded_type;

struct encoded_object final : lumo_object {
    encoded_object(std::string bytes, uint32_t levels, bool is_text, bool is_map)
        : lumo_object(&encoded_type), bytes(std::move(bytes)), levels(levels), is_text(is_text), is_map(is_map) {}
    void describe(std::string& out, int indent) const override;

    const std::string bytes;
    // Containers nested in the value: 0 for a scalar, 1 for a map of
    // scalars (the count the encoder's depth limit uses).
    const uint32_t levels;
    const bool is_text;  // a msgpack str: may stand as a key
    const bool is_map;   // a map: may be sent whole as a message
};

// `value` encoded once (a new object owned by the caller), within
// `max_depth` containers and `max_bytes` bytes; null, with `why` set to the
// encoder's own words, when the encoder refuses it.
lumo_object_t make_encoded_value(lumo_object_t value, uint32_t max_depth, size_t max_bytes, std::string* why);

// `object` as an encoded value, or null when it is something else.
const encoded_object* as_encoded(lumo_object_t object);

}  // namespace lumo::wire
