// The body encoding of frames: one Lumo value as msgpack.
//
//   dictionary -> map with str keys (insertion order kept)
//   string     -> str            array  -> array
//   int64      -> int family     uint64 -> ext type 1, 8 bytes big-endian
//   bool       -> bool           double -> float64
//   data       -> bin            null   -> nil
// Errors and connections cannot be encoded. Decoding goes through msgpack's
// visitor interface so that limits hold while parsing: nesting deeper than
// `max_depth`, a key that is not a str, a key or string with an embedded NUL,
// trailing bytes, truncation, or an unknown ext type are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lumo/lumo.h"

namespace lumo::wire {

// Appends the encoding of `object` to `out`. False (and `why` set, if given)
// when something in it cannot be encoded or it nests deeper than
// `max_depth`; `out` is then left as it was.
bool encode(lumo_object_t object, std::string& out, uint32_t max_depth, std::string* why);

// Decodes exactly `length` bytes into a new object owned by the caller; null
// (and `why` set, if given) when the bytes are not one well-formed value
// within the limits.
lumo_object_t decode(const char* data, size_t length, uint32_t max_depth, std::string* why);

}  // namespace lumo::wire
