// SPDX-License-Identifier: Apache-2.0
// Dictionaries and errors: order, replacement in place, getters of every
// kind, and errors read as the dictionaries they are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_test_support.h"

namespace {


// Reads the keys in the order lumo_dictionary_apply visits them, which is how these tests observe
// insertion order. The callback returns true to go on to the next entry. Keys are copied into
// strings, so the result stays valid when the dictionary changes afterwards.
std::vector<std::string> keys_of(lumo_object_t dictionary) {
    std::vector<std::string> keys;
    lumo_dictionary_apply(dictionary, [&](const char* key, lumo_object_t) {
        keys.emplace_back(key);
        return true;
    });
    return keys;
}

using keys = std::vector<std::string>;

TEST(LumoDictionary, CreateWithNothingIsEmpty) {
    lumo_ref d = core_test::dictionary();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(lumo_get_type(d.get()), LUMO_TYPE_DICTIONARY);
    EXPECT_EQ(lumo_dictionary_get_count(d.get()), 0u);
    EXPECT_EQ(lumo_dictionary_get_value(d.get(), "any"), nullptr);
}

// Names and values are parallel arrays, taken in order: "a" is set to 1, "gone" is skipped for its
// null value, the third pair for its null key, "b" is set to 1, and the second "a" replaces the
// value with 2 but keeps the first place.
TEST(LumoDictionary, CreateSkipsNullValuesAndKeysAndMergesRepeatedKeys) {
    lumo_ref one = lumo_ref::adopt(lumo_int64_create(1));
    lumo_ref two = lumo_ref::adopt(lumo_int64_create(2));
    const char* const names[] = {"a", "gone", nullptr, "b", "a"};
    const lumo_object_t values[] = {one.get(), nullptr, one.get(), one.get(), two.get()};
    lumo_ref d = lumo_ref::adopt(lumo_dictionary_create(names, values, 5));
    EXPECT_EQ(keys_of(d.get()), (keys{"a", "b"}));
    EXPECT_EQ(lumo_dictionary_get_int64(d.get(), "a"), 2);
}

TEST(LumoDictionary, KeepsInsertionOrderAndASetAgainKeepsItsPlace) {
    lumo_ref d = core_test::dictionary();
    lumo_dictionary_set_string(d.get(), "command", "route");
    lumo_dictionary_set_int64(d.get(), "error", 5);
    lumo_dictionary_set_bool(d.get(), "flag", true);
    // Replacing an integer with a string still counts as setting the same entry again, so "error"
    // stays between "command" and "flag".
    lumo_dictionary_set_string(d.get(), "error", "now a text");
    EXPECT_EQ(keys_of(d.get()), (keys{"command", "error", "flag"}));
    EXPECT_STREQ(lumo_dictionary_get_string(d.get(), "error"), "now a text");

    lumo_dictionary_set_value(d.get(), "error", nullptr);
    EXPECT_EQ(keys_of(d.get()), (keys{"command", "flag"}));
    // Removal gives up the place: the key comes back at the end, after "flag", not where it stood
    // before.
    lumo_dictionary_set_int64(d.get(), "error", 6);
    EXPECT_EQ(keys_of(d.get()), (keys{"command", "flag", "error"}));
    // A null text removes the entry, like a null value.
    lumo_dictionary_set_string(d.get(), "command", nullptr);
    EXPECT_EQ(keys_of(d.get()), (keys{"flag", "error"}));
}

// "k17" and the like, built by appending: GCC 12 at -O3 misreads
// `"k" + std::to_string(i)` as an overlapping copy (-Wrestrict).
std::string numbered(const char* prefix, int i) {
    std::string key(prefix);
    key += std::to_string(i);
    return key;
}

TEST(LumoDictionary, LargeDictionariesKeepOrderThroughSetsAndRemovals) {
    // Past a few entries lookups go through an index; the visible behaviour
    // must stay the same through growth, removals and shrinking.
    lumo_ref d = core_test::dictionary();
    const int count = 3000;
    for (int i = 0; i < count; ++i) lumo_dictionary_set_int64(d.get(), numbered("k", i).c_str(), i);
    // Sets every seventh key again, to its negative, so that replacement is tested in a large
    // dictionary: k7 now holds -7 while k8 still holds 8. The count and the order must not change.
    for (int i = 0; i < count; i += 7) lumo_dictionary_set_int64(d.get(), numbered("k", i).c_str(), -i);
    ASSERT_EQ(lumo_dictionary_get_count(d.get()), size_t{count});
    keys order = keys_of(d.get());
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(order[i], numbered("k", i));
        ASSERT_EQ(lumo_dictionary_get_int64(d.get(), order[i].c_str()), i % 7 == 0 ? -i : i);
    }
    // Remove all but every hundredth entry, checking lookups as it shrinks
    // through the point where the index is dropped.
    for (int i = 0; i < count; ++i) {
        // Leaves k0, k100 and so on up to k2900, thirty entries. Removing from the front shifts
        // the places of the entries that follow, and lookups have to keep finding them.
        if (i % 100 != 0) lumo_dictionary_set_value(d.get(), numbered("k", i).c_str(), nullptr);
    }
    ASSERT_EQ(lumo_dictionary_get_count(d.get()), size_t{count / 100});
    // Asks for removed keys as well as kept ones, so a stale lookup that still finds a removed
    // entry fails here.
    for (int i = 0; i < count; ++i) {
        lumo_object_t value = lumo_dictionary_get_value(d.get(), numbered("k", i).c_str());
        ASSERT_EQ(value != nullptr, i % 100 == 0) << i;
    }
    // Grows the dictionary again after the shrinking, to 30 + 40 = 70 entries. The new keys must
    // follow the survivors, which puts "n0" at position 30.
    for (int i = 0; i < 40; ++i) lumo_dictionary_set_int64(d.get(), numbered("n", i).c_str(), i);
    order = keys_of(d.get());
    ASSERT_EQ(order.size(), size_t{count / 100 + 40});
    EXPECT_EQ(order.front(), "k0");
    EXPECT_EQ(order[count / 100], "n0");
    EXPECT_EQ(lumo_dictionary_get_int64(d.get(), "n39"), 39);
    // 2900 is not a multiple of 7, so this entry was never negated and still has its first value.
    EXPECT_EQ(lumo_dictionary_get_int64(d.get(), "k2900"), 2900);
}

