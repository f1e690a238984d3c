// SPDX-License-Identifier: Apache-2.0
// Helpers for the wire codec tests.
#pragma once

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "codec/wire_codec.h"
#include "core_test_support.h"

namespace core_test {

// The depth the tests encode and decode with unless they test the limit.
constexpr uint32_t test_depth = 64;

// A refusal is recorded as a test failure with its reason, and the test goes on with whatever the
// output holds. The fatal ASSERT macros cannot be used here, since they return without a value.
inline std::string encoded(lumo_object_t object, uint32_t max_depth = test_depth) {
    std::string out;
    std::string why;
    EXPECT_TRUE(lumo::wire::encode(object, out, max_depth, &why)) << why;
    return out;
}

// Meant for bodies that should decode: a refusal fails the test and yields a null reference, so
// callers that go on to use the object check it first. The returned reference owns the decoded
// object, and callers need not release it.
inline lumo_ref decoded(const std::string& bytes, uint32_t max_depth = test_depth) {
    std::string why;
    lumo_ref object = lumo_ref::adopt(lumo::wire::decode(bytes.data(), bytes.size(), max_depth, &why));
    EXPECT_NE(object, nullptr) << why;
    return object;
}

// A dictionary holding every kind that can travel, nested.
inline lumo_ref every_kind() {
    // Tests look these entries up by key and rely on their values. For instance, "inner" has 2
    // entries, and a test that adds 40 more expects 42.
    lumo_ref d = dictionary();
    lumo_dictionary_set_string(d.get(), "command", "route");
    lumo_dictionary_set_string(d.get(), "unicode", "gr\xc3\xbc\xc3\x9f \xe2\x9c\x93 \xf0\x9f\x98\x80");
    lumo_dictionary_set_string(d.get(), "empty text", "");
    lumo_dictionary_set_int64(d.get(), "small int64", 1);
    lumo_dictionary_set_int64(d.get(), "int64 min", INT64_MIN);
    lumo_dictionary_set_int64(d.get(), "int64 max", INT64_MAX);
    lumo_dictionary_set_int64(d.get(), "negative", -33);
    lumo_dictionary_set_uint64(d.get(), "small uint64", 1);
    lumo_dictionary_set_uint64(d.get(), "uint64 max", UINT64_MAX);
    lumo_dictionary_set_bool(d.get(), "yes", true);
    lumo_dictionary_set_bool(d.get(), "no", false);
    lumo_dictionary_set_double(d.get(), "double", 0.1);
    lumo_dictionary_set_double(d.get(), "negative zero", -0.0);
    // NaN compares unequal even to itself, and -0.0 equals 0.0, so a plain comparison cannot check
    // either one. Tests use isnan, signbit or the described text.
    lumo_dictionary_set_double(d.get(), "not a number", std::numeric_limits<double>::quiet_NaN());
    lumo_dictionary_set_double(d.get(), "infinity", -std::numeric_limits<double>::infinity());
    lumo_dictionary_set_data(d.get(), "data", "\x00\x01\xff", 3);
    lumo_dictionary_set_data(d.get(), "empty data", nullptr, 0);
    lumo_ref null = lumo_ref::adopt(lumo_null_create());
    lumo_dictionary_set_value(d.get(), "null", null.get());
    lumo_ref inner = dictionary();
    lumo_dictionary_set_int64(inner.get(), "interval", 300);
    lumo_ref deeper = dictionary();
    lumo_dictionary_set_string(deeper.get(), "leaf", "x");
    lumo_dictionary_set_value(inner.get(), "deeper", deeper.get());
    lumo_dictionary_set_value(d.get(), "inner", inner.get());
    lumo_ref empty = dictionary();
    lumo_dictionary_set_value(d.get(), "empty dictionary", empty.get());
    lumo_ref list = lumo_ref::adopt(lumo_array_create(nullptr, 0));
    // The inner dictionary now sits under two parents, so an encoding writes it twice. This is
    // also the deepest path: outer dictionary, list, inner, deeper, which makes 4 containers and
    // stays well under the default depth of 64.
    lumo_array_append_value(list.get(), inner.get());
    lumo_array_append_value(list.get(), null.get());
    lumo_ref nested_list = lumo_ref::adopt(lumo_array_create(nullptr, 0));
    lumo_array_append_value(list.get(), nested_list.get());
    lumo_dictionary_set_value(d.get(), "list", list.get());
    return d;
}

}  // namespace core_test
