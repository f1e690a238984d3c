// SPDX-License-Identifier: Apache-2.0
// Small helpers shared by the core tests.
#pragma once

#include <cstdlib>
#include <string>

#include "lumo/lumo.h"
#include "lumo/lumo_ref.h"

namespace core_test {

// The description of an object as a string (freeing the platform's copy).
inline std::string describe(lumo_object_t object) {
    char* text = lumo_copy_description(object);
    std::string copy = text == nullptr ? std::string("<allocation failed>") : std::string(text);
    std::free(text);
    return copy;
}

inline lumo_ref dictionary() { return lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0)); }

}  // namespace core_test

#include "object/object_internal.h"

namespace core_test {

// An object of a kind the tests choose, that reports its destruction: shows
// when the last reference goes and that lumo_release frees subclasses whole.
struct probe_object final : lumo_object {
    probe_object(lumo_type_t type, int* destroyed) : lumo_object(type), destroyed(destroyed) {}
    ~probe_object() override { ++*destroyed; }
    void describe(std::string& out, int) const override { out += "<probe>"; }
    int* destroyed;
};

inline lumo_object_t make_probe(int* destroyed, lumo_type_t type = LUMO_TYPE_CONNECTION) {
    return lumo::detail::make_object<probe_object>(type, destroyed);
}

}  // namespace core_test
