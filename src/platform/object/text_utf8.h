// SPDX-License-Identifier: Apache-2.0
// UTF-8 checks shared by the decoder, the encoder and descriptions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumo::detail {

// The length of the well-formed UTF-8 sequence at the start of `text`
// (1 to 4), or 0 when it is not one: overlong forms, surrogates, code points
// past U+10FFFF and cut-off sequences all count as malformed. `code_point`
// receives the decoded value when given.
size_t utf8_sequence_length(const unsigned char* text, size_t available, uint32_t* code_point);

// True when the whole text is well-formed UTF-8 without a NUL byte.
bool is_utf8_text(const char* text, size_t length);

}  // namespace lumo::detail
