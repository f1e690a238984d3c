// SPDX-License-Identifier: Apache-2.0
// The body encoding of frames: one Lumo value as msgpack.
//
//   dictionary -> map with str keys (insertion order kept)
//   string     -> str            array  -> array
//   int64      -> int family     uint64 -> ext type 1, 8 bytes big-endian
//   bool       -> bool           double -> float64
//   data       -> bin            null   -> nil
// Errors and connections cannot be encoded. Decoding takes every valid
// msgpack form of these (any header width, minimal or not; float32 as a
// double; a cf integer above INT64_MAX as uint64) in one pass over the body,
// checking every limit as its item is reached: nesting deeper than
// `max_depth`, a key that is not a str, a key or string with an embedded NUL
// or not UTF-8, trailing bytes, truncation, and values the platform has no
// type for (a timestamp, any ext but type 1, an ext 1 not 8 bytes long) are
// refused.
//
// The encoder writes a uint64 as the ext even where cf could hold it: a peer
// of an earlier release reads cf above INT64_MAX as a refusal, and every
// release reads the ext.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "codec/refusal.h"
#include "lumo/lumo.h"

namespace lumo::wire {

// Appends the encoding of `object` to `out`. False (and `why` set, if given)
// when something in it cannot be encoded (an error, a connection, a text that
// is not UTF-8 or holds a NUL), it nests deeper than `max_depth` containers,
// or its encoding would pass `max_bytes`; `out` is then left as it was.
// `max_bytes` lets a sender stop at its frame limit rather than build a huge
// buffer first (an object that shares children can encode far larger than
// it is in memory).
bool encode(lumo_object_t object, std::string& out, uint32_t max_depth, std::string* why,
            size_t max_bytes = SIZE_MAX);
// The same, telling why by its code (codec/refusal.h): what a send carries
// up to its caller as it was found.
bool encode(lumo_object_t object, std::string& out, uint32_t max_depth, refusal& why, size_t max_bytes);

// Decodes exactly `length` bytes into a new object owned by the caller; null
// (and `why` set, if given) when the bytes are not one well-formed value
// within the limits. Depth counts containers: a map of scalars is depth 1, a
// map inside it depth 2; deeper than `max_depth` is refused (the same count
// as encode's). A float32 is read as a double. Texts must be UTF-8 without
// NUL. An integer from 0 to INT64_MAX is an int64 in whatever form it came;
// above that it is a uint64 (cf, or the uint64 ext, which is a uint64 at any
// value). A key that appears twice in one map keeps its first place and its
// last value, as when a dictionary's key is set again. A refusal of one
// value in the body names it and ends with " at byte N", N being the offset
// in the body where that value starts. Never throws.
lumo_object_t decode(const char* data, size_t length, uint32_t max_depth, std::string* why);

}  // namespace lumo::wire
