// SPDX-License-Identifier: Apache-2.0
// The sinks' printf-style formatting over type-tagged arguments.
//
// Each directive takes the next argument. A directive given an argument of
// a kind it cannot print shows "(bad argument for %X: KIND)" so the mistake
// is visible in the line rather than read as garbage; %lld also takes a
// 32-bit integer, since widening loses nothing. A directive past the last
// argument shows "(missing)"; arguments left over are ignored. Anything
// after a '%' that is not one of the directives is copied as it stands and
// takes no argument.
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lumo/lumo.h"
#include "platform/log_args.h"

namespace {

constexpr std::string_view null_text = "(null)";

const char* kind_name(lumo_log_arg::kind kind) {
    switch (kind) {
        case lumo_log_arg::kind::text: return "text";
        case lumo_log_arg::kind::object: return "object";
        case lumo_log_arg::kind::int64: return "int64";
        case lumo_log_arg::kind::int32: return "int32";
        case lumo_log_arg::kind::none: break;
    }
    return "none";
}

void append_bad_argument(std::string& out, std::string_view directive, const lumo_log_arg& arg) {
    out += "(bad argument for ";
    out += directive;
    out += ": ";
    out += kind_name(arg.type);
    out += ')';
}

template <class Int>
void append_integer(std::string& out, Int value) {
    char digits[24];  // enough for any 64-bit value with its sign
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

void append_text(std::string& out, const char* text) {
    if (text == nullptr) {
        out += null_text;
    } else {
        out += text;
    }
}

void append_description(std::string& out, lumo_object_t object) {
    if (object == nullptr) {
        out += null_text;
        return;
    }
    char* description = lumo_copy_description(object);
    if (description == nullptr) {
        out += "(no description: out of memory)";
        return;
    }
    out += description;
    std::free(description);
}

enum class directive { object, text, int64, int32 };

void append_argument(std::string& out, directive which, std::string_view spelled, const lumo_log_arg& arg) {
    switch (which) {
        case directive::object:
            if (arg.type == lumo_log_arg::kind::text) return append_text(out, arg.text);
            if (arg.type == lumo_log_arg::kind::object) return append_description(out, arg.object);
            break;
        case directive::text:
            if (arg.type == lumo_log_arg::kind::text) return append_text(out, arg.text);
            break;
        case directive::int64:
            if (arg.type == lumo_log_arg::kind::int64) return append_integer(out, arg.int64);
            if (arg.type == lumo_log_arg::kind::int32) return append_integer(out, static_cast<int64_t>(arg.int32));
            break;
        case directive::int32:
            if (arg.type == lumo_log_arg::kind::int32) return append_integer(out, arg.int32);
            break;
    }
    append_bad_argument(out, spelled, arg);
}

}  // namespace

void lumo_log_format(std::string& out, const char* format, const lumo_log_arg* args, size_t count) {
    if (format == nullptr) {
        out += null_text;
        return;
    }
    size_t next = 0;
    const char* p = format;
    while (*p != '\0') {
        const char* percent = std::strchr(p, '%');
        if (percent == nullptr) {
            out += p;
            return;
        }
        out.append(p, percent);
        p = percent + 1;

        directive which;
        std::string_view spelled;
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        } else if (*p == '@') {
            which = directive::object;
            spelled = "%@";
        } else if (*p == 's') {
            which = directive::text;
            spelled = "%s";
        } else if (*p == 'd') {
            which = directive::int32;
            spelled = "%d";
        } else if (p[0] == 'l' && p[1] == 'l' && p[2] == 'd') {
            which = directive::int64;
            spelled = "%lld";
        } else {
            out += '%';  // not a directive: copied, and the text after it too
            continue;
        }
        p += spelled.size() - 1;
        if (next < count && args != nullptr) {
            append_argument(out, which, spelled, args[next]);
        } else {
            out += "(missing)";
        }
        ++next;
    }
}
