// SPDX-License-Identifier: Apache-2.0
// Descriptions: the exact format, determinism, escaping of hostile texts,
// and the guards that keep the cost proportional to the object.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core_test_support.h"

namespace {

using core_test::describe;

// Checks describe() by building objects through the lumo_* calls and comparing the resulting text
// with literals or searching it for markers. lumo_ref handles own what the tests create, and
// describe() gets a borrowed pointer from get(). sample() and kSampleDescription form a pair used
// by two tests, so a change to one needs the matching change to the other. The later tests build
// deep, cyclic and shared containers, where the text must stay bounded and each way of cutting it
// short has its own marker.
lumo_ref sample() {
    lumo_ref d = core_test::dictionary();
    lumo_dictionary_set_string(d.get(), "command", "route");
    lumo_ref list = lumo_ref::adopt(lumo_array_create(nullptr, 0));
    lumo_ref minus = lumo_ref::adopt(lumo_int64_create(-1));
    lumo_ref data = lumo_ref::adopt(lumo_data_create("abc", 3));
    lumo_array_append_value(list.get(), minus.get());
    lumo_array_append_value(list.get(), data.get());
    // A null pointer takes a slot of its own: the array counts 3 values and the last is described
    // as <null>.
    lumo_array_append_value(list.get(), nullptr);
    lumo_dictionary_set_value(d.get(), "list", list.get());
    lumo_ref empty = core_test::dictionary();
    lumo_dictionary_set_value(d.get(), "empty", empty.get());
    // The largest uint64, 2^64 - 1; formatted as a signed number it would read -1.
    lumo_dictionary_set_uint64(d.get(), "serial", 18446744073709551615u);
    // 0.1 has no exact binary form, so the expected text is the short one that reads back as the
    // same double, not 0.10000000000000001.
    lumo_dictionary_set_double(d.get(), "interval", 0.1);
    lumo_dictionary_set_bool(d.get(), "ok", false);
    return d;
}

// What sample() describes as, written out in full.
const char* const kSampleDescription =
    "<dictionary: 6 entries> {\n"
    "\t\"command\": <string: \"route\">,\n"
    "\t\"list\": <array: 3 values> [\n"
    "\t\t<int64: -1>,\n"
    "\t\t<data: 3 bytes: 616263>,\n"
    "\t\t<null>\n"
    "\t],\n"
    "\t\"empty\": <dictionary: 0 entries> {},\n"
    "\t\"serial\": <uint64: 18446744073709551615>,\n"
    "\t\"interval\": <double: 0.1>,\n"
    "\t\"ok\": <bool: false>\n"
    "}";

TEST(LumoDescription, NestedDictionaryFormat) {
    lumo_ref d = sample();
    EXPECT_EQ(describe(d.get()), kSampleDescription);
}

// The same object twice, and an equal one, each against the text written
// out: a description that changed between calls would fail either.
TEST(LumoDescription, IsDeterministic) {
    lumo_ref a = sample();
    lumo_ref b = sample();
    EXPECT_EQ(describe(a.get()), kSampleDescription);
    EXPECT_EQ(describe(a.get()), kSampleDescription);
    // b holds the same values at other addresses, so this also fails if an address gets into the
    // text.
    EXPECT_EQ(describe(b.get()), kSampleDescription);
}

TEST(LumoDescription, ScalarsAndNull) {
    struct scalar_case {
        lumo_ref object;
        const char* expected;
    } cases[] = {
        {lumo_ref::adopt(lumo_int64_create(INT64_MIN)), "<int64: -9223372036854775808>"},
        {lumo_ref::adopt(lumo_uint64_create(0)), "<uint64: 0>"},
        {lumo_ref::adopt(lumo_bool_create(true)), "<bool: true>"},
        {lumo_ref::adopt(lumo_double_create(1.0)), "<double: 1>"},
        {lumo_ref::adopt(lumo_double_create(-0.0)), "<double: -0>"},
        {lumo_ref::adopt(lumo_double_create(1e300)), "<double: 1e+300>"},
        {lumo_ref::adopt(lumo_double_create(0.30000000000000004)), "<double: 0.30000000000000004>"},
        {lumo_ref::adopt(lumo_double_create(std::numeric_limits<double>::infinity())), "<double: inf>"},
        {lumo_ref::adopt(lumo_double_create(-std::numeric_limits<double>::infinity())), "<double: -inf>"},
        {lumo_ref::adopt(lumo_double_create(std::numeric_limits<double>::quiet_NaN())), "<double: nan>"},
        {lumo_ref::adopt(lumo_data_create(nullptr, 0)), "<data: 0 bytes>"},
        {lumo_ref::adopt(lumo_data_create("\xff", 1)), "<data: 1 byte: ff>"},
        {lumo_ref::adopt(lumo_null_create()), "<null>"},
        {lumo_ref::adopt(lumo_array_create(nullptr, 0)), "<array: 0 values> []"},
        {lumo_ref::adopt(lumo_error_create("gone")), "<error: 1 entry> {\n\t\"description\": <string: \"gone\">\n}"},
    };
    for (const scalar_case& c : cases) {
        EXPECT_EQ(describe(c.object.get()), c.expected);
    }
    // A null pointer is "(null)", which keeps it apart from the lumo null object's "<null>" above.
    EXPECT_EQ(describe(nullptr), "(null)");
}

TEST(LumoDescription, LongDataShowsOnlyItsStart) {
    std::string bytes(100, '\x11');
    lumo_ref data = lumo_ref::adopt(lumo_data_create(bytes.data(), bytes.size()));
    // Each byte 0x11 prints as "11", so 64 digits are the first 32 bytes; the count still gives
    // all 100.
    EXPECT_EQ(describe(data.get()), "<data: 100 bytes: " + std::string(64, '1') + "...>");
}

TEST(LumoDescription, TextsAreEscapedSoNoValueCanForgeALine) {
    struct escape_case {
        const char* text;
        const char* quoted;
    } cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"line\nbreak\r\ttab", "\"line\\nbreak\\r\\ttab\""},
        {"\x01\x1f\x7f", "\"\\x01\\x1f\\x7f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                      // UTF-8 stays as it is
        {"next\xc2\x85line", "\"next\\u{0085}line\""},          // C1 control
        {"sep\xe2\x80\xa8x\xe2\x80\xa9", "\"sep\\u{2028}x\\u{2029}\""},
        {"bad\xff\xc3", "\"bad\\xff\\xc3\""},                   // not UTF-8: byte escapes
        {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},                // a surrogate is not UTF-8
    };
    for (const escape_case& c : cases) {
        // Creation keeps text that is not UTF-8, as the last two cases need, so the escaping is
        // left to describe().
        lumo_ref string = lumo_ref::adopt(lumo_string_create(c.text));
        EXPECT_EQ(describe(string.get()), std::string("<string: ") + c.quoted + ">") << c.quoted;
        // Keys are escaped the same way.
        lumo_ref d = core_test::dictionary();
        lumo_dictionary_set_int64(d.get(), c.text, 1);
        EXPECT_EQ(describe(d.get()), std::string("<dictionary: 1 entry> {\n\t") + c.quoted + ": <int64: 1>\n}");
    }
}

