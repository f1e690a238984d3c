// SPDX-License-Identifier: Apache-2.0
// Arrays.
#pragma once

#include <string>
#include <vector>

#include "object/object_internal.h"
#include "object/type_identities.h"

namespace lumo::detail {

struct array_object final : lumo_object {
    array_object() : lumo_object(&array_type) {}
    ~array_object() override;
    void describe(std::string& out, int indent) const override;

    // Appends, taking over the caller's reference (never null).
    void append_adopting(lumo_object_t value);

    std::vector<lumo_object_t> values;  // owned, never null
};

array_object* as_array(lumo_object_t object);

}  // namespace lumo::detail
