// SPDX-License-Identifier: Apache-2.0
// Arrays.
#pragma once

#include <string>
#include <vector>

#include "object/object_arena.h"
#include "object/object_internal.h"
#include "object/type_identities.h"

namespace lumo::detail {

struct array_object final : lumo_object {
    // `arena`: the arena this array is made in, if any; its values take
    // their first memory from there too.
    explicit array_object(object_arena* arena = nullptr)
        : lumo_object(&array_type), values(arena_allocator<lumo_object_t>(arena)) {}
    ~array_object() override;
    void describe(std::string& out, int indent) const override;

    // Appends, taking over the caller's reference (never null).
    void append_adopting(lumo_object_t value);

    std::vector<lumo_object_t, arena_allocator<lumo_object_t>> values;  // owned, never null
};

array_object* as_array(lumo_object_t object);

}  // namespace lumo::detail