TEST(LumoDescription, HostileTextCannotAddLines) {
    lumo_ref d = core_test::dictionary();
    lumo_dictionary_set_string(d.get(), "k\n}\n<dictionary", "v\n\t\"forged\": <int64: 1>");
    const std::string text = describe(d.get());
    // Only the breaks after the opening brace and after the one entry may remain. The key carries
    // two raw newlines and the value one, so unescaped text would give 5.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

TEST(LumoDescription, DeepNestingIsCutOff) {
    lumo_ref outer = lumo_ref::adopt(lumo_int64_create(7));
    for (int level = 0; level < 200; ++level) {
        lumo_object_t inner = outer.get();
        // The new array takes its own reference to inner before the assignment drops the one outer
        // held, so the chain below stays alive.
        outer = lumo_ref::adopt(lumo_array_create(&inner, 1));
    }
    const std::string text = describe(outer.get());
    EXPECT_NE(text.find("<array: 1 value> [ ... ]"), std::string::npos);
    EXPECT_EQ(text.find("<int64: 7>"), std::string::npos);
    EXPECT_EQ(text.find(std::string(65, '\t')), std::string::npos) << "no line deeper than the cut";
}

TEST(LumoDescription, CyclesAreShownOnceAndMarked) {
    lumo_ref d = core_test::dictionary();
    lumo_ref a = lumo_ref::adopt(lumo_array_create(nullptr, 0));
    lumo_array_append_value(a.get(), d.get());
    lumo_dictionary_set_value(d.get(), "list", a.get());
    lumo_dictionary_set_value(d.get(), "self", d.get());
    // A container counts as a cycle when it is met again while still being described further out.
    // The array is new when reached, so it opens in full; d inside it, and d under "self", are
    // already open and get the marker after their entry count.
    EXPECT_EQ(describe(d.get()),
              "<dictionary: 2 entries> {\n"
              "\t\"list\": <array: 1 value> [\n"
              "\t\t<dictionary: 2 entries> { ... cycle }\n"
              "\t],\n"
              "\t\"self\": <dictionary: 2 entries> { ... cycle }\n"
              "}");
    // A cycle leaks like any reference cycle; break it so the test does not.
    lumo_dictionary_set_value(d.get(), "self", nullptr);
    // With both entries gone, the handles unwind in reverse order: a drops the array and with it a
    // reference to d, then d drops the last one.
    lumo_dictionary_set_value(d.get(), "list", nullptr);
}

TEST(LumoDescription, SharedContainersAreShownInFullWhereverTheyAppear) {
    lumo_ref shared = core_test::dictionary();
    lumo_dictionary_set_int64(shared.get(), "x", 1);
    lumo_ref parent = core_test::dictionary();
    lumo_dictionary_set_value(parent.get(), "first", shared.get());
    lumo_dictionary_set_value(parent.get(), "second", shared.get());
    // The first showing of shared is finished before "second" is reached, so this is not a cycle,
    // and a text this small repeats it in full.
    EXPECT_EQ(describe(parent.get()),
              "<dictionary: 2 entries> {\n"
              "\t\"first\": <dictionary: 1 entry> {\n"
              "\t\t\"x\": <int64: 1>\n"
              "\t},\n"
              "\t\"second\": <dictionary: 1 entry> {\n"
              "\t\t\"x\": <int64: 1>\n"
              "\t}\n"
              "}");
}

TEST(LumoDescription, DeeplySharedContainersDoNotBlowUp) {
    // Each level holds the one below twice: shown in full at every place,
    // the text would double with every level.
    lumo_ref level = core_test::dictionary();
    lumo_dictionary_set_int64(level.get(), "x", 1);
    for (int i = 0; i < 60; ++i) {
        // 60 doublings would make 2^60 copies of the innermost dictionary, at a depth still under
        // the 64 tabs allowed above, so a limit on depth alone is not enough.
        const lumo_object_t both[] = {level.get(), level.get()};
        level = lumo_ref::adopt(lumo_array_create(both, 2));
    }
    const std::string text = describe(level.get());
    EXPECT_NE(text.find("[ ... shown above ]"), std::string::npos);
    EXPECT_LT(text.size(), 1000000u);
    // Whatever decides when to stop repeating must start afresh on each call, or the second text
    // would differ from the first.
    EXPECT_EQ(describe(level.get()), text) << "still deterministic";
}

}  // namespace
