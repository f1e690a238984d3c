// SPDX-License-Identifier: Apache-2.0
// Bodies written directly (codec/body_writer.h), in the encoder's own forms.
#include <cstring>

#include "codec/body_writer.h"

#include "codec/encoded_value.h"
#include "codec/msgpack_forms.h"
#include "object/text_utf8.h"

namespace forms = lumo::wire::forms;
using lumo::wire::refusal_code;

namespace {

// What a body open at `open` owes: items left times two, plus 1 for a map.
constexpr uint64_t kMapBit = 1;
constexpr uint64_t kOneItem = 2;

// Only the first problem is kept: it is the one the object path would have
// met first too, as it encodes in the same order.
void note(lumo_body* body, refusal_code failure) {
    if (body->failure != refusal_code::none) return;
    body->failure = failure;
}

// Takes the place of one item, a key when `is_key`: false (with the body's
// failure noted) when that is not what is due.
bool take_place(lumo_body* body, bool is_key) {
    if (body->open.empty()) {
        if (body->has_value) {
            note(body, refusal_code::body_more_than_one_value);
            return false;
        }
        if (is_key) {
            note(body, refusal_code::body_key_outside_map);
            return false;
        }
        body->has_value = true;
        return true;
    }
    uint64_t& owed = body->open.back();
    // A map owes an even number of items before each key.
    const bool key_due = (owed & kMapBit) != 0 && ((owed >> 1) % 2) == 0;
    if (is_key != key_due) {
        note(body, is_key ? refusal_code::body_key_where_value_due : refusal_code::body_value_where_key_due);
        return false;
    }
    owed -= kOneItem;
    return true;
}

// Closes every container the last item filled.
void close_filled(lumo_body* body) {
    while (!body->open.empty() && (body->open.back() >> 1) == 0) body->open.pop_back();
}

void note_levels(lumo_body* body, uint32_t inner) {
    const uint32_t levels = static_cast<uint32_t>(body->open.size()) + inner;
    if (levels > body->deepest) body->deepest = levels;
}

void begin(lumo_body* body, uint32_t count, bool is_map) {
    if (body == nullptr) return;
    const bool outermost = body->open.empty() && !body->has_value;
    if (!take_place(body, false)) return;
    if (outermost) body->outermost_map = is_map;
    if (is_map) {
        forms::map_header(body->bytes, count);
    } else {
        forms::array_header(body->bytes, count);
    }
    const uint64_t items = is_map ? uint64_t{count} * 2 : count;
    if (items == 0) {
        note_levels(body, 1);
        close_filled(body);
        return;
    }
    body->open.push_back(items * kOneItem + (is_map ? kMapBit : 0));
    note_levels(body, 0);
}

// A scalar value: its place, then its bytes.
template <class Write>
void scalar(lumo_body* body, Write write) {
    if (body == nullptr || !take_place(body, false)) return;
    write(body->bytes);
    close_filled(body);
}

}  // namespace

void lumo_body_reset(lumo_body* body) {
    if (body == nullptr) return;
    body->bytes.clear();
    body->open.clear();
    body->deepest = 0;
    body->has_value = false;
    body->outermost_map = false;
    body->failure = refusal_code::none;
}

void lumo_body_begin_map(lumo_body* body, uint32_t count) { begin(body, count, true); }
void lumo_body_begin_array(lumo_body* body, uint32_t count) { begin(body, count, false); }

void lumo_body_write_key(lumo_body* body, lumo_object_t encoded_key) {
    if (body == nullptr) return;
    const lumo::wire::encoded_object* key = lumo::wire::as_encoded(encoded_key);
    if (key == nullptr || !key->is_text) {
        note(body, refusal_code::body_key_not_encoded_text);
        return;
    }
    if (!take_place(body, true)) return;
    body->bytes.append(key->bytes);
    close_filled(body);
}

void lumo_body_write_text(lumo_body* body, const char* text) {
    if (text == nullptr) {
        if (body != nullptr) note(body, refusal_code::body_null_text);
        return;
    }
    lumo_body_write_text_with_length(body, text, std::strlen(text));
}

void lumo_body_write_text_with_length(lumo_body* body, const char* text, size_t length) {
    if (body == nullptr) return;
    if (text == nullptr && length != 0) {
        note(body, refusal_code::body_null_text);
        return;
    }
    if (!take_place(body, false)) return;
    // The object path's texts for a string it will not send.
    if (length > forms::kMaxWireLength) {
        note(body, refusal_code::string_too_long);
    } else if (!lumo::detail::is_utf8_text(text, length)) {
        note(body, refusal_code::string_not_utf8);
    } else {
        // One reservation for the header and the text.
        body->bytes.reserve(body->bytes.size() + forms::kMaxHeaderBytes + length);
        forms::text_header(body->bytes, static_cast<uint32_t>(length));
        body->bytes.append(text, length);
    }
    close_filled(body);
}

void lumo_body_write_int64(lumo_body* body, int64_t value) {
    scalar(body, [value](std::string& out) { forms::integer(out, value); });
}

void lumo_body_write_uint64(lumo_body* body, uint64_t value) {
    scalar(body, [value](std::string& out) { forms::uint64_ext(out, value); });
}

void lumo_body_write_bool(lumo_body* body, bool value) {
    scalar(body, [value](std::string& out) { forms::boolean(out, value); });
}

void lumo_body_write_encoded(lumo_body* body, lumo_object_t encoded) {
    if (body == nullptr) return;
    const lumo::wire::encoded_object* value = lumo::wire::as_encoded(encoded);
    if (value == nullptr) {
        note(body, refusal_code::body_value_not_encoded);
        return;
    }
    const bool outermost = body->open.empty() && !body->has_value;
    if (!take_place(body, false)) return;
    if (outermost) body->outermost_map = value->is_map;
    note_levels(body, value->levels);
    body->bytes.append(value->bytes);
    close_filled(body);
}

refusal_code lumo_body_refusal(const lumo_body* body) {
    if (body == nullptr) return refusal_code::no_body;
    if (body->failure != refusal_code::none) return body->failure;
    if (!body->has_value) return refusal_code::body_empty;
    if (!body->open.empty()) return refusal_code::body_incomplete;
    if (!body->outermost_map) return refusal_code::not_a_dictionary;
    return refusal_code::none;
}

bool lumo_body_is_complete(const lumo_body* body, const char** why) {
    const refusal_code problem = lumo_body_refusal(body);
    if (why != nullptr) *why = problem == refusal_code::none ? nullptr : lumo::wire::refusal_words(problem);
    return problem == refusal_code::none;
}
