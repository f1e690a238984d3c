// SPDX-License-Identifier: Apache-2.0
// lumo_message_fits says beforehand what a send over a real connection then
// does: for each message, "fits" exactly when the send goes through, under
// the frame and depth limits in force.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "codec/wire_codec.h"
#include "lumo/lumo_listener.h"
#include "lumo/lumo_main_queue.h"
#include "lumo/lumo_message_fit.h"
#include "lumo/lumo_ref.h"
#include "lumo/lumo_settings.h"
#include "service_test_support.h"

namespace {

constexpr size_t kFrameLimit = 4096;
constexpr uint32_t kDepthLimit = 8;

lumo_ref dictionary() { return lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0)); }

// {"k": <n bytes of text>}
lumo_ref with_text(size_t n) {
    lumo_ref d = dictionary();
    lumo_dictionary_set_string(d.get(), "k", std::string(n, 'x').c_str());
    return d;
}

size_t encoded_size(const lumo_ref& message) {
    std::string out;
    EXPECT_TRUE(lumo::wire::encode(message.get(), out, 1000, nullptr));
    return out.size();
}

// A text entry that makes the encoding exactly `size` bytes.
lumo_ref encoding_of_size(size_t size) {
    const size_t base = encoded_size(with_text(1000));  // same header size class
    return with_text(1000 + size - base);
}

// `depth` dictionaries, one inside the other.
lumo_ref nested(uint32_t depth) {
    lumo_ref outer = dictionary();
    for (uint32_t i = 1; i < depth; ++i) {
        lumo_ref next = dictionary();
        lumo_dictionary_set_value(next.get(), "in", outer.get());
        outer = next;
    }
    return outer;
}

class MessageFit : public service_test::service_fixture {
protected:
    void SetUp() override {
        service_fixture::SetUp();
        name_ = unique_name("fit");
        // The server answers every message it gets with an empty reply.
        listener_ = lumo_listener_create(name_.c_str(), lumo_get_main_queue(), [](lumo_connection_t client) {
            lumo_connection_set_message_handler(client, [client](lumo_object_t request) {
                lumo_ref reply = lumo_ref::adopt(lumo_dictionary_create_reply(request));
                lumo_connection_send_message(client, reply.get());
            });
        });
        ASSERT_NE(listener_, nullptr);
        connection_ = lumo_ref::adopt(service_test::connect_to(name_));
        ASSERT_TRUE(connection_);
    }
    void TearDown() override {
        if (connection_) lumo_connection_cancel(connection_.get());
        connection_.reset();
        lumo_listener_destroy(listener_);
        service_fixture::TearDown();
    }

    // Whether a real send of `message` reached the server and was answered.
    bool sent(const lumo_ref& message) {
        bool done = false;
        bool answered = false;
        lumo_connection_send_message_with_reply(connection_.get(), message.get(), lumo_get_main_queue(),
                                                [&](lumo_object_t reply) {
                                                    done = true;
                                                    answered = lumo_get_type(reply) == LUMO_TYPE_DICTIONARY;
                                                });
        EXPECT_TRUE(service_test::run_until([&] { return done; }));
        return answered;
    }

    service_test::scoped_env frame_limit_{"LUMO_MAX_FRAME_BYTES", std::to_string(kFrameLimit)};
    service_test::scoped_env depth_limit_{"LUMO_MAX_DEPTH", std::to_string(kDepthLimit)};
    std::string name_;
    lumo_listener_t listener_ = nullptr;
    lumo_ref connection_;
};

TEST_F(MessageFit, AgreesWithARealSend) {
    lumo_ref holds_error = dictionary();
    lumo_ref error = lumo_ref::adopt(lumo_error_create("e"));
    lumo_dictionary_set_value(holds_error.get(), "e", error.get());
    lumo_ref not_utf8 = dictionary();
    lumo_dictionary_set_string(not_utf8.get(), "k", "\xc3(");
    struct fit_case {
        const char* name;
        lumo_ref message;
        bool fits;
        const char* why;  // part of the problem text when it does not fit
    };
    const fit_case cases[] = {
        {"small dictionary", with_text(3), true, ""},
        {"exactly the frame limit", encoding_of_size(kFrameLimit), true, ""},
        {"one byte past the frame limit", encoding_of_size(kFrameLimit + 1), false, "larger than the limit"},
        {"nested to the depth limit", nested(kDepthLimit), true, ""},
        {"nested one past the depth limit", nested(kDepthLimit + 1), false, "deeper"},
        {"holds an error", holds_error, false, "cannot be encoded"},
        {"text that is not UTF-8", not_utf8, false, "not UTF-8"},
        {"not a dictionary", lumo_ref::adopt(lumo_string_create("s")), false, "not a dictionary"},
    };
    ASSERT_EQ(lumo_settings_get().max_frame_bytes, kFrameLimit);
    for (const fit_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_EQ(lumo_message_fits(c.message.get(), &why), c.fits);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_EQ(c.fits, why.empty()) << why;
        EXPECT_EQ(sent(c.message), c.fits);
    }
    EXPECT_FALSE(lumo_message_fits(nullptr, nullptr));
}

}  // namespace
