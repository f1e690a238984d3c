// SPDX-License-Identifier: Apache-2.0
// lumo_log_format: each directive, nulls, wrong kinds, missing and extra
// arguments, and what is not a directive.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lumo/lumo.h"
#include "platform/log_args.h"

namespace {

// Rows of a table feed one parameterised test, and two plain tests cover what a row can't show.
// Each row holds a format, arguments already turned into lumo_log_arg by `args`, and the exact
// text expected; `formatted` runs lumo_log_format into an empty string and the test body compares.
// Rows outlive the expressions that build them, so text they refer to must live as long as the
// program, as string literals and the constants below do.
struct format_case {
    const char* name;
    const char* format;
    std::vector<lumo_log_arg> args;
    std::string expected;
};

// Values are taken by reference and converted one by one according to their static type. A
// by-value std::string would be a copy that dies on return, leaving the table pointing at freed
// text.
template <class... A>
std::vector<lumo_log_arg> args(const A&... values) {
    return {lumo_make_log_arg(values)...};
}

// The count comes from the vector, so a row with {} passes 0 and the formatter must not read the
// pointer, which may then be null.
std::string formatted(const char* format, const std::vector<lumo_log_arg>& arguments) {
    std::string out;
    lumo_log_format(out, format, arguments.data(), arguments.size());
    return out;
}

// The description arrives in a malloc'd buffer that the caller owns, so it is copied before it is
// freed. A null result becomes an empty string, which the caller's ASSERT_FALSE turns into a
// failure.
std::string describe(lumo_object_t object) {
    char* text = lumo_copy_description(object);
    std::string copy = text == nullptr ? std::string() : std::string(text);
    std::free(text);
    return copy;
}

// Typed as text: a bare nullptr has a type of its own, which is why it gets a separate row.
const char* const null_text = nullptr;
// A lumo_log_arg of a std::string points into it, so the string must outlive the table.
const std::string owned_text = "owned";
// Also used with %s, where the answer is "(bad argument for %s: object)" and not "(null)": the
// kind is judged before the value.
const lumo_object_t null_object = nullptr;

class log_format_table : public testing::TestWithParam<format_case> {};

TEST_P(log_format_table, formats_as_expected) {
    const format_case& c = GetParam();
    EXPECT_EQ(formatted(c.format, c.args), c.expected) << c.name;
}

// An argument is consumed by a known directive even when its kind is wrong: "%d %d" with "x" and 4
// reports the text, then prints 4. An unknown directive is copied and consumes nothing, so "%x %d"
// with 3 gives "%x 3". Integers are read as signed bits of the directive's width: 0xFFFFFFFFu
// under %d is -1. Types narrower than int widen, so 'A' prints 65, but an int64 under %d is
// refused, not cut.
INSTANTIATE_TEST_SUITE_P(
    directives, log_format_table,
    testing::Values(
        format_case{"plain", "no directives here", {}, "no directives here"},
        format_case{"empty", "", {}, ""},
        format_case{"at_text", "[%@]", args("hello"), "[hello]"},
        format_case{"at_null_text", "[%@]", args(null_text), "[(null)]"},
        format_case{"at_null_object", "[%@]", args(null_object), "[(null)]"},
        format_case{"at_nullptr", "[%@]", args(nullptr), "[(null)]"},
        format_case{"s_text", "<%s>", args("a text"), "<a text>"},
        format_case{"s_std_string", "<%s>", args(owned_text), "<owned>"},
        format_case{"s_null", "<%s>", args(null_text), "<(null)>"},
        format_case{"lld_min", "%lld", args(INT64_MIN), "-9223372036854775808"},
        format_case{"lld_max", "%lld", args(INT64_MAX), "9223372036854775807"},
        format_case{"lld_unsigned_bits", "%lld", args(UINT64_MAX), "-1"},
        format_case{"lld_widens_int32", "%lld", args(int32_t{-5}), "-5"},
        format_case{"d_all_bits", "%d", args(0xFFFFFFFFu), "-1"},
        format_case{"d_min", "%d", args(INT32_MIN), "-2147483648"},
        format_case{"d_small_types", "%d %d %d", args(uint8_t{200}, int16_t{-3}, 'A'), "200 -3 65"},
        format_case{"percent", "100%% sure", {}, "100% sure"},
        format_case{"percent_takes_no_argument", "%%%d%%", args(7), "%7%"},
        format_case{"in_order", "%s=%d (%lld) %@", args("k", 1, int64_t{2}, "v"), "k=1 (2) v"},
        format_case{"missing", "%d and %s", args(7), "7 and (missing)"},
        format_case{"all_missing", "%@/%lld", {}, "(missing)/(missing)"},
        format_case{"extra_ignored", "%d", args(1, 2, "three"), "1"},
        format_case{"unknown_copied", "%x %ld %5d %u", args(9), "%x %ld %5d %u"},
        format_case{"unknown_takes_no_argument", "%x %d", args(3), "%x 3"},
        format_case{"trailing_percent", "50%", {}, "50%"},
        format_case{"truncated_lld", "%ll", args(int64_t{1}), "%ll"},
        format_case{"d_given_text", "%d", args("x"), "(bad argument for %d: text)"},
        format_case{"d_given_int64", "%d", args(int64_t{1}), "(bad argument for %d: int64)"},
        format_case{"lld_given_text", "%lld", args("x"), "(bad argument for %lld: text)"},
        format_case{"s_given_object", "%s", args(null_object), "(bad argument for %s: object)"},
        format_case{"at_given_int", "%@", args(5), "(bad argument for %@: int32)"},
        format_case{"bad_still_consumes", "%d %d", args("x", 4), "(bad argument for %d: text) 4"},
        format_case{"null_format", nullptr, args(1), "(null)"}),
    [](const testing::TestParamInfo<format_case>& info) { return std::string(info.param.name); });

// Table rows start from an empty string and so could not tell appending from overwriting.
TEST(lumo_log_format, appends_to_what_is_there) {
    std::string out = "prefix: ";
    const lumo_log_arg a = lumo_make_log_arg(12);
    lumo_log_format(out, "%d", &a, 1);
    EXPECT_EQ(out, "prefix: 12");
}

// The expected text is taken from lumo_copy_description at run time, so this test fixes that %@
// agrees with it and leaves its wording free.
TEST(lumo_log_format, objects_show_their_description) {
    lumo_object_t string = lumo_string_create("guid-1");
    lumo_object_t number = lumo_int64_create(-3);
    lumo_object_t dictionary = lumo_dictionary_create(nullptr, nullptr, 0);
    lumo_dictionary_set_string(dictionary, "name", "value");
    lumo_dictionary_set_int64(dictionary, "count", 2);
    lumo_dictionary_set_value(dictionary, "inner", number);

    for (lumo_object_t object : {string, number, dictionary}) {
        const std::string description = describe(object);
        ASSERT_FALSE(description.empty());
        EXPECT_EQ(formatted("<%@>", args(object)), "<" + description + ">");
    }
    // The description of a dictionary carries what is nested in it.
    EXPECT_NE(formatted("%@", args(dictionary)).find("value"), std::string::npos);

    // Putting `number` into the dictionary did not hand over the test's own reference, so it is
    // released here too.
    lumo_release(dictionary);
    lumo_release(number);
    lumo_release(string);
}

}  // namespace
