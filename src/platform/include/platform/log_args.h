// SPDX-License-Identifier: Apache-2.0
// Type-safe arguments for the log sinks' printf-style formats.
//
// The sinks understand five directives:
//   %@    a string's text (const char*), an object's description
//         (lumo_object_t); "(null)" for null
//   %s    a NUL-terminated text; "(null)" for null
//   %lld  a signed 64-bit integer
//   %d    a 32-bit integer, printed as a signed int
//   %%    a percent sign
// Each argument carries its kind, so a directive given the wrong kind prints
// a marker instead of reading garbage, and a missing argument prints
// "(missing)".
//
// These headers are installed with the platform's, so every name they put
// in the global namespace carries the lumo_ prefix.
//
// C++ only: in C this header adds nothing to lumo.h.
#pragma once

#include "lumo/lumo.h"

#ifdef __cplusplus

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

// One argument of a log line, as the log calls take them: a text, a Lumo
// object (written as its description), or an integer. Made by
// lumo_make_log_arg; borrowed for the call.
struct lumo_log_arg {
    // Which member of the union holds the argument.
    enum class kind : uint8_t { none, text, object, int64, int32 };
    // The argument's kind; none for the end of a list.
    kind type = kind::none;
    union {
        const char* text;
        lumo_object_t object;
        int64_t int64;
        int32_t int32;
    };
    lumo_log_arg() : text(nullptr) {}
};

// A text argument (%s), borrowed; null is written as "(null)".
inline lumo_log_arg lumo_make_log_arg(const char* text) {
    lumo_log_arg a;
    a.type = lumo_log_arg::kind::text;
    a.text = text;
    return a;
}
// A text argument, as for const char*.
inline lumo_log_arg lumo_make_log_arg(char* text) { return lumo_make_log_arg(static_cast<const char*>(text)); }
// A text argument from a std::string, borrowed for the call.
inline lumo_log_arg lumo_make_log_arg(const std::string& text) { return lumo_make_log_arg(text.c_str()); }
// An object argument (%@), written as its description; borrowed.
inline lumo_log_arg lumo_make_log_arg(lumo_object_t object) {
    lumo_log_arg a;
    a.type = lumo_log_arg::kind::object;
    a.object = object;
    return a;
}
// A null object argument.
inline lumo_log_arg lumo_make_log_arg(std::nullptr_t) { return lumo_make_log_arg(static_cast<lumo_object_t>(nullptr)); }

// Integers: 8-byte types travel as 64 bits, narrower ones as their 32 bits
// (an unsigned 0xFFFFFFFF arrives as the bits of -1, as %d prints it).
template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
inline lumo_log_arg lumo_make_log_arg(T value) {
    lumo_log_arg a;
    if constexpr (sizeof(T) == 8) {
        a.type = lumo_log_arg::kind::int64;
        a.int64 = static_cast<int64_t>(value);
    } else {
        a.type = lumo_log_arg::kind::int32;
        a.int32 = static_cast<int32_t>(static_cast<uint32_t>(value));
    }
    return a;
}

// Formats `format` with `args` into `out` (appending).
void lumo_log_format(std::string& out, const char* format, const lumo_log_arg* args, size_t count);

#endif  // __cplusplus
