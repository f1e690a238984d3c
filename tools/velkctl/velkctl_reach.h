// SPDX-License-Identifier: Apache-2.0
// velkctl's own connection to the agent, for the requests the library's
// center does not make (status, monitor).
#pragma once

#include <functional>

#include "lumo/lumo_ref.h"
#include "protocol/agent_reach.h"

namespace velk::ctl {

// A connection to the agent's service, its events on the main queue; or,
// when none can be made, null after `unreached` has heard why, as the
// library's center tells it (protocol::why_agent_unreached; its result()
// is the noAgent result), on this thread before the call returns.
lumo_ref reach_agent(const std::function<void(const velk::protocol::agent_unreached& why)>& unreached);

}  // namespace velk::ctl
