// SPDX-License-Identifier: Apache-2.0
#include "built_in_policy.h"

#include <cstdlib>
#include <cstdio>

#include "VelkMessageServices/VelkMessageServicesKeys.h"
#include "policy_parser.h"

namespace velk::agent {

// Builds a JSON object with one "default" answer each for route and expire, then turns it into
// text and parses that into the policy object served; each call does this afresh, with nothing
// cached.
json built_in_policy_json() {
    json routing = json::object();
    routing[VelkMessageServicesServiceKey] = "default";
    routing[VelkMessageServicesFlagsKey] = 0;
    routing[VelkMessageServicesUpdateDowngradePropertiesKey] = json::object();

    json expire_state = json::object();
    expire_state[VelkMessageServicesExpireStateKey] = 0;
    expire_state[VelkMessageServicesExpireStateShouldDeleteKey] = false;

    json policy = json::object();
    // Indexing a missing command adds it as an object, and the braced list of string-keyed pairs
    // becomes an object too, not an array: {"dictionary": {...}, "callbackInterval": 300}.
    policy[command_word(protocol::command::route)]["default"] = {{"dictionary", routing}, {"callbackInterval", 300}};
    policy[command_word(protocol::command::expire)]["default"] = {{"dictionary", expire_state}, {"callbackInterval", 3600}};
    return policy;
}

std::shared_ptr<const policy> built_in_policy() {
    std::string error;
    auto parsed = parse_policy(built_in_policy_json().dump(2), built_in_source, error);
    if (!parsed) {
        // Only a change to the function above can get here; the tests load it.
        std::fprintf(stderr, "VelkMessageServicesAgent: the built-in policy is invalid: %s\n", error.c_str());
        // Aborting here means callers never get null, so they need no error path.
        std::abort();
    }
    return parsed;
}

}  // namespace velk::agent
