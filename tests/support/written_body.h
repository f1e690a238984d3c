// SPDX-License-Identifier: Apache-2.0
// The value of a Lumo object written into a body with the body writer, call
// by call (codec/body_writer.h): maps and arrays by their headers, each key
// encoded on its own, texts, integers and bools written as such; the kinds
// the writer has no call for (double, data, null) as encoded values, made
// by `encode_leaf` (the caller's choice of lumo_encoded_value_create or the
// codec's own).
#pragma once

#include <cstdint>
#include <functional>

#include "codec/body_writer.h"
#include "lumo/lumo.h"
#include "lumo/lumo_ref.h"

namespace velk::test {

using leaf_encoder = std::function<lumo_object_t(lumo_object_t value)>;

void write_object(lumo_body* body, lumo_object_t value, const leaf_encoder& encode_leaf);

// A route request as the library builds it: "command", "error", then
// "GUID" and "chatGUID" when given.
lumo_ref route_request(const char* guid, const char* chat, uint32_t error);

}  // namespace velk::test