// Tries the typed getters on keys of every kind stored here and on a missing one. The stored
// numbers and the bool differ from the defaults 0 and false, so an answer by default cannot pass
// for the real value.
TEST(LumoDictionary, GettersAnswerDefaultsForMissingKeysAndOtherKinds) {
    lumo_ref d = core_test::dictionary();
    lumo_ref inner = core_test::dictionary();
    lumo_dictionary_set_string(d.get(), "string", "text");
    lumo_dictionary_set_int64(d.get(), "int64", -3);
    lumo_dictionary_set_uint64(d.get(), "uint64", 3);
    lumo_dictionary_set_bool(d.get(), "bool", true);
    lumo_dictionary_set_double(d.get(), "double", 2.5);
    lumo_dictionary_set_data(d.get(), "data", "ab", 2);
    lumo_dictionary_set_value(d.get(), "dictionary", inner.get());
    const char* const all[] = {"string", "int64", "uint64", "bool", "double", "data", "dictionary", "missing"};
    for (const char* key : all) {
        const std::string k = key;
        EXPECT_EQ(lumo_dictionary_get_string(d.get(), key) != nullptr, k == "string") << k;
        // Kinds are not converted into one another: the unsigned 3 read as int64 gives 0, just as
        // a missing key does.
        EXPECT_EQ(lumo_dictionary_get_int64(d.get(), key), k == "int64" ? -3 : 0) << k;
        EXPECT_EQ(lumo_dictionary_get_uint64(d.get(), key), k == "uint64" ? 3u : 0u) << k;
        EXPECT_EQ(lumo_dictionary_get_bool(d.get(), key), k == "bool") << k;
        EXPECT_EQ(lumo_dictionary_get_double(d.get(), key), k == "double" ? 2.5 : 0.0) << k;
        EXPECT_EQ(lumo_dictionary_get_value(d.get(), key) != nullptr, k != "missing") << k;
    }
    EXPECT_STREQ(lumo_dictionary_get_string(d.get(), "string"), "text");
    // Compares pointers: the dictionary hands back the very object that was stored, not a copy.
    EXPECT_EQ(lumo_dictionary_get_value(d.get(), "dictionary"), inner.get());
    EXPECT_EQ(lumo_data_get_length(lumo_dictionary_get_value(d.get(), "data")), 2u);
    EXPECT_EQ(lumo_dictionary_get_value(d.get(), nullptr), nullptr);
}

// The getters can be called on an object of another kind, or on null, without checking its type
// first; the answer is null, as for a missing key.
TEST(LumoDictionary, GetStringOfAnythingButADictionaryOrErrorIsNull) {
    const lumo_ref others[] = {lumo_ref::adopt(lumo_string_create("description")),
                               lumo_ref::adopt(lumo_int64_create(1)),
                               lumo_ref::adopt(lumo_array_create(nullptr, 0)),
                               lumo_ref::adopt(lumo_null_create()),
                               lumo_ref::adopt(lumo_data_create("x", 1)),
                               lumo_ref::adopt(lumo_double_create(1))};
    for (const lumo_ref& other : others) {
        EXPECT_EQ(lumo_dictionary_get_string(other.get(), LUMO_ERROR_KEY_DESCRIPTION), nullptr)
            << lumo_type_get_name(lumo_get_type(other.get()));
        EXPECT_EQ(lumo_dictionary_get_value(other.get(), "x"), nullptr);
    }
    EXPECT_EQ(lumo_dictionary_get_string(nullptr, LUMO_ERROR_KEY_DESCRIPTION), nullptr);
}

