// SPDX-License-Identifier: Apache-2.0
// Scalars, arrays, type identities and reference counting.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "core_test_support.h"

namespace {

using core_test::make_probe;

// Tests objects from creation to last release. The kinds table pairs each type identity with a
// function that makes one sample; the type and getter tests run over it, so their expected values
// depend on the samples. The lifetime tests use probes instead: make_probe ties an object to a
// counter that rises when it is destroyed, which shows when the last reference went. There
// references are often counted by hand on raw pointers, and a release must match a reference the
// test owns, except for the immortal objects.
struct kind_case {
    const char* name;
    lumo_type_t type;
    lumo_ref (*make)();
};

// GettersAnswerOnlyForTheirOwnKind spells out these samples again: -7, 7, 7.5, five letters, one
// byte. The scalars are not zero or false, since that is also the answer for a wrong kind.
const kind_case kinds[] = {
    {"dictionary", LUMO_TYPE_DICTIONARY, [] { return lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0)); }},
    {"error", LUMO_TYPE_ERROR, [] { return lumo_ref::adopt(lumo_error_create("e")); }},
    {"string", LUMO_TYPE_STRING, [] { return lumo_ref::adopt(lumo_string_create("seven")); }},
    {"int64", LUMO_TYPE_INT64, [] { return lumo_ref::adopt(lumo_int64_create(-7)); }},
    {"uint64", LUMO_TYPE_UINT64, [] { return lumo_ref::adopt(lumo_uint64_create(7)); }},
    {"bool", LUMO_TYPE_BOOL, [] { return lumo_ref::adopt(lumo_bool_create(true)); }},
    {"double", LUMO_TYPE_DOUBLE, [] { return lumo_ref::adopt(lumo_double_create(7.5)); }},
    {"data", LUMO_TYPE_DATA, [] { return lumo_ref::adopt(lumo_data_create("\x07", 1)); }},
    {"array", LUMO_TYPE_ARRAY, [] { return lumo_ref::adopt(lumo_array_create(nullptr, 0)); }},
    {"null", LUMO_TYPE_NULL, [] { return lumo_ref::adopt(lumo_null_create()); }},
};

TEST(LumoTypes, EachKindHasItsOwnIdentityAndName) {
    for (const kind_case& k : kinds) {
        lumo_ref object = k.make();
        ASSERT_NE(object, nullptr) << k.name;
        EXPECT_EQ(lumo_get_type(object.get()), k.type) << k.name;
        EXPECT_STREQ(lumo_type_get_name(k.type), k.name);
        for (const kind_case& other : kinds) {
            if (&other != &k) {
                EXPECT_NE(k.type, other.type) << k.name << " vs " << other.name;
            }
        }
    }
    EXPECT_STREQ(lumo_type_get_name(LUMO_TYPE_CONNECTION), "connection");
    EXPECT_EQ(lumo_get_type(nullptr), nullptr);
    EXPECT_STREQ(lumo_type_get_name(nullptr), "(null)");
}

TEST(LumoScalars, GettersAnswerOnlyForTheirOwnKind) {
    for (const kind_case& k : kinds) {
        lumo_ref object = k.make();
        lumo_object_t o = object.get();
        // A wrong kind answers zero rather than a conversion: the uint64 7 would fit an int64, yet
        // this getter gives 0 for it.
        EXPECT_EQ(lumo_int64_get_value(o), k.type == LUMO_TYPE_INT64 ? -7 : 0) << k.name;
        EXPECT_EQ(lumo_uint64_get_value(o), k.type == LUMO_TYPE_UINT64 ? 7u : 0u) << k.name;
        EXPECT_EQ(lumo_bool_get_value(o), k.type == LUMO_TYPE_BOOL) << k.name;
        EXPECT_EQ(lumo_double_get_value(o), k.type == LUMO_TYPE_DOUBLE ? 7.5 : 0.0) << k.name;
        EXPECT_EQ(lumo_string_get_string_ptr(o) != nullptr, k.type == LUMO_TYPE_STRING) << k.name;
        EXPECT_EQ(lumo_string_get_length(o), k.type == LUMO_TYPE_STRING ? 5u : 0u) << k.name;
        EXPECT_EQ(lumo_data_get_bytes_ptr(o) != nullptr, k.type == LUMO_TYPE_DATA) << k.name;
        EXPECT_EQ(lumo_data_get_length(o), k.type == LUMO_TYPE_DATA ? 1u : 0u) << k.name;
        // The sample array is empty, so 0 is right for it too; the line also shows that the
        // error's one entry does not count as an array value.
        EXPECT_EQ(lumo_array_get_count(o), 0u) << k.name;
        // An error answers the dictionary calls, and its one entry is the description. The sample
        // dictionary is empty.
        EXPECT_EQ(lumo_dictionary_get_count(o), k.type == LUMO_TYPE_ERROR ? 1u : 0u) << k.name;
    }
    // Every getter also takes a null object.
    EXPECT_EQ(lumo_int64_get_value(nullptr), 0);
    EXPECT_EQ(lumo_string_get_string_ptr(nullptr), nullptr);
    EXPECT_EQ(lumo_data_get_bytes_ptr(nullptr), nullptr);
    EXPECT_EQ(lumo_array_get_value(nullptr, 0), nullptr);
}

