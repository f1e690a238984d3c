// SPDX-License-Identifier: Apache-2.0
#include "velkctl_reach.h"

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "lumo/lumo_main_queue.h"
#include "orv/OrvFoundation.h"

namespace velk::ctl {

// Asks for a connection to the agent's service on the main queue and takes over the returned
// reference; if there is none, it reads the cause straight away and passes it to the callback
// before returning null.
lumo_ref reach_agent(const std::function<void(const velk::protocol::agent_unreached& why)>& unreached) {
    lumo_ref connection = lumo_ref::adopt(OrvLumoCreateConnectionForServiceWithQueue(
        0, 0, VelkMessageServicesAgentServiceName, lumo_get_main_queue(), 0, 0));
    if (!connection) unreached(velk::protocol::why_agent_unreached());
    return connection;
}

}  // namespace velk::ctl
