// SPDX-License-Identifier: Apache-2.0
// The policy served when no file is given, so that the agent answers out of
// the box: one default answer per command, keyed with the library's
// published keys.
#pragma once

#include <memory>

#include "lumo_json/lumo_json.h"
#include "policy.h"

namespace velk::agent {

// The source of the built-in policy, as it names it in errors.
inline constexpr char built_in_source[] = "<built-in>";

// The built-in policy as policy-file JSON (what --print-default-policy
// prints, and a starting point for a file of one's own).
json built_in_policy_json();

// The built-in policy, built from that JSON by the same checks as a file.
std::shared_ptr<const policy> built_in_policy();

}  // namespace velk::agent
