// SPDX-License-Identifier: Apache-2.0
// The steps that both request kinds share around building their request.
#pragma once

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "lumo/lumo.h"

namespace velk::center {

// Makes sure `center` has a connection. Without one it warns "Unable to
// connect to message services agent", calls `completion` (when not empty)
// with (null, 0.0) on the calling thread before returning, and answers false;
// nothing is then built or sent.
bool connect_or_fail(VelkMessageServicesCenter& center, const VelkMessageServicesCompletion& completion);

// Sends `request` on `connection` with its reply to run on the main queue,
// then drops the caller's reference to the request: the send keeps its own.
void send_request(lumo_connection_t connection, lumo_object_t request, lumo_handler_t reply_handler);

}  // namespace velk::center
