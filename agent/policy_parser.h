// SPDX-License-Identifier: Apache-2.0
// Policy files: JSON text to a policy, with errors that name the file, the
// line and the problem.
//
// The format (comments with // and /* */ are allowed):
//
//   {
//     "route": {
//       "default":  { "dictionary": { ... }, "callbackInterval": 300 },
//       "chats":    { "<chat GUID>":    { "dictionary": { ... }, "callbackInterval": 60 } },
//       "messages": { "<message GUID>": { "dictionary": { ... }, "callbackInterval": 10 } }
//     },
//     "expire": {
//       "default":  { "dictionary": { ... }, "callbackInterval": 3600 },
//       "messages": { "<message GUID>": { ... } }
//     }
//   }
//
// Both commands and their "default" answers are required; "chats" and
// "messages" are optional ("chats" applies to "route" only, since expire
// requests carry no chat GUID). An answer's "dictionary" is a JSON object,
// or null for a reply that leaves the dictionary out; "callbackInterval" is
// a signed 64-bit integer. Unknown entries are refused, so that a misspelt
// one is not silently ignored.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "policy.h"

namespace velk::agent {

// A policy file grows with its GUID lists; this bound only keeps a wrong
// path (a device, a huge log) from being read into memory whole.
inline constexpr size_t max_policy_file_bytes = 64u << 20;

// Parses the text of a policy. `source` names it in errors ("policy.json",
// "<built-in>"). Null with `error` set ("SOURCE:LINE:COLUMN: problem" or
// "SOURCE:LINE: /json/pointer: problem") on failure.
std::shared_ptr<const policy> parse_policy(std::string_view text, const std::string& source, std::string& error);

// Reads and parses a policy file; errors as above, or "FILE: cannot read: ...".
std::shared_ptr<const policy> load_policy_file(const std::string& path, std::string& error);

}  // namespace velk::agent
