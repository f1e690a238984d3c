// SPDX-License-Identifier: Apache-2.0
// Conversions between JSON values and Lumo objects, shared by the agent (its
// policy file), velkctl (printing answers) and the benchmarks.
//
//   JSON object  <-> dictionary (entries in file order)
//   string       <-> string
//   integer       -> int64; a non-negative one above INT64_MAX -> uint64
//   boolean      <-> bool        number with a fraction or exponent <-> double
//   array        <-> array       null <-> null
// Lumo data becomes a base64 string when printed; errors and connections,
// which never travel in a reply, print as a short descriptive string.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "lumo/lumo_ref.h"

namespace velk {

using json = nlohmann::ordered_json;

// Nesting is bounded so that a hostile or mistaken file cannot exhaust the
// stack of the recursive conversion; the message service's own limit on
// nesting is lower still (checked when a policy is loaded).
inline constexpr int max_json_depth = 128;

// Converts `value`. On failure returns an empty handle and sets `error` to
// the problem and `error_path` to the JSON pointer of the offending value
// below `path`. Texts with an embedded NUL are refused (Lumo texts end at the
// first NUL, so the entry would silently change meaning).
lumo_ref json_to_lumo(const json& value, const std::string& path, std::string& error, std::string& error_path);

// The JSON form of a Lumo object; null becomes JSON null.
json lumo_to_json(lumo_object_t object);

// One token of a JSON pointer: '~' and '/' escaped.
std::string json_pointer_token(const std::string& key);

// Standard base64 with padding.
std::string base64_encode(const void* bytes, size_t length);

}  // namespace velk
