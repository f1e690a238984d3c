// SPDX-License-Identifier: Apache-2.0
// OrvFoundation's dictionary helpers.
#include <gtest/gtest.h>

#include <cstdint>

#include "core_test_support.h"
#include "orv/OrvFoundation.h"

namespace {


// Drives the helpers that put string and integer pairs into a dictionary and those that read
// integers and nested dictionaries back. The variadic forms read key, value, key, value until they
// meet a null key, so a call needs a nullptr in a key's place; the array forms take a count but
// stop at a null key as well. The getters answer zero or null for a missing entry, a value of
// another kind or a null dictionary, so a caller cannot tell a stored 0 from no entry by the
// result alone.
TEST(OrvInsertStrings, StoresEachPairAndStopsAtTheFirstNullKey) {
    lumo_ref d = core_test::dictionary();
    OrvInsertStringsToLumoDictionary(d.get(), "command", "route", nullptr);
    OrvInsertStringsToLumoDictionary(d.get(), "a", "1", "b", "2", nullptr, "after", "end");
    EXPECT_STREQ(lumo_dictionary_get_string(d.get(), "command"), "route");
    EXPECT_STREQ(lumo_dictionary_get_string(d.get(), "a"), "1");
    EXPECT_STREQ(lumo_dictionary_get_string(d.get(), "b"), "2");
    EXPECT_EQ(lumo_dictionary_get_value(d.get(), "after"), nullptr);
    EXPECT_EQ(lumo_dictionary_get_count(d.get()), 3u);
}

TEST(OrvInsertStrings, CopiesTextsAndSkipsNullValues) {
    lumo_ref d = core_test::dictionary();
    char value[] = "guid-1";
    // The two nulls differ by position: the first is the value for "skipped", so that pair is left
    // out, and the second stands where a key is due and ends the list.
    OrvInsertStringsToLumoDictionary(d.get(), "guid", value, "skipped", nullptr, nullptr);
    value[0] = 'X';
    EXPECT_STREQ(lumo_dictionary_get_string(d.get(), "guid"), "guid-1");
    EXPECT_EQ(lumo_dictionary_get_value(d.get(), "skipped"), nullptr);

    const orv_string_pair pairs[] = {{"x", "1"}, {nullptr, "ignored"}, {"y", "2"}};
    // The count says 3, but the null key at index 1 ends the work there, so only "x" is stored.
    OrvInsertStringPairsToLumoDictionary(d.get(), pairs, 3);
    EXPECT_STREQ(lumo_dictionary_get_string(d.get(), "x"), "1");
    EXPECT_EQ(lumo_dictionary_get_value(d.get(), "y"), nullptr);
    // A null array is accepted even with a count of 3, and so is a null dictionary; both calls
    // just have to return.
    OrvInsertStringPairsToLumoDictionary(d.get(), nullptr, 3);
    OrvInsertStringsToLumoDictionary(nullptr, "k", "v", nullptr);
}

TEST(OrvInsertInts, StoresThe32BitValueAsGivenInAnInt64) {
    struct int_case {
        const char* name;
        int64_t expected;
    };
    lumo_ref d = core_test::dictionary();
    // This argument and the -1 below have the same 32 bits, but must be stored as 4294967295 and
    // -1, so the sign has to come from the argument's type.
    OrvInsertIntsToLumoDictionary(d.get(), "all bits", uint32_t{0xFFFFFFFF}, nullptr);
    OrvInsertIntsToLumoDictionary(d.get(), "minus one", int32_t{-1}, "lowest", INT32_MIN, nullptr);
    OrvInsertIntsToLumoDictionary(d.get(), "zero", 0, nullptr);
    const orv_int_pair pairs[] = {{"pair", 9}, {nullptr, 1}, {"after", 5}};
    OrvInsertIntPairsToLumoDictionary(d.get(), pairs, 3);
    const int_case cases[] = {
        {"all bits", 4294967295}, {"minus one", -1}, {"lowest", INT32_MIN}, {"zero", 0}, {"pair", 9}};
    for (const int_case& c : cases) {
        // The type is checked apart from the number, because the stored kind must be int64 even
        // for the unsigned argument.
        EXPECT_EQ(lumo_get_type(lumo_dictionary_get_value(d.get(), c.name)), LUMO_TYPE_INT64) << c.name;
        EXPECT_EQ(OrvGetLumoIntFromDictionary(d.get(), c.name), c.expected) << c.name;
    }
    EXPECT_EQ(lumo_dictionary_get_value(d.get(), "after"), nullptr);
}

TEST(OrvGetDictionary, AnswersTheNestedDictionaryItselfOrNull) {
    lumo_ref reply = core_test::dictionary();
    lumo_ref inner = core_test::dictionary();
    lumo_dictionary_set_value(reply.get(), "policy", inner.get());
    lumo_dictionary_set_string(reply.get(), "text", "not a dictionary");
    lumo_ref error = lumo_ref::adopt(lumo_error_create("e"));
    lumo_dictionary_set_value(reply.get(), "error", error.get());

    // Equal pointers show that the answer is the nested dictionary and not a copy. The test does
    // not release it, since the outer dictionary still holds it.
    EXPECT_EQ(OrvGetLumoDictionaryFromDictionary(reply.get(), "policy"), inner.get());
    EXPECT_EQ(OrvGetLumoDictionaryFromDictionary(reply.get(), "missing"), nullptr);
    EXPECT_EQ(OrvGetLumoDictionaryFromDictionary(reply.get(), "text"), nullptr);
    EXPECT_EQ(OrvGetLumoDictionaryFromDictionary(reply.get(), "error"), nullptr) << "an error is another kind";
    EXPECT_EQ(OrvGetLumoDictionaryFromDictionary(reply.get(), nullptr), nullptr);

    lumo_ref not_a_dictionary = lumo_ref::adopt(lumo_string_create("policy"));
    EXPECT_EQ(OrvGetLumoDictionaryFromDictionary(not_a_dictionary.get(), "policy"), nullptr);
    EXPECT_EQ(OrvGetLumoDictionaryFromDictionary(nullptr, "policy"), nullptr);
    // Read as the dictionary it is, an error can hold one too.
    lumo_dictionary_set_value(error.get(), "policy", inner.get());
    // The strict check is on the value that is found. As the container an error passes for a
    // dictionary, while the string above does not.
    EXPECT_EQ(OrvGetLumoDictionaryFromDictionary(error.get(), "policy"), inner.get());
}

TEST(OrvGetInt, ReadsOnlyInt64EntriesAndZeroOtherwise) {
    lumo_ref reply = core_test::dictionary();
    lumo_dictionary_set_int64(reply.get(), "interval", -86400);
    lumo_dictionary_set_uint64(reply.get(), "unsigned", 5);
    lumo_dictionary_set_double(reply.get(), "double", 5.0);
    lumo_dictionary_set_string(reply.get(), "text", "5");
    EXPECT_EQ(OrvGetLumoIntFromDictionary(reply.get(), "interval"), -86400);
    // Three of these entries hold a five in some form, so any conversion would show up as 5
    // instead of 0.
    for (const char* other : {"unsigned", "double", "text", "missing"}) {
        EXPECT_EQ(OrvGetLumoIntFromDictionary(reply.get(), other), 0) << other;
    }
    lumo_ref array = lumo_ref::adopt(lumo_array_create(nullptr, 0));
    EXPECT_EQ(OrvGetLumoIntFromDictionary(array.get(), "interval"), 0);
    EXPECT_EQ(OrvGetLumoIntFromDictionary(nullptr, "interval"), 0);
}

}  // namespace
