// SPDX-License-Identifier: Apache-2.0
#include "codec/encoded_value.h"

#include <algorithm>
#include <cstring>

#include "codec/msgpack_forms.h"
#include "codec/wire_codec.h"
#include "codec/body_writer.h"
#include "lumo/lumo_ref.h"
#include "object/describe_text.h"
#include "object/text_utf8.h"

namespace lumo::wire {

const lumo_type_s encoded_type{"encoded"};

void encoded_object::describe(std::string& out, int) const {
    out += "<encoded: ";
    lumo::detail::append_count(out, bytes.size(), "byte", "bytes");
    out += '>';
}

const encoded_object* as_encoded(lumo_object_t object) {
    if (object == nullptr || object->type != &encoded_type) return nullptr;
    return static_cast<const encoded_object*>(object);
}

namespace {

// Containers nested in `value`, counted as the encoder counts them. Only
// for a value that encoded: its nesting is bounded.
uint32_t levels_of(lumo_object_t value) {
    const lumo_type_t type = lumo_get_type(value);
    uint32_t inner = 0;
    if (type == LUMO_TYPE_DICTIONARY) {
        lumo_dictionary_apply(value, [&inner](const char*, lumo_object_t v) {
            inner = std::max(inner, levels_of(v));
            return true;
        });
    } else if (type == LUMO_TYPE_ARRAY) {
        for (size_t i = 0, n = lumo_array_get_count(value); i < n; ++i) {
            inner = std::max(inner, levels_of(lumo_array_get_value(value, i)));
        }
    } else {
        return 0;
    }
    return inner + 1;
}

lumo_object_t fail(std::string* why, std::string reason) {
    if (why != nullptr) *why = std::move(reason);
    return nullptr;
}

}  // namespace

lumo_object_t make_encoded_value(lumo_object_t value, uint32_t max_depth, size_t max_bytes, std::string* why) {
    std::string bytes;
    std::string problem;
    if (!encode(value, bytes, max_depth, &problem, max_bytes)) {
        if (problem.find("larger than the limit") != std::string::npos) {
            problem = "its encoding is larger than the limit of " + std::to_string(max_bytes) + " bytes";
        }
        return fail(why, std::move(problem));
    }
    const lumo_type_t type = lumo_get_type(value);
    try {
        return lumo::detail::make_object<encoded_object>(std::move(bytes), levels_of(value), type == LUMO_TYPE_STRING,
                                                         type == LUMO_TYPE_DICTIONARY);
    } catch (const std::exception&) {
        return fail(why, "out of memory while encoding");
    }
}

}  // namespace lumo::wire

const lumo_type_t LUMO_TYPE_ENCODED = &lumo::wire::encoded_type;

lumo_object_t lumo_encoded_key_create(const char* key, std::string* why) {
    using lumo::wire::fail;
    namespace forms = lumo::wire::forms;
    if (key == nullptr) return fail(why, "a key is null");
    const size_t length = std::strlen(key);
    if (length > forms::kMaxWireLength) return fail(why, "a key is too long for the wire");
    if (!lumo::detail::is_utf8_text(key, length)) return fail(why, "a key is not UTF-8 text without NUL");
    try {
        std::string bytes;
        bytes.reserve(forms::kMaxHeaderBytes + length);
        forms::text_header(bytes, static_cast<uint32_t>(length));
        bytes.append(key, length);
        return lumo::detail::make_object<lumo::wire::encoded_object>(std::move(bytes), 0, true, false);
    } catch (const std::exception&) {
        return fail(why, "out of memory while encoding");
    }
}

const void* lumo_encoded_get_bytes_ptr(lumo_object_t encoded) {
    const lumo::wire::encoded_object* e = lumo::wire::as_encoded(encoded);
    return e != nullptr ? e->bytes.data() : nullptr;
}

size_t lumo_encoded_get_length(lumo_object_t encoded) {
    const lumo::wire::encoded_object* e = lumo::wire::as_encoded(encoded);
    return e != nullptr ? e->bytes.size() : 0;
}
