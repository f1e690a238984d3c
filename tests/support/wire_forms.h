// SPDX-License-Identifier: Apache-2.0
// A table of msgpack encodings of one value each, family by family: every
// header width, the boundaries of each, forms longer than needed, and the
// values the platform cannot hold. Each row says what it must read as, or
// how the decoder must refuse it. The codec's own tests, the library's side
// of a real socket and the agent's side all go through this one table, so
// that whichever decoder the platform has keeps these rules.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "lumo/lumo_ref.h"

namespace velk::test {

struct wire_form {
    std::string name;
    std::string bytes;  // one msgpack value
    // What it reads as; empty for a refusal.
    lumo_ref expected;
    // For a refusal: the reason, and the offset in `bytes` of the value
    // refused (kNoOffset when the reason names none, as for truncation).
    std::string refusal;
    size_t refused_at = 0;
};

constexpr size_t kNoOffset = static_cast<size_t>(-1);

// The rows; built once. They are meant to be read inside a one-entry map
// (a request or reply entry) under the default depth limit of 64: a value
// nested 63 deep fits, one nested 64 deep is refused.
const std::vector<wire_form>& wire_forms();

// The text a refusal of `form` gives when its bytes start at `offset` of a
// body: "<reason> at byte <offset + refused_at>", or the reason alone.
std::string refusal_text(const wire_form& form, size_t offset);

// Whether two values are the same: same kinds all the way down, integers
// and texts equal, doubles equal bit for bit, entries in the same order.
bool same_value(lumo_object_t a, lumo_object_t b);

// Hex digits of `bytes` and back (empty for text that is not hex).
std::string to_hex(const std::string& bytes);
std::string from_hex(const std::string& hex);

}  // namespace velk::test
