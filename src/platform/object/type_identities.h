// SPDX-License-Identifier: Apache-2.0
// The type identities as objects, for code that needs them during static
// initialisation (the exported LUMO_TYPE_* handles point at these).
#pragma once

#include "object/object_internal.h"

namespace lumo::detail {

extern const lumo_type_s dictionary_type;
extern const lumo_type_s error_type;
extern const lumo_type_s string_type;
extern const lumo_type_s int64_type;
extern const lumo_type_s uint64_type;
extern const lumo_type_s bool_type;
extern const lumo_type_s double_type;
extern const lumo_type_s data_type;
extern const lumo_type_s array_type;
extern const lumo_type_s null_type;
extern const lumo_type_s connection_type;

}  // namespace lumo::detail
