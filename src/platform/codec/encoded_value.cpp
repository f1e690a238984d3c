// SPDX-License-Identifier: Apache-2.0
#include "codec/encoded_value.h"

#include <algorithm>
#include <cstring>

#include "codec/body_writer.h"
#include "codec/msgpack_forms.h"
#include "codec/refusal.h"
#include "codec/wire_codec.h"
#include "lumo/lumo_ref.h"
#include "object/describe_text.h"
#include "object/text_utf8.h"

namespace lumo::wire {

// Builds and reads objects that hold one value's finished msgpack bytes, so that a key or value
// encoded once can be appended to bodies as it stands. One maker runs the general encoder over a
// whole value, the other writes a text header and the key's bytes directly. When either refuses,
// it returns null with the reason in words. The readers go through as_encoded, which gives null
// for an object of another type.
const lumo_type_s encoded_type{"encoded"};

void encoded_object::describe(std::string& out, int) const {
    out += "<encoded: ";
    lumo::detail::append_count(out, bytes.size(), "byte", "bytes");
    out += '>';
}

// Identity is the address of encoded_type, which the constructor hands to its base; the cast is
// made only after that match.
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
    // For {"a": [1, 2]} the array gives 0 + 1 = 1 and the map 1 + 1 = 2. An empty container still
    // counts 1, as in note_levels.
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

lumo_object_t fail(std::string* why, const refusal& reason) {
    if (why != nullptr) *why = refusal_text(reason);
    return nullptr;
}

}  // namespace

lumo_object_t make_encoded_value(lumo_object_t value, uint32_t max_depth, size_t max_bytes, std::string* why) {
    std::string bytes;
    refusal problem;
    // Must succeed before levels_of runs, whose recursion has no depth limit of its own.
    if (!encode(value, bytes, max_depth, problem, max_bytes)) return fail(why, problem);
    const lumo_type_t type = lumo_get_type(value);
    try {
        return lumo::detail::make_object<encoded_object>(std::move(bytes), levels_of(value), type == LUMO_TYPE_STRING,
                                                         type == LUMO_TYPE_DICTIONARY);
    } catch (const std::exception&) {
        return fail(why, refusal{refusal_code::out_of_memory});
    }
}

}  // namespace lumo::wire

const lumo_type_t LUMO_TYPE_ENCODED = &lumo::wire::encoded_type;

lumo_object_t lumo_encoded_key_create(const char* key, std::string* why) {
    using lumo::wire::fail;
    using lumo::wire::refusal;
    using lumo::wire::refusal_code;
    namespace forms = lumo::wire::forms;
    if (key == nullptr) return fail(why, refusal{refusal_code::null_key});
    const size_t length = std::strlen(key);
    // Checked before the cast below: a length of 4294967296 would become 0 in the header.
    if (length > forms::kMaxWireLength) return fail(why, refusal{refusal_code::key_too_long});
    if (!lumo::detail::is_utf8_text(key, length)) return fail(why, refusal{refusal_code::key_not_utf8});
    try {
        std::string bytes;
        // For "command" this reserves 10 + 7 bytes and fills 8: the header 0xa7, then the text.
        bytes.reserve(forms::kMaxHeaderBytes + length);
        forms::text_header(bytes, static_cast<uint32_t>(length));
        bytes.append(key, length);
        // No containers, and marked as text, which lumo_body_write_key requires.
        return lumo::detail::make_object<lumo::wire::encoded_object>(std::move(bytes), 0, true, false);
    } catch (const std::exception&) {
        return fail(why, refusal{refusal_code::out_of_memory});
    }
}

const void* lumo_encoded_get_bytes_ptr(lumo_object_t encoded) {
    const lumo::wire::encoded_object* e = lumo::wire::as_encoded(encoded);
    // Points into the object's own string, so it is valid only while the object lives.
    return e != nullptr ? e->bytes.data() : nullptr;
}

size_t lumo_encoded_get_length(lumo_object_t encoded) {
    const lumo::wire::encoded_object* e = lumo::wire::as_encoded(encoded);
    return e != nullptr ? e->bytes.size() : 0;
}
