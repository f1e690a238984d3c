// SPDX-License-Identifier: Apache-2.0
// The platform's own code names the public handle (lumo/lumo_ref.h) by its
// older names: an owning handle, so that early returns and exceptions (inside
// the decoder, say) leak nothing.
#pragma once

#include "lumo/lumo_ref.h"

namespace lumo::detail {

using object_ref = ::lumo_ref;

// Takes over a reference the caller already owns.
inline object_ref adopt(lumo_object_t object) { return lumo_ref::adopt(object); }
// Takes a new reference.
inline object_ref retained(lumo_object_t object) { return lumo_ref::retain(object); }

}  // namespace lumo::detail
