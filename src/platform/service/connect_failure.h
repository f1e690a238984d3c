// SPDX-License-Identifier: Apache-2.0
// The calling thread's record of its last connection attempt, which
// lumo_connect_get_last_failure reads back.
#pragma once

#include <string>

#include "lumo/lumo_connect_failure.h"

namespace lumo::service {

// Records the outcome of a connection attempt made on this thread: `none`
// clears the record, any other cause keeps `description` until the next.
void note_connect_failure(lumo_connect_failure cause, std::string description);

}  // namespace lumo::service