TEST(LumoScalars, ValuesAreKeptExactly) {
    lumo_ref low = lumo_ref::adopt(lumo_int64_create(INT64_MIN));
    lumo_ref high = lumo_ref::adopt(lumo_uint64_create(UINT64_MAX));
    lumo_ref negative_zero = lumo_ref::adopt(lumo_double_create(-0.0));
    lumo_ref no = lumo_ref::adopt(lumo_bool_create(false));
    EXPECT_EQ(lumo_int64_get_value(low.get()), INT64_MIN);
    EXPECT_EQ(lumo_uint64_get_value(high.get()), UINT64_MAX);
    // -0.0 == 0.0 holds, so comparing values would not show a lost sign; the sign bit does.
    EXPECT_TRUE(std::signbit(lumo_double_get_value(negative_zero.get())));
    // false is also what the getter gives for a wrong kind, so the type is checked as well.
    EXPECT_EQ(lumo_get_type(no.get()), LUMO_TYPE_BOOL);
    EXPECT_FALSE(lumo_bool_get_value(no.get()));
}

TEST(LumoScalars, StringsAndDataAreCopies) {
    char text[] = "route";
    unsigned char bytes[] = {1, 2, 3};
    lumo_ref string = lumo_ref::adopt(lumo_string_create(text));
    lumo_ref data = lumo_ref::adopt(lumo_data_create(bytes, sizeof bytes));
    // If the objects shared the caller's memory, these writes would show up as "Xoute" and a first
    // byte of 9.
    text[0] = 'X';
    bytes[0] = 9;
    EXPECT_STREQ(lumo_string_get_string_ptr(string.get()), "route");
    EXPECT_EQ(lumo_string_get_length(string.get()), 5u);
    ASSERT_EQ(lumo_data_get_length(data.get()), 3u);
    EXPECT_EQ(std::memcmp(lumo_data_get_bytes_ptr(data.get()), "\x01\x02\x03", 3), 0);
}

TEST(LumoScalars, EdgeArguments) {
    EXPECT_EQ(lumo_string_create(nullptr), nullptr);
    // Null bytes are refused when the length is above zero; with length 0 they make a valid empty
    // object.
    EXPECT_EQ(lumo_data_create(nullptr, 4), nullptr);
    lumo_ref empty = lumo_ref::adopt(lumo_data_create(nullptr, 0));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(lumo_data_get_length(empty.get()), 0u);
    // Empty data still answers a pointer, so null keeps meaning "not data".
    EXPECT_NE(lumo_data_get_bytes_ptr(empty.get()), nullptr);
    lumo_ref empty_text = lumo_ref::adopt(lumo_string_create(""));
    EXPECT_STREQ(lumo_string_get_string_ptr(empty_text.get()), "");
}

