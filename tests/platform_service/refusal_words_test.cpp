// SPDX-License-Identifier: Apache-2.0
// A message the platform will not send is refused in the words of the check
// that found the reason, and every way of asking hears those words as they
// were found: the encoder, lumo_message_fits, lumo_encoded_value_create, and
// a send over a real connection to another process, whose handler hears
// "not sent: " and the same words (code LUMO_ERROR_CODE_NOT_SENT). Nothing
// on the way rewords a reason.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/wire_codec.h"
#include "lumo/lumo.h"
#include "lumo/lumo_encoded.h"
#include "lumo/lumo_message_fit.h"
#include "lumo/lumo_ref.h"
#include "lumo/lumo_settings.h"
#include "service_test_support.h"

namespace {

using service_test::reply_log;
using service_test::scoped_env;

// Small, so that a row can pass it cheaply.
constexpr const char* kFrameLimit = "1024";

struct refusal_case {
    const char* name;
    std::function<lumo_ref()> message;
    const char* words;
};

void PrintTo(const refusal_case& c, std::ostream* out) { *out << c.name; }

lumo_ref dictionary_with(const char* key, lumo_object_t value) {
    lumo_ref d = lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0));
    lumo_dictionary_set_value(d.get(), key, value);
    lumo_release(value);
    return d;
}

lumo_ref nested(int levels) {
    lumo_ref inner = lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0));
    for (int i = 1; i < levels; ++i) inner = dictionary_with("in", inner.release());
    return inner;
}

const refusal_case kCases[] = {
    {"string_not_utf8", [] { return dictionary_with("GUID", lumo_string_create("caf\xe9")); },
     "a string is not UTF-8 text without NUL"},
    {"key_not_utf8", [] { return dictionary_with("caf\xe9", lumo_string_create("x")); },
     "a key is not UTF-8 text without NUL"},
    {"holds_an_error", [] { return dictionary_with("e", lumo_error_create("e")); },
     "an object of type error cannot be encoded"},
    {"nested_past_the_depth", [] { return nested(65); }, "nesting deeper than 64"},
    {"past_the_frame_limit",
     [] {
         const std::string blob(2048, 'b');
         return dictionary_with("blob", lumo_data_create(blob.data(), blob.size()));
     },
     "the message is larger than the frame limit: its encoding is larger than the limit of 1024 bytes"},
};

class RefusalWords : public service_test::service_fixture, public ::testing::WithParamInterface<refusal_case> {
protected:
    void TearDown() override {
        if (connection_ != nullptr) {
            lumo_connection_cancel(connection_);
            lumo_release(connection_);
        }
        peer_.reset();
        service_fixture::TearDown();
    }

    lumo_connection_t connection_ = nullptr;
    std::unique_ptr<service_test::peer_process> peer_;
};

TEST_P(RefusalWords, EveryPathHearsTheWordsTheCheckFound) {
    scoped_env limit("LUMO_MAX_FRAME_BYTES", kFrameLimit);
    ASSERT_EQ(lumo_settings_get().max_depth, 64u);
    const lumo_ref message = GetParam().message();
    const std::string words = GetParam().words;

    std::string encoder_why;
    std::string out;
    EXPECT_FALSE(lumo::wire::encode(message.get(), out, lumo_settings_get().max_depth, &encoder_why,
                                    lumo_settings_get().max_frame_bytes));
    EXPECT_EQ(encoder_why, words);

    std::string fit_why;
    EXPECT_FALSE(lumo_message_fits(message.get(), &fit_why));
    EXPECT_EQ(fit_why, words);

    std::string encoded_why;
    EXPECT_EQ(lumo_encoded_value_create(message.get(), &encoded_why), nullptr);
    EXPECT_EQ(encoded_why, words);

    const std::string name = unique_name("refusal");
    peer_ = std::make_unique<service_test::peer_process>(std::vector<std::string>{"serve", name});
    ASSERT_TRUE(peer_->ready());
    connection_ = service_test::connect_to(name);
    ASSERT_NE(connection_, nullptr);
    reply_log replies;
    lumo_connection_send_message_with_reply(connection_, message.get(), lumo_get_main_queue(), replies.handler(0));
    ASSERT_TRUE(service_test::run_until([&] { return replies.total() == 1; }));
    const lumo_object_t error = replies.at(0)[0].object;
    ASSERT_EQ(lumo_get_type(error), LUMO_TYPE_ERROR);
    EXPECT_STREQ(lumo_error_get_code(error), LUMO_ERROR_CODE_NOT_SENT);
    EXPECT_EQ(std::string(lumo_dictionary_get_string(error, LUMO_ERROR_KEY_DESCRIPTION)), "not sent: " + words);
}

INSTANTIATE_TEST_SUITE_P(Reasons, RefusalWords, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<refusal_case>& info) { return info.param.name; });

}  // namespace
