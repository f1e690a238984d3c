// SPDX-License-Identifier: Apache-2.0
// Arrays and their part of the C surface.
#include "object/array_object.h"
#include "object/describe_text.h"

namespace lumo::detail {

array_object::~array_object() {
    for (lumo_object_t value : values) lumo_release(value);
}

void array_object::append_adopting(lumo_object_t value) {
    // An array of a decoded message changed after decoding: the message
    // can no longer go whole (object_arena.h).
    if (arena != nullptr && !arena->making()) arena->keep_parts();
    try {
        values.push_back(value);
    } catch (...) {
        lumo_release(value);
        throw;
    }
}

void array_object::describe(std::string& out, int indent) const {
    out += "<array: ";
    append_count(out, values.size(), "value", "values");
    out += '>';
    if (values.empty()) {
        out += " []";
        return;
    }
    container_scope scope(this, indent, values.size());
    if (scope.view() != container_view::full) {
        scope.append_elided(out, '[', ']');
        return;
    }
    out += " [\n";
    for (size_t i = 0; i < values.size(); ++i) {
        append_indent(out, indent + 1);
        describe_nested(out, values[i], indent + 1);
        out += i + 1 < values.size() ? ",\n" : "\n";
    }
    append_indent(out, indent);
    out += ']';
}

array_object* as_array(lumo_object_t object) {
    return object != nullptr && object->type == &array_type ? static_cast<array_object*>(object) : nullptr;
}

}  // namespace lumo::detail

using lumo::detail::array_object;
using lumo::detail::as_array;

namespace {

// A null element is stored as a Lumo null, so that positions never hold a
// hole.
lumo_object_t retained_or_null(lumo_object_t value) {
    return value == nullptr ? lumo_null_create() : lumo_retain(value);
}

}  // namespace

lumo_object_t lumo_array_create(const lumo_object_t* values, size_t count) {
    auto* array = lumo::detail::make_object<array_object>();
    for (size_t i = 0; values != nullptr && i < count; ++i) array->append_adopting(retained_or_null(values[i]));
    return array;
}

size_t lumo_array_get_count(lumo_object_t array) {
    const array_object* a = as_array(array);
    return a == nullptr ? 0 : a->values.size();
}

lumo_object_t lumo_array_get_value(lumo_object_t array, size_t index) {
    const array_object* a = as_array(array);
    return a == nullptr || index >= a->values.size() ? nullptr : a->values[index];
}

void lumo_array_append_value(lumo_object_t array, lumo_object_t value) {
    array_object* a = as_array(array);
    if (a != nullptr) a->append_adopting(retained_or_null(value));
}