TEST(LumoArrays, KeepOrderRetainValuesAndTurnNullIntoLumoNull) {
    int destroyed = 0;
    lumo_object_t probe = make_probe(&destroyed, LUMO_TYPE_DATA);
    lumo_ref one = lumo_ref::adopt(lumo_int64_create(1));
    const lumo_object_t initial[] = {one.get(), nullptr, probe};
    lumo_ref array = lumo_ref::adopt(lumo_array_create(initial, 3));
    // Gives up the creator's reference. The raw pointer is still used below for comparison, and is
    // valid as long as the array holds the probe.
    lumo_release(probe);
    EXPECT_EQ(destroyed, 0) << "the array holds its own reference";

    lumo_array_append_value(array.get(), one.get());
    lumo_array_append_value(array.get(), nullptr);
    // Three initial values and two appended ones, with both nulls taking a slot.
    ASSERT_EQ(lumo_array_get_count(array.get()), 5u);
    // The same pointer comes back, so the array stores the object itself, and one object may stand
    // in it twice, here at 0 and 3. The result is borrowed: the test does not release it.
    EXPECT_EQ(lumo_array_get_value(array.get(), 0), one.get());
    EXPECT_EQ(lumo_get_type(lumo_array_get_value(array.get(), 1)), LUMO_TYPE_NULL);
    EXPECT_EQ(lumo_array_get_value(array.get(), 2), probe);
    EXPECT_EQ(lumo_array_get_value(array.get(), 3), one.get());
    EXPECT_EQ(lumo_get_type(lumo_array_get_value(array.get(), 4)), LUMO_TYPE_NULL);
    // Index 5 is one past the end and gives a null pointer, unlike a stored null, which comes back
    // as an object of type null.
    EXPECT_EQ(lumo_array_get_value(array.get(), 5), nullptr);

    // Appending to something that is not an array is ignored.
    lumo_ref string = lumo_ref::adopt(lumo_string_create("s"));
    lumo_array_append_value(string.get(), one.get());
    EXPECT_EQ(lumo_array_get_count(string.get()), 0u);

    array.reset();
    EXPECT_EQ(destroyed, 1);
}

TEST(LumoRefcount, LastReleaseDestroysTheWholeSubclass) {
    int destroyed = 0;
    lumo_object_t probe = make_probe(&destroyed);
    EXPECT_EQ(lumo_retain(probe), probe);
    // The result is null although the object lives on with one reference, so it tells nothing
    // about destruction; the counter does.
    EXPECT_EQ(lumo_release(probe), nullptr);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(lumo_release(probe), nullptr);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(lumo_retain(nullptr), nullptr);
    EXPECT_EQ(lumo_release(nullptr), nullptr);
}

TEST(LumoRefcount, CountsHoldAcrossThreads) {
    int destroyed = 0;
    lumo_object_t probe = make_probe(&destroyed);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([probe] {
            for (int i = 0; i < 20000; ++i) {
                lumo_retain(probe);
                // Two references per round make the count move in both directions while other
                // threads change it. Each thread drops only what it took, so the creator's
                // reference keeps the count at 1 or more throughout.
                lumo_retain(probe);
                lumo_release(probe);
                lumo_release(probe);
            }
        });
    }
    // The checks wait for all threads. A lost retain among the 320000 could destroy the probe
    // early, and a lost release would leave it alive after the last one below.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(destroyed, 0);
    lumo_release(probe);
    EXPECT_EQ(destroyed, 1);
}

// try_retain serves a holder of a plain pointer that the object clears
// when it goes: a count at zero means its last release is under way.
TEST(LumoRefcount, TryRetainTakesOnlyAnObjectThatIsNotGoing) {
    int destroyed = 0;
    lumo_object_t probe = make_probe(&destroyed);
    EXPECT_TRUE(lumo::detail::try_retain(probe));
    EXPECT_EQ(probe->refs.load(), 2);
    lumo_release(probe);
    // As seen by another thread between the last release's decrement and
    // the destruction.
    probe->refs.store(0);
    EXPECT_FALSE(lumo::detail::try_retain(probe));
    // A refused try must leave the count at zero: the caller got no reference and owes no release.
    EXPECT_EQ(probe->refs.load(), 0);
    probe->refs.store(1);
    lumo_release(probe);
    EXPECT_EQ(destroyed, 1);
    // An immortal object can be taken too; the reference is not given back, as releases do not
    // matter to it.
    EXPECT_TRUE(lumo::detail::try_retain(lumo_error_connection_invalid()));
}

