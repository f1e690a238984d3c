// SPDX-License-Identifier: Apache-2.0
// An owning handle to a Lumo object, for the platform's own code: the
// reference is dropped when the handle goes, so that early returns and
// exceptions (inside the decoder, say) leak nothing.
#pragma once

#include <memory>

#include "lumo/lumo.h"

namespace lumo::detail {

struct object_releaser {
    void operator()(lumo_object_t object) const { lumo_release(object); }
};

using object_ref = std::unique_ptr<lumo_object, object_releaser>;

// Takes over a reference the caller already owns.
inline object_ref adopt(lumo_object_t object) { return object_ref(object); }
// Takes a new reference.
inline object_ref retained(lumo_object_t object) { return object_ref(lumo_retain(object)); }

}  // namespace lumo::detail
