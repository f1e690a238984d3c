// SPDX-License-Identifier: Apache-2.0
// Why a value cannot be sent: one code for each reason, found where its
// check is made and carried up unchanged, and the words of each in one
// table (refusal.cpp). What a caller reads is what the check found; nothing
// above it rewords a reason, or reads the words to learn what happened.
#pragma once

#include <cstdint>
#include <string>

namespace lumo::wire {

enum class refusal_code : uint8_t {
    none,
    // A value the wire cannot carry, or a message past a limit: "not sent".
    null_object,
    unencodable_type,  // `subject`: the type's name
    key_not_utf8,
    string_not_utf8,
    key_too_long,
    string_too_long,
    dictionary_too_long,
    array_too_long,
    data_too_long,
    too_deep,   // `limit`: the depth allowed
    too_large,  // `limit`: the bytes allowed (the frame limit)
    out_of_memory,
    // A message that is none, the caller's mistake: told as a connection
    // that cannot be used, as it always was.
    not_a_dictionary,
    no_body,
    body_empty,
    body_incomplete,
    body_more_than_one_value,
    body_key_outside_map,
    body_key_where_value_due,
    body_value_where_key_due,
    body_key_not_encoded_text,
    body_value_not_encoded,
    body_null_text,
    null_key,
};

struct refusal {
    refusal_code code = refusal_code::none;
    const char* subject = nullptr;  // static text, for the codes that name one
    uint64_t limit = 0;             // for the codes that name one

    explicit operator bool() const { return code != refusal_code::none; }
};

// The words of `code`, from the table: static, and for the codes that name
// a subject or a limit, with a printf conversion in their place.
const char* refusal_words(refusal_code code);
// `r` in words, the subject or limit in their place.
std::string refusal_text(const refusal& r);
// Whether the refusal is the caller's mistake (a message that is none), not
// a value the wire cannot carry.
bool is_callers_mistake(refusal_code code);

}  // namespace lumo::wire