// Many threads taking and dropping references by try_retain while one is
// always held: every attempt succeeds and the count comes back exact.
TEST(LumoRefcount, TryRetainHoldsAcrossThreads) {
    int destroyed = 0;
    lumo_object_t probe = make_probe(&destroyed);
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([probe, &failed] {
            for (int i = 0; i < 20000; ++i) {
                // The creator's reference is held until after the joins, so no try may find zero.
                // The counter is atomic because the four threads share it.
                if (!lumo::detail::try_retain(probe)) ++failed;
                lumo_release(probe);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(probe->refs.load(), 1);
    lumo_release(probe);
    EXPECT_EQ(destroyed, 1);
}

TEST(LumoRefcount, SharedConstantsAndWellKnownErrorsAreImmortal) {
    const lumo_object_t immortals[] = {lumo_null_create(), lumo_bool_create(true), lumo_bool_create(false),
                                       lumo_error_connection_interrupted(), lumo_error_connection_invalid(),
                                       lumo_error_timed_out()};
    for (lumo_object_t object : immortals) {
        // These releases have no matching retain; an ordinary object with one reference would be
        // gone after the first.
        for (int i = 0; i < 5; ++i) lumo_release(object);
        EXPECT_EQ(lumo_retain(object), object);
        EXPECT_NE(core_test::describe(object), "");
    }
    // One shared null, not a new one each time (and not none).
    ASSERT_NE(lumo_null_create(), nullptr);
    EXPECT_EQ(lumo_null_create(), lumo_null_create());
    // Released past any count it could have had, each still says what it is.
    EXPECT_STREQ(lumo_dictionary_get_string(lumo_error_connection_invalid(), LUMO_ERROR_KEY_DESCRIPTION),
                 "Connection invalid: cancelled or never usable");
    EXPECT_STREQ(lumo_dictionary_get_string(lumo_error_connection_interrupted(), LUMO_ERROR_KEY_DESCRIPTION),
                 "Connection interrupted: the peer went away");
    EXPECT_STREQ(lumo_dictionary_get_string(lumo_error_timed_out(), LUMO_ERROR_KEY_DESCRIPTION),
                 "Timed out waiting for the reply");
}

TEST(LumoErrors, CodesTellFailuresApartAndOnlyErrorsHaveThem) {
    lumo_ref refused = lumo_ref::adopt(lumo_error_create_with_code(LUMO_ERROR_CODE_REFUSED, "too many clients (4)"));
    EXPECT_EQ(lumo_get_type(refused.get()), LUMO_TYPE_ERROR);
    // The literal pins the text behind LUMO_ERROR_CODE_REFUSED, so a changed constant fails here.
    EXPECT_STREQ(lumo_error_get_code(refused.get()), "refused");
    EXPECT_STREQ(lumo_dictionary_get_string(refused.get(), LUMO_ERROR_KEY_DESCRIPTION), "too many clients (4)");

    lumo_ref plain = lumo_ref::adopt(lumo_error_create("gone"));
    EXPECT_EQ(lumo_error_get_code(plain.get()), nullptr);
    EXPECT_EQ(lumo_error_get_code(lumo_error_connection_interrupted()), nullptr);
    EXPECT_EQ(lumo_error_get_code(nullptr), nullptr);
    // A dictionary with a "code" entry is not an error, so it has no code.
    const char* key = LUMO_ERROR_KEY_CODE;
    lumo_ref text = lumo_ref::adopt(lumo_string_create("refused"));
    lumo_object_t value = text.get();
    lumo_ref lookalike = lumo_ref::adopt(lumo_dictionary_create(&key, &value, 1));
    EXPECT_EQ(lumo_error_get_code(lookalike.get()), nullptr);

    // A null description is allowed: the error still has its code, and asking for the description
    // gives null.
    lumo_ref no_description = lumo_ref::adopt(lumo_error_create_with_code(LUMO_ERROR_CODE_NOT_SENT, nullptr));
    EXPECT_STREQ(lumo_error_get_code(no_description.get()), "not sent");
    EXPECT_EQ(lumo_dictionary_get_string(no_description.get(), LUMO_ERROR_KEY_DESCRIPTION), nullptr);
}

TEST(LumoRefcount, ReleasingAVeryDeepNestingDoesNotExhaustTheStack) {
    // Local code may nest far deeper than any decoded message.
    int destroyed = 0;
    // The probe sits at the very bottom, so its destruction shows that the release went through
    // all 200001 arrays.
    lumo_object_t leaf = make_probe(&destroyed, LUMO_TYPE_DATA);
    lumo_object_t outer = lumo_array_create(&leaf, 1);
    lumo_release(leaf);
    for (int level = 0; level < 200000; ++level) {
        // Wrapping comes before the release: the new array must hold outer before this function
        // lets go, or the whole chain would be destroyed.
        lumo_object_t next = lumo_array_create(&outer, 1);
        lumo_release(outer);
        outer = next;
    }
    // This one call takes down every level; a release that called itself for each level would need
    // 200001 nested calls.
    lumo_release(outer);
    EXPECT_EQ(destroyed, 1);
}

}  // namespace
