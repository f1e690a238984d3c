// SPDX-License-Identifier: Apache-2.0
// The closure that the connection layer runs when the agent goes away.
#pragma once

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "lumo/lumo.h"

namespace velk::center {

// Made anew at each connection attempt. Runs on the main queue, never before
// the configure call that receives it returns; each copy owns a reference to
// `center`, so the center lives while the connection layer holds the handler.
// It holds no reference to the connection. When called, it logs "Message
// Services agent disconnected" and calls the center's _disconnected, which
// clears whatever connection the center holds at that moment.
lumo_event_handler_t make_agent_disconnect_handler(VelkMessageServicesCenter* center);

}  // namespace velk::center
