// SPDX-License-Identifier: Apache-2.0
#include "lumo_json/lumo_json.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace velk {

// Converts between JSON values and Lumo objects by walking the tree recursively in each direction.
// On the way to Lumo the walk carries a depth and a JSON pointer, and the first failure unwinds
// through the levels above it with its text and place already set. On the way back nothing is
// refused: kinds without a JSON counterpart become text, so a round trip does not restore them.
// Keys are escaped before they join a pointer, so "a/b" becomes "a~1b" and stays one token.
std::string json_pointer_token(const std::string& key) {
    std::string out;
    out.reserve(key.size());
    for (char c : key) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

lumo_ref convert(const json& value, const std::string& path, int depth, std::string& error,
                 std::string& error_path) {
    auto fail = [&](std::string why, const std::string& where) {
        error = std::move(why);
        error_path = where;
        return lumo_ref();
    };
    // The root is depth 0, so a value at depth 128 still converts and one at 129 is refused before
    // its children are visited.
    if (depth > max_json_depth) {
        return fail("nested deeper than " + std::to_string(max_json_depth) + " levels", path);
    }
    switch (value.type()) {
        case json::value_t::object: {
            lumo_ref dictionary = lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0));
            for (const auto& [key, item] : value.items()) {
                // Built before the key is checked, so that a bad key is reported at its own entry.
                // Under "/a", the key "b/c" gives "/a/b~1c".
                const std::string item_path = path + "/" + json_pointer_token(key);
                if (has_nul(key)) return fail("key contains a NUL character", item_path);
                lumo_ref converted = convert(item, item_path, depth + 1, error, error_path);
                // The deeper call has already set error and error_path; passing its empty handle
                // up unchanged keeps the innermost place.
                if (!converted) return converted;
                lumo_dictionary_set_value(dictionary.get(), key.c_str(), converted.get());
            }
            return dictionary;
        }
        case json::value_t::array: {
            lumo_ref array = lumo_ref::adopt(lumo_array_create(nullptr, 0));
            size_t index = 0;
            for (const auto& item : value) {
                lumo_ref converted = convert(item, path + "/" + std::to_string(index++), depth + 1, error, error_path);
                if (!converted) return converted;
                lumo_array_append_value(array.get(), converted.get());
            }
            return array;
        }
        case json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            if (has_nul(text)) return fail("text contains a NUL character", path);
            return lumo_ref::adopt(lumo_string_create(text.c_str()));
        }
        case json::value_t::number_integer:
            return lumo_ref::adopt(lumo_int64_create(value.get<int64_t>()));
        case json::value_t::number_unsigned: {
            const uint64_t number = value.get<uint64_t>();
            // Non-negative integers can arrive as unsigned, so those that fit are brought to
            // int64: 5 becomes an int64, and uint64 starts at 9223372036854775808. Without this
            // the Lumo type of a small number would depend on how the JSON value stored it.
            if (number <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                return lumo_ref::adopt(lumo_int64_create(static_cast<int64_t>(number)));
            }
            return lumo_ref::adopt(lumo_uint64_create(number));
        }
        case json::value_t::number_float:
            return lumo_ref::adopt(lumo_double_create(value.get<double>()));
        case json::value_t::boolean:
            return lumo_ref::adopt(lumo_bool_create(value.get<bool>()));
        // A null object rather than an empty handle, which the recursive callers read as failure.
        case json::value_t::null:
            return lumo_ref::adopt(lumo_null_create());
        case json::value_t::binary:
        case json::value_t::discarded:
            break;
    }
    return fail("a value of a kind that JSON text cannot hold", path);
}

}  // namespace

lumo_ref json_to_lumo(const json& value, const std::string& path, std::string& error, std::string& error_path) {
    return convert(value, path, 0, error, error_path);
}

std::string base64_encode(const void* bytes, size_t length) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* in = static_cast<const unsigned char*>(bytes);
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    for (size_t i = 0; i < length; i += 3) {
        const uint32_t b0 = in[i];
        const uint32_t b1 = i + 1 < length ? in[i + 1] : 0;
        const uint32_t b2 = i + 2 < length ? in[i + 2] : 0;
        // Absent bytes count as zero here, and the characters that would stand for them alone
        // become '='. The single byte "M" (0x4D) gives 0x4D0000, whose first two indices are 19
        // and 16, so the result is "TQ==".
        const uint32_t triple = (b0 << 16) | (b1 << 8) | b2;
        out += alphabet[(triple >> 18) & 63];
        out += alphabet[(triple >> 12) & 63];
        out += i + 1 < length ? alphabet[(triple >> 6) & 63] : '=';
        out += i + 2 < length ? alphabet[triple & 63] : '=';
    }
    return out;
}

json lumo_to_json(lumo_object_t object) {
    const lumo_type_t type = lumo_get_type(object);
    if (object == nullptr || type == LUMO_TYPE_NULL) return nullptr;
    if (type == LUMO_TYPE_DICTIONARY) {
        json out = json::object();
        lumo_dictionary_apply(object, [&](const char* key, lumo_object_t value) {
            // The ordered JSON type keeps entries in the order in which they are visited here.
            out[key] = lumo_to_json(value);
            return true;
        });
        return out;
    }
    if (type == LUMO_TYPE_ARRAY) {
        json out = json::array();
        const size_t count = lumo_array_get_count(object);
        for (size_t i = 0; i < count; ++i) out.push_back(lumo_to_json(lumo_array_get_value(object, i)));
        return out;
    }
    if (type == LUMO_TYPE_STRING) return std::string(lumo_string_get_string_ptr(object), lumo_string_get_length(object));
    if (type == LUMO_TYPE_INT64) return lumo_int64_get_value(object);
    if (type == LUMO_TYPE_UINT64) return lumo_uint64_get_value(object);
    if (type == LUMO_TYPE_BOOL) return lumo_bool_get_value(object);
    if (type == LUMO_TYPE_DOUBLE) return lumo_double_get_value(object);
    if (type == LUMO_TYPE_DATA) return base64_encode(lumo_data_get_bytes_ptr(object), lumo_data_get_length(object));
    // An error's description is read with the dictionary getter, but the error itself prints as
    // one line of text, not as a JSON object.
    if (type == LUMO_TYPE_ERROR) {
        const char* description = lumo_dictionary_get_string(object, LUMO_ERROR_KEY_DESCRIPTION);
        return std::string("error: ") + (description ? description : "(no description)");
    }
    // Whatever type is left keeps only its name, in parentheses.
    return std::string("(") + lumo_type_get_name(type) + ")";
}

}  // namespace velk
