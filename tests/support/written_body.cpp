// SPDX-License-Identifier: Apache-2.0
#include "written_body.h"

#include "lumo/lumo_ref.h"

namespace velk::test {

// Works depth first: a container's header goes out before its contents, and each nested value is
// written whole before its next sibling. The recursion goes as deep as the value is nested, with
// no limit of its own.
void write_object(lumo_body* body, lumo_object_t value, const leaf_encoder& encode_leaf) {
    const lumo_type_t type = lumo_get_type(value);
    if (type == LUMO_TYPE_DICTIONARY) {
        // The header promises this many pairs, so the walk below must write one key and one value
        // for each entry; stopping early would leave the map short.
        lumo_body_begin_map(body, static_cast<uint32_t>(lumo_dictionary_get_count(value)));
        lumo_dictionary_apply(value, [&](const char* key, lumo_object_t entry) {
            const lumo_ref encoded_key = lumo_ref::adopt(lumo_encoded_key_create(key, nullptr));
            lumo_body_write_key(body, encoded_key.get());
            write_object(body, entry, encode_leaf);
            return true;
        });
    } else if (type == LUMO_TYPE_ARRAY) {
        const size_t count = lumo_array_get_count(value);
        lumo_body_begin_array(body, static_cast<uint32_t>(count));
        for (size_t i = 0; i < count; ++i) write_object(body, lumo_array_get_value(value, i), encode_leaf);
    } else if (type == LUMO_TYPE_STRING) {
        lumo_body_write_text_with_length(body, lumo_string_get_string_ptr(value), lumo_string_get_length(value));
    } else if (type == LUMO_TYPE_INT64) {
        lumo_body_write_int64(body, lumo_int64_get_value(value));
    } else if (type == LUMO_TYPE_UINT64) {
        lumo_body_write_uint64(body, lumo_uint64_get_value(value));
    } else if (type == LUMO_TYPE_BOOL) {
        lumo_body_write_bool(body, lumo_bool_get_value(value));
    } else {
        // Adopting takes over the reference `encode_leaf` returns, so the encoder must hand back
        // one the caller owns.
        const lumo_ref encoded = lumo_ref::adopt(encode_leaf(value));
        lumo_body_write_encoded(body, encoded.get());
    }
}

lumo_ref route_request(const char* guid, const char* chat, uint32_t error) {
    lumo_ref d = lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0));
    lumo_dictionary_set_string(d.get(), "command", "route");
    // The unsigned 32-bit code widens to a signed 64-bit integer, so 4294967295 stays positive.
    lumo_dictionary_set_int64(d.get(), "error", error);
    // Only a null pointer omits the entry; an empty string is still set.
    if (guid != nullptr) lumo_dictionary_set_string(d.get(), "GUID", guid);
    if (chat != nullptr) lumo_dictionary_set_string(d.get(), "chatGUID", chat);
    return d;
}

}  // namespace velk::test
