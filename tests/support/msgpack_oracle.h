// SPDX-License-Identifier: Apache-2.0
// msgpack-c's unpacker as the judge of the platform's decoder: what it reads
// and to which value, and what in a value the platform has no type for. The
// decoder's agreement test and its fuzzer ask the same questions here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <msgpack.hpp>
#include <string>

#include "lumo/lumo.h"

namespace velk::test {

// Whether `bytes` are exactly one value msgpack-c reads (into `out`). Its
// unpacker sets aside a container's claimed entries before reading them;
// its limits keep a hostile count from taking gigabytes (past them it
// refuses, as it does a body too short for the count).
bool msgpack_reads(const char* bytes, size_t size, msgpack::object_handle& out);

// Why the platform cannot hold `theirs`, decoded with `max_depth`: a map key
// that is not a text, a text that is not UTF-8 or holds a NUL, an ext other
// than the 8-byte uint64 (type 1), nesting deeper than `max_depth`
// containers. Empty when it can.
std::string unholdable(const msgpack::object& theirs, uint32_t max_depth);

// Empty when `ours` holds the value of `theirs`; else what differs and
// where. A key that comes twice in one msgpack map is held once, in its
// first place with its last value, as the decoder keeps it.
std::string difference(const msgpack::object& theirs, lumo_object_t ours);

// The whole verdict for one body: empty when the platform's decoder (with
// `max_depth`) and msgpack-c agree: both refuse it; or both read it, to the
// same value; or msgpack-c reads it and it holds something the platform has
// no type for, which the decoder refuses. Else what disagrees.
std::string decoder_disagreement(const char* bytes, size_t size, uint32_t max_depth);

}  // namespace velk::test
