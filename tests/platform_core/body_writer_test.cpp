// SPDX-License-Identifier: Apache-2.0
// Bodies written directly against the dictionaries they stand for: the same
// bytes for every form the encoder picks (each header width at its
// boundaries, integers at every form's edge, nesting, encoded values
// inside), the object path's own refusal texts for what the wire cannot
// carry, and the writer's refusal of bodies written out of order.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "codec/body_writer.h"
#include "codec/encoded_value.h"
#include "codec_test_support.h"
#include "written_body.h"

namespace {

using velk::test::route_request;

using core_test::dictionary;
using core_test::encoded;

// Encoded values made by the codec itself, within the test's limits.
lumo_object_t encode_leaf(lumo_object_t value) {
    // The EXPECT below only records a failure, since an ASSERT cannot leave a function that
    // returns a value. A null result therefore still travels on to whoever asked for the leaf.
    std::string why;
    lumo_object_t made = lumo::wire::make_encoded_value(value, core_test::test_depth, SIZE_MAX, &why);
    EXPECT_NE(made, nullptr) << why;
    return made;
}

// Serializes `value` into `body` and returns a copy of the bytes. The reset comes first, so one
// body can be passed in again and again. An incomplete body is reported with the writer's reason,
// but its bytes are still returned, and the caller's comparison then fails too.
std::string written(lumo_object_t value, lumo_body& body) {
    lumo_body_reset(&body);
    velk::test::write_object(&body, value, encode_leaf);
    const char* why = nullptr;
    EXPECT_TRUE(lumo_body_is_complete(&body, &why)) << why;
    return body.bytes;
}

// One row of the byte comparison. `make` is a function and not a finished object, so each
// dictionary, some with 65536 entries, is built only when its test runs and not while the suite is
// registered.
struct body_case {
    const char* name;
    std::function<lumo_ref()> make;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `body_case`. Without it a failing row would be shown as raw bytes instead of its name.
void PrintTo(const body_case& c, std::ostream* out) { *out << c.name; }

// The lengths passed in sit on both sides of each change of text header: 31 bytes fit the one-byte
// header and 32 do not, 255 is the last one-byte length, and 65535 the last two-byte length.
lumo_ref with_text_of(size_t length) {
    lumo_ref d = dictionary();
    lumo_dictionary_set_string(d.get(), "text", std::string(length, 'x').c_str());
    return d;
}

// The keys k0, k1, ... all differ, so the dictionary really has `count` entries and its map header
// states that number. 15 is the last count that fits the one-byte header; 65536 is the first that
// needs four length bytes.
lumo_ref with_entries(size_t count) {
    lumo_ref d = dictionary();
    for (size_t i = 0; i < count; ++i) lumo_dictionary_set_int64(d.get(), ("k" + std::to_string(i)).c_str(), 1);
    return d;
}

// Alternates false and true, starting with false. Each bool's temporary reference ends with its
// statement, so the list has to hold one of its own. The list itself is wrapped under a key
// because a message body must be a dictionary.
lumo_ref with_values(size_t count) {
    lumo_ref list = lumo_ref::adopt(lumo_array_create(nullptr, 0));
    for (size_t i = 0; i < count; ++i) lumo_array_append_value(list.get(), lumo_ref::adopt(lumo_bool_create(i % 2)).get());
    lumo_ref d = dictionary();
    lumo_dictionary_set_value(d.get(), "list", list.get());
    return d;
}

// Puts the numbers on both sides of each change of integer form into one dictionary. For example,
// -32 still fits in a single byte while -33 needs a marker and a byte, and -2147483649 is one
// below what 32 signed bits hold.
lumo_ref integers() {
    lumo_ref d = dictionary();
    const int64_t edges[] = {0,      1,          -1,         -32,        -33,         127,        128,
                             -128,   -129,       255,        256,        -32768,      -32769,     65535,
                             65536,  INT32_MIN,  -2147483649, 4294967295, 4294967296, INT64_MIN, INT64_MAX};
    // Numbers the keys i0 to i20, so no edge overwrites another. With the four entries added after
    // the loop the map holds 25, past the 15 a one-byte map header can count.
    int i = 0;
    for (int64_t v : edges) lumo_dictionary_set_int64(d.get(), ("i" + std::to_string(i++)).c_str(), v);
    lumo_dictionary_set_uint64(d.get(), "u0", 0);
    // This value has no int64 counterpart, so it can only go in through the unsigned setter.
    lumo_dictionary_set_uint64(d.get(), "umax", UINT64_MAX);
    lumo_dictionary_set_bool(d.get(), "yes", true);
    lumo_dictionary_set_bool(d.get(), "no", false);
    return d;
}

class BodyWriter : public ::testing::TestWithParam<body_case> {};

TEST_P(BodyWriter, WritesTheBytesTheDictionaryEncodesTo) {
    // Held for the whole test: the same object feeds the writer and, through `encoded`, the
    // encoder that supplies the expected bytes.
    const lumo_ref value = GetParam().make();
    lumo_body body;
    EXPECT_EQ(written(value.get(), body), encoded(value.get()));
    // A kept body writes the same again after a reset.
    EXPECT_EQ(written(value.get(), body), encoded(value.get()));
}

// No name generator is given, so the tests are numbered in the order of this list and the row's
// name appears only through PrintTo. Inserting a row in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Forms, BodyWriter,
    ::testing::Values(
        body_case{"RouteInGeneral", [] { return route_request(nullptr, nullptr, 0); }},
        body_case{"RouteForMessageAllErrorBits",
                  [] { return route_request("6C1E3A8B-0D2F-4E55-9A7B-1F2E3D4C5B6A", "iMessage;-;+15555550123",
                                            0xFFFFFFFFu); }},
        body_case{"RouteEmptyGuid", [] { return route_request("", nullptr, 17); }},
        body_case{"EveryKindNested", [] { return core_test::every_kind(); }},
        body_case{"Integers", integers},
        body_case{"Text31", [] { return with_text_of(31); }}, body_case{"Text32", [] { return with_text_of(32); }},
        body_case{"Text255", [] { return with_text_of(255); }}, body_case{"Text256", [] { return with_text_of(256); }},
        body_case{"Text65535", [] { return with_text_of(65535); }},
        body_case{"Text65536", [] { return with_text_of(65536); }},
        body_case{"Map15", [] { return with_entries(15); }}, body_case{"Map16", [] { return with_entries(16); }},
        body_case{"Map65536", [] { return with_entries(65536); }},
        body_case{"Array15", [] { return with_values(15); }}, body_case{"Array16", [] { return with_values(16); }},
        body_case{"Array65536", [] { return with_values(65536); }},
        body_case{"Empty", [] { return dictionary(); }}));

TEST(BodyWriterEncoded, AWholeEncodedDictionaryIsABodyAndCountsItsNesting) {
    const lumo_ref value = core_test::every_kind();
    // encode_leaf hands over a reference the caller must release; adopting it does so at the end
    // of the test.
    const lumo_ref whole = lumo_ref::adopt(encode_leaf(value.get()));
    ASSERT_EQ(lumo_get_type(whole.get()), LUMO_TYPE_ENCODED);
    EXPECT_EQ(std::string(static_cast<const char*>(lumo_encoded_get_bytes_ptr(whole.get())),
                          lumo_encoded_get_length(whole.get())),
              encoded(value.get()));
    // No map is begun here: the encoded dictionary alone is the single top-level value, and that
    // already makes the body complete.
    lumo_body body;
    lumo_body_write_encoded(&body, whole.get());
    EXPECT_TRUE(lumo_body_is_complete(&body, nullptr));
    EXPECT_EQ(body.bytes, encoded(value.get()));
    // The nesting a body notes is the encoder's count: the least depth
    // limit it encodes within.
    auto least_depth_limit = [](lumo_object_t v) {
        std::string out;
        // Tries limits 1, 2, 3, ... until the encoder accepts the value. The loop ends only for a
        // value the encoder can carry at some depth, so do not pass it one that is refused for
        // another reason.
        uint32_t limit = 1;
        while (!lumo::wire::encode(v, out, limit, nullptr)) ++limit;
        return limit;
    };
    EXPECT_EQ(body.deepest, least_depth_limit(value.get()));
    lumo_body outer;
    const lumo_ref key = lumo_ref::adopt(lumo_encoded_key_create("k", nullptr));
    // The map promises one entry, so exactly one key and one value must follow, in that order, for
    // the body to match `wrapped`.
    lumo_body_begin_map(&outer, 1);
    lumo_body_write_key(&outer, key.get());
    lumo_body_write_encoded(&outer, whole.get());
    lumo_ref wrapped = dictionary();
    lumo_dictionary_set_value(wrapped.get(), "k", value.get());
    EXPECT_EQ(outer.bytes, encoded(wrapped.get()));
    EXPECT_EQ(outer.deepest, least_depth_limit(wrapped.get()));
    // Wrapping in one map adds exactly one level, so the writer must carry over the nesting inside
    // the encoded bytes instead of counting them as a flat value.
    EXPECT_EQ(outer.deepest, body.deepest + 1);
}

// What the wire cannot carry is refused in the object path's words.
TEST(BodyWriterRefusals, TextsAndKeysTheWireCannotCarryAreRefusedAsTheEncoderRefusesThem) {
    // 0xE9 opens a three-byte UTF-8 sequence, but the string ends right after it.
    const char* const not_utf8 = "caf\xe9";
    lumo_ref with_bad_text = dictionary();
    lumo_dictionary_set_string(with_bad_text.get(), "GUID", not_utf8);
    std::string object_why;
    std::string out;
    // Supplies the reference text: the object path fails first, and its reason is what the
    // writer's is compared with below.
    ASSERT_FALSE(lumo::wire::encode(with_bad_text.get(), out, core_test::test_depth, &object_why));
    lumo_body body;
    const lumo_ref key = lumo_ref::adopt(lumo_encoded_key_create("GUID", nullptr));
    lumo_body_begin_map(&body, 1);
    lumo_body_write_key(&body, key.get());
    // The write call itself reports nothing here. The refusal stays in the body and comes out when
    // completeness or the refusal code is asked for.
    lumo_body_write_text(&body, not_utf8);
    const char* why = nullptr;
    EXPECT_FALSE(lumo_body_is_complete(&body, &why));
    EXPECT_EQ(std::string(why), object_why);
    // Not the caller's mistake: a value the wire cannot carry, "not sent".
    EXPECT_EQ(lumo_body_refusal(&body), lumo::wire::refusal_code::string_not_utf8);
    EXPECT_FALSE(lumo::wire::is_callers_mistake(lumo_body_refusal(&body)));

    lumo_ref with_bad_key = dictionary();
    lumo_dictionary_set_string(with_bad_key.get(), not_utf8, "x");
    ASSERT_FALSE(lumo::wire::encode(with_bad_key.get(), out, core_test::test_depth, &object_why));
    std::string key_why;
    // A bad key is refused when it is created, before any body is involved, so the reason comes
    // back through this call's own string.
    EXPECT_EQ(lumo_encoded_key_create(not_utf8, &key_why), nullptr);
    EXPECT_EQ(key_why, object_why);
}

// One misuse of the writer. `write` receives an empty body and a valid encoded key "k", which it
// may ignore; `why` is the exact refusal text expected.
struct order_case {
    const char* name;
    std::function<void(lumo_body*, lumo_object_t key)> write;
    const char* why;
};

void PrintTo(const order_case& c, std::ostream* out) { *out << c.name; }

// A second fixture is needed because a fixture's parameter type is fixed, and these rows are
// `order_case`.
class BodyWriterOrder : public ::testing::TestWithParam<order_case> {};

TEST_P(BodyWriterOrder, ABodyWrittenOutOfOrderIsNotComplete) {
    const lumo_ref key = lumo_ref::adopt(lumo_encoded_key_create("k", nullptr));
    lumo_body body;
    // Mistakes are not reported by the calls made here, so a row may go on writing after its
    // mistake. The reason is read afterwards from the completeness check.
    GetParam().write(&body, key.get());
    const char* why = nullptr;
    EXPECT_FALSE(lumo_body_is_complete(&body, &why));
    ASSERT_NE(why, nullptr);
    EXPECT_STREQ(why, GetParam().why);
}

INSTANTIATE_TEST_SUITE_P(
    Mistakes, BodyWriterOrder,
    ::testing::Values(
        order_case{"Nothing", [](lumo_body*, lumo_object_t) {}, "the body is empty"},
        order_case{"ValueWhereAKeyIsDue",
                   [](lumo_body* b, lumo_object_t) {
                       lumo_body_begin_map(b, 1);
                       lumo_body_write_int64(b, 1);
                   },
                   "a value is written where a key is due"},
        order_case{"KeyWhereAValueIsDue",
                   [](lumo_body* b, lumo_object_t k) {
                       lumo_body_begin_map(b, 1);
                       lumo_body_write_key(b, k);
                       lumo_body_write_key(b, k);
                   },
                   "a key is written where a value is due"},
        order_case{"KeyInAnArray",
                   [](lumo_body* b, lumo_object_t k) {
                       // Inside an array every slot is a value, so a key there gets the same text
                       // as a second key in a row inside a map.
                       lumo_body_begin_map(b, 1);
                       lumo_body_write_key(b, k);
                       lumo_body_begin_array(b, 1);
                       lumo_body_write_key(b, k);
                   },
                   "a key is written where a value is due"},
        order_case{"FewerItemsThanPromised",
                   [](lumo_body* b, lumo_object_t k) {
                       // Two entries are promised and one is written. No single call is wrong, so
                       // only the completeness check can notice it.
                       lumo_body_begin_map(b, 2);
                       lumo_body_write_key(b, k);
                       lumo_body_write_bool(b, true);
                   },
                   "the body is not complete: a map or array still owes items"},
        order_case{"MoreThanOneValue",
                   [](lumo_body* b, lumo_object_t) {
                       // A map of zero entries is finished at once, so the second one is already a
                       // second top-level value.
                       lumo_body_begin_map(b, 0);
                       lumo_body_begin_map(b, 0);
                   },
                   "the body holds more than one value"},
        order_case{"KeyWithoutAMap", [](lumo_body* b, lumo_object_t k) { lumo_body_write_key(b, k); },
                   "a key is written where no map is open"},
        order_case{"AnArrayIsNoMessage", [](lumo_body* b, lumo_object_t) { lumo_body_begin_array(b, 0); },
                   "the message is not a dictionary"},
        order_case{"NullText",
                   [](lumo_body* b, lumo_object_t k) {
                       lumo_body_begin_map(b, 1);
                       lumo_body_write_key(b, k);
                       lumo_body_write_text(b, nullptr);
                   },
                   "a null text cannot be written"},
        order_case{"KeyThatIsNoEncodedText",
                   [](lumo_body* b, lumo_object_t) {
                       lumo_body_begin_map(b, 1);
                       // A plain string object, not one made by lumo_encoded_key_create. It is
                       // released when the lambda returns, before the refusal is read, so the
                       // stored reason must not depend on it.
                       const lumo_ref plain = lumo_ref::adopt(lumo_string_create("k"));
                       lumo_body_write_key(b, plain.get());
                   },
                   "a key must be an encoded text (lumo_encoded_key_create)"}));

}  // namespace
