// SPDX-License-Identifier: Apache-2.0
// Building the requests sent to the agent: route and expire by the library,
// status by velkctl.
#pragma once

#include <cstdint>

#include "lumo/lumo.h"

namespace velk::protocol {

// The route request: "command" = "route", "error" = the caller's code (also
// when 0), then "GUID" and "chatGUID", each only when its text is not null (an
// empty text gives an empty entry). The texts are copied. Owned by the caller.
lumo_object_t make_route_request(const char* guid, const char* chatGUID, uint32_t error);

// The expire request: "command" = "expire", then "GUID" only when not null.
// It never carries "error" or "chatGUID". Owned by the caller.
lumo_object_t make_expire_request(const char* guid);

// The status request: "command" = "status" and nothing else. Owned by the
// caller.
lumo_object_t make_status_request();

// The status request that also asks for the agent's activity: "command" =
// "status", "activity" = 1. Owned by the caller.
lumo_object_t make_activity_status_request();

// The monitor request: "command" = "monitor" and nothing else; each one
// asks for the next batch of the agent's events. Owned by the caller.
lumo_object_t make_monitor_request();

}  // namespace velk::protocol
