// SPDX-License-Identifier: Apache-2.0
#include "protocol/agent_reach.h"

namespace velk::protocol {

// Turns the platform's record of a failed connect into a noAgent result, whose errorDescription
// points into this object's own string, so the object must outlive the result and stay unchanged
// meanwhile.
VelkMessageServicesResult agent_unreached::result() const {
    return VelkMessageServicesResult{
        .outcome = VelkMessageServicesOutcome::noAgent,
        .dictionary = nullptr,
        .callbackInterval = 0.0,
        .errorDescription = cause == lumo_connect_failure::none ? nullptr : description.c_str(),
        .reply = nullptr,
    };
}

agent_unreached why_agent_unreached() {
    const char* description = nullptr;
    const lumo_connect_failure cause = lumo_connect_get_last_failure(&description);
    // std::string cannot be built from null, so a missing text becomes empty.
    return agent_unreached{.cause = cause, .description = description != nullptr ? description : ""};
}

}  // namespace velk::protocol