// A set on the wrong kind of object, on null or with a null key does nothing and reports nothing,
// so a caller learns of it only by looking afterwards. The count of a string reads as 0.
TEST(LumoDictionary, SettersIgnoreNonDictionariesAndNullKeys) {
    lumo_ref string = lumo_ref::adopt(lumo_string_create("s"));
    lumo_ref value = lumo_ref::adopt(lumo_int64_create(1));
    lumo_dictionary_set_value(string.get(), "k", value.get());
    lumo_dictionary_set_int64(nullptr, "k", 1);
    EXPECT_EQ(lumo_dictionary_get_count(string.get()), 0u);
    lumo_ref d = core_test::dictionary();
    lumo_dictionary_set_value(d.get(), nullptr, value.get());
    lumo_dictionary_set_string(d.get(), nullptr, "v");
    EXPECT_EQ(lumo_dictionary_get_count(d.get()), 0u);
}

TEST(LumoDictionary, ApplyVisitsInOrderAndStopsEarly) {
    lumo_ref d = core_test::dictionary();
    for (const char* key : {"one", "two", "three"}) lumo_dictionary_set_string(d.get(), key, key);
    std::vector<std::string> seen;
    const bool finished = lumo_dictionary_apply(d.get(), [&](const char* key, lumo_object_t value) {
        seen.emplace_back(lumo_string_get_string_ptr(value));
        // The key is recorded before the callback decides, so "two" is among those seen although
        // it ends the walk. The false returned here is also what makes lumo_dictionary_apply
        // return false; a walk that reaches the end returns true.
        return std::string(key) != "two";
    });
    EXPECT_FALSE(finished);
    EXPECT_EQ(seen, (keys{"one", "two"}));
    EXPECT_TRUE(lumo_dictionary_apply(d.get(), [](const char*, lumo_object_t) { return true; }));
}

// An error has a type of its own, so a check for LUMO_TYPE_DICTIONARY does not match it, yet the
// dictionary getters and setters work on it. The count of 2 is the description it was created with
// plus the added code.
TEST(LumoErrors, AreDictionariesOfTheErrorType) {
    lumo_ref error = lumo_ref::adopt(lumo_error_create("disk on fire"));
    EXPECT_EQ(lumo_get_type(error.get()), LUMO_TYPE_ERROR);
    EXPECT_NE(lumo_get_type(error.get()), LUMO_TYPE_DICTIONARY);
    EXPECT_STREQ(lumo_dictionary_get_string(error.get(), LUMO_ERROR_KEY_DESCRIPTION), "disk on fire");
    lumo_dictionary_set_int64(error.get(), "code", 28);
    EXPECT_EQ(lumo_dictionary_get_int64(error.get(), "code"), 28);
    EXPECT_EQ(lumo_dictionary_get_count(error.get()), 2u);
}

TEST(LumoErrors, WellKnownErrorsAreDistinctDescribedAndUnchangeable) {
    // These are borrowed: unlike the result of lumo_error_create they are not adopted, so the test
    // does not release them.
    const lumo_object_t known[] = {lumo_error_connection_interrupted(), lumo_error_connection_invalid(),
                                   lumo_error_timed_out()};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lumo_get_type(known[i]), LUMO_TYPE_ERROR);
        // The pointer belongs to the error and is read again after the attempted changes below,
        // which works because the ignored set leaves the entry in place.
        const char* text = lumo_dictionary_get_string(known[i], LUMO_ERROR_KEY_DESCRIPTION);
        ASSERT_NE(text, nullptr);
        EXPECT_GT(std::string(text).size(), 0u);
        // Compares with the errors before it, so the three rounds cover all three pairs.
        for (size_t j = 0; j < i; ++j) {
            EXPECT_NE(known[i], known[j]);
        }
        // Shared by every thread in the process: changes are ignored.
        lumo_dictionary_set_string(known[i], LUMO_ERROR_KEY_DESCRIPTION, "forged");
        lumo_dictionary_set_int64(known[i], "extra", 1);
        EXPECT_STREQ(lumo_dictionary_get_string(known[i], LUMO_ERROR_KEY_DESCRIPTION), text);
        EXPECT_EQ(lumo_dictionary_get_count(known[i]), 1u);
    }
    // Repeated calls give the same object, so a caller can recognise this error by comparing
    // pointers.
    EXPECT_EQ(lumo_error_connection_interrupted(), lumo_error_connection_interrupted());
}

}  // namespace
