// SPDX-License-Identifier: Apache-2.0
// The decoder against the table of msgpack forms (tests/support): every
// valid form reads back as its value, inside a map and alone, and encodes
// again to something that reads the same; every refusal names the value
// and where it starts.
#include <string>

#include "codec_test_support.h"
#include "wire_forms.h"

namespace {

using velk::test::wire_form;

// A one-entry map {"v": value}: the value starts at byte 3.
const std::string kWrapper = "\x81\xa1v";

TEST(WireForms, EveryRowReadsAsItsValueOrIsRefusedWithItsOffset) {
    for (const wire_form& form : velk::test::wire_forms()) {
        for (const bool wrapped : {true, false}) {
            // The rows are meant inside a one-entry map (the depth rows count
            // it); alone, only the values are read again.
            if (!wrapped && !form.expected) continue;
            const std::string body = wrapped ? kWrapper + form.bytes : form.bytes;
            std::string why;
            lumo_ref read = lumo_ref::adopt(lumo::wire::decode(body.data(), body.size(), core_test::test_depth, &why));
            if (!form.expected) {
                EXPECT_EQ(read, nullptr) << form.name;
                EXPECT_EQ(why, velk::test::refusal_text(form, wrapped ? kWrapper.size() : 0)) << form.name;
                continue;
            }
            ASSERT_NE(read, nullptr) << form.name << ": " << why;
            lumo_object_t value = wrapped ? lumo_dictionary_get_value(read.get(), "v") : read.get();
            EXPECT_TRUE(velk::test::same_value(value, form.expected.get())) << form.name;
            // What was read is sent on in the encoder's own forms, and reads
            // the same again.
            lumo_ref again = core_test::decoded(core_test::encoded(value));
            EXPECT_TRUE(velk::test::same_value(again.get(), form.expected.get())) << form.name;
        }
    }
}

TEST(WireForms, UnsignedAboveInt64MaxIsUint64InBothForms) {
    // cf and the platform's ext hold the same value; the encoder writes the
    // ext, which every release reads.
    const std::string cf("\xcf\xff\xff\xff\xff\xff\xff\xff\xfe", 9);
    const std::string ext = std::string("\xd7\x01", 2) + std::string("\xff\xff\xff\xff\xff\xff\xff\xfe", 8);
    for (const std::string& bytes : {cf, ext}) {
        lumo_ref value = core_test::decoded(bytes);
        ASSERT_EQ(lumo_get_type(value.get()), LUMO_TYPE_UINT64);
        EXPECT_EQ(lumo_uint64_get_value(value.get()), UINT64_MAX - 1);
        EXPECT_EQ(core_test::encoded(value.get()), ext);
    }
}

}  // namespace
