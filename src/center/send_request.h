// SPDX-License-Identifier: Apache-2.0
// The steps of a request, shared by both kinds and by both forms of
// completion.
#pragma once

#include <cstdint>

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "center/request_completion.h"
#include "lumo/lumo.h"
#include "lumo/lumo_reply_callback.h"

namespace velk::center {

// Makes sure `center` has a connection. Without one it warns "Unable to
// connect to message services agent", reports `noAgent` (with the platform's
// cause to an outcome completion, null and 0.0 to a plain
// completion) on the calling thread before returning, and answers false;
// nothing is then built or sent.
bool connect_or_fail(VelkMessageServicesCenter& center, const request_completion& completion);

// Sends `request` on `connection` with its reply to run on the main queue,
// then drops the caller's reference to the request: the send keeps its own.
void send_request(lumo_connection_t connection, lumo_object_t request, lumo_reply_callback&& reply_handler);

// The whole of a routing or an expire-state request after its log line:
// connect, build, send, release. What the center's _request... operations do.
// The completion is taken over: the caller's callback is copied once, into
// the request_completion made for the call, and moved on from there.
void request_routing(VelkMessageServicesCenter& center, const char* guid, const char* chatGUID, uint32_t error,
                     request_completion&& completion);
void request_expire_state(VelkMessageServicesCenter& center, const char* guid, request_completion&& completion);

}  // namespace velk::center
