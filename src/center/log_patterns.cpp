// SPDX-License-Identifier: Apache-2.0
#include "center/log_patterns.h"

#include <cstdlib>

namespace velk::center {

void log_reply_description(lumo_object_t reply) {
    if (!_OrvWillLog(kMessageServicesCategory)) return;
    char* description = lumo_copy_description(reply);
    // A null description (memory ran out) is passed on; the sink writes it.
    _OrvAlwaysLog(0, kMessageServicesCategory, "received reply: %s", static_cast<const char*>(description));
    std::free(description);
}

}  // namespace velk::center
