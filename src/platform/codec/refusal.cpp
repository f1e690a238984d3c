// SPDX-License-Identifier: Apache-2.0
// The one table of the words for each refusal (refusal.h).
#include "codec/refusal.h"

#include <cinttypes>
#include <cstdio>
#include <iterator>

#include "contract/assert.h"

namespace lumo::wire {

namespace {

// Turns a refusal code into the sentence a caller reads, through one constant table indexed by the
// code's numeric value. Checks at compile time keep the table and the enum in step, so a lookup
// needs no search. refusal_words gives the row as it stands, which for some codes is still a
// printf format, and refusal_text fills in the subject or limit.
struct refusal_row {
    refusal_code code;
    const char* words;
};

// In the order of refusal_code: each row's place is its code (checked
// below), so a code's words are one index away.
constexpr refusal_row kRefusals[] = {
    {refusal_code::none, ""},
    {refusal_code::null_object, "a null object cannot be encoded"},
    {refusal_code::unencodable_type, "an object of type %s cannot be encoded"},
    {refusal_code::key_not_utf8, "a key is not UTF-8 text without NUL"},
    {refusal_code::string_not_utf8, "a string is not UTF-8 text without NUL"},
    {refusal_code::key_too_long, "a key is too long for the wire"},
    {refusal_code::string_too_long, "a string is too long for the wire"},
    {refusal_code::dictionary_too_long, "a dictionary has too many entries for the wire"},
    {refusal_code::array_too_long, "an array has too many entries for the wire"},
    {refusal_code::data_too_long, "data is too long for the wire"},
    {refusal_code::too_deep, "nesting deeper than %" PRIu64},
    {refusal_code::too_large,
     "the message is larger than the frame limit: its encoding is larger than the limit of %" PRIu64 " bytes"},
    {refusal_code::out_of_memory, "out of memory while encoding"},
    {refusal_code::not_a_dictionary, "the message is not a dictionary"},
    {refusal_code::no_body, "no body"},
    {refusal_code::body_empty, "the body is empty"},
    {refusal_code::body_incomplete, "the body is not complete: a map or array still owes items"},
    {refusal_code::body_more_than_one_value, "the body holds more than one value"},
    {refusal_code::body_key_outside_map, "a key is written where no map is open"},
    {refusal_code::body_key_where_value_due, "a key is written where a value is due"},
    {refusal_code::body_value_where_key_due, "a value is written where a key is due"},
    {refusal_code::body_key_not_encoded_text, "a key must be an encoded text (lumo_encoded_key_create)"},
    {refusal_code::body_value_not_encoded, "an encoded value is expected (lumo_encoded_value_create)"},
    {refusal_code::body_null_text, "a null text cannot be written"},
    {refusal_code::null_key, "a key is null"},
};

// A code added mid-enum without its row shifts the later ones, so the first row after the gap
// fails here.
constexpr bool rows_in_code_order() {
    for (size_t i = 0; i < std::size(kRefusals); ++i) {
        if (static_cast<size_t>(kRefusals[i].code) != i) return false;
    }
    return true;
}
static_assert(rows_in_code_order(), "each row of kRefusals stands at its code's place");
// The order check alone would pass a table cut short at its end. null_key is 24, so 25 rows are
// required, and it has to stay the last code.
static_assert(std::size(kRefusals) == static_cast<size_t>(refusal_code::null_key) + 1,
              "every refusal code has its words");

}  // namespace

const char* refusal_words(refusal_code code) {
    const size_t at = static_cast<size_t>(code);
    LUMO_ASSERT_INVARIANT(at < std::size(kRefusals));
    return kRefusals[at].words;
}

std::string refusal_text(const refusal& r) {
    const char* words = refusal_words(r.code);
    // A long subject is cut to 255 characters and the terminator.
    char text[256];
    switch (r.code) {
        case refusal_code::unencodable_type:
            // A null subject must not reach %s, so it prints as "?".
            std::snprintf(text, sizeof text, words, r.subject != nullptr ? r.subject : "?");
            return text;
        // Both rows hold one PRIu64 conversion, matching the type of limit: 32 gives "nesting
        // deeper than 32". A new row with a conversion needs a case here, or its format is
        // returned unfilled.
        case refusal_code::too_deep:
        case refusal_code::too_large:
            std::snprintf(text, sizeof text, words, r.limit);
            return text;
        default:
            return words;
    }
}

// Rests on the enum's order: out_of_memory (12) is false, not_a_dictionary (13) and the codes
// after it are true. A new code must go on its proper side.
bool is_callers_mistake(refusal_code code) { return code >= refusal_code::not_a_dictionary; }

}  // namespace lumo::wire
