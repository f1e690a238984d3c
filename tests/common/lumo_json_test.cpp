// SPDX-License-Identifier: Apache-2.0
// JSON <-> Lumo conversions as velkctl prints answers.
#include <gtest/gtest.h>

#include "lumo_json/lumo_json.h"

using namespace velk;

// Checks that JSON survives the trip into Lumo objects and back, that data comes out as base64,
// and that a key which can't be carried over is refused with its location. The round trip compares
// dumped text, so key order and number spelling count, out to the largest unsigned and smallest
// signed 64-bit integers.
TEST(LumoJson, RoundTripKeepsKindsAndOrder) {
    const json original = json::parse(R"({"z": 1, "a": [true, null, 2.5, "x"], "big": 18446744073709551615,
                                          "neg": -9223372036854775808, "inner": {"k": {}}})");
    std::string error, where;
    lumo_ref converted = json_to_lumo(original, "", error, where);
    ASSERT_TRUE(converted) << error;
    EXPECT_EQ(lumo_to_json(converted.get()).dump(), original.dump());
}

TEST(LumoJson, DataPrintsAsBase64AndNullAsNull) {
    const unsigned char bytes[] = {0x00, 0xff, 0x10, 'a'};
    lumo_ref data = lumo_ref::adopt(lumo_data_create(bytes, sizeof bytes));
    // Three bytes 00 ff 10 give AP8Q; the one left over, 61, gives YQ and two padding signs.
    EXPECT_EQ(lumo_to_json(data.get()), "AP8QYQ==");
    EXPECT_EQ(lumo_to_json(nullptr), nullptr);
    lumo_ref null_object = lumo_ref::adopt(lumo_null_create());
    EXPECT_EQ(lumo_to_json(null_object.get()), nullptr);
}

TEST(LumoJson, Base64PadsEveryLength) {
    EXPECT_EQ(base64_encode("", 0), "");
    EXPECT_EQ(base64_encode("f", 1), "Zg==");
    EXPECT_EQ(base64_encode("fo", 2), "Zm8=");
    EXPECT_EQ(base64_encode("foo", 3), "Zm9v");
}

TEST(LumoJson, NulInKeyIsRefusedWithItsPath) {
    json value = json::object();
    value["outer"][std::string("a\0b", 3)] = 1;
    std::string error, where;
    EXPECT_FALSE(json_to_lumo(value, "/root", error, where));
    // The explicit length 15 keeps the NUL inside the expected path: 12 characters for
    // "/root/outer/" and 3 for the key.
    EXPECT_EQ(where, std::string("/root/outer/a\0b", 15));
    EXPECT_EQ(error, "key contains a NUL character");
}
