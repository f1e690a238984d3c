// SPDX-License-Identifier: Apache-2.0
// What a completion keeps of a reply stays as it was, however many replies
// come after it: the memory of a decoded message is used again for later
// ones only once nothing of it is held. The test agent echoes each request,
// so every later reply carries texts of the same lengths and other bytes,
// and lands in memory of the same size. The sanitizer build also catches
// any read of memory that went back for reuse.
#include <algorithm>
#include <string>

#include "integration_fixture.h"

namespace integration {
namespace {

// GUIDs of one length (longer than a text kept inside its object), told
// apart by their number.
std::string guid_number(int n) {
    std::string digits = std::to_string(n);
    return "6F9619FF-8B86-D011-B42D-" + std::string(12 - digits.size(), '0') + digits;
}

class RetainedReplyTest : public IntegrationTest {};

TEST_F(RetainedReplyTest, ARetainedDictionaryAndTextOutliveAThousandLaterReplies) {
    const std::unique_ptr<child_process> agent = start_agent({});
    ASSERT_NE(agent, nullptr);
    const std::string first_guid = guid_number(0);
    const std::string first_chat = "chat-" + guid_number(0);

    lumo_object_t kept_dictionary = nullptr;   // retained in the callback
    lumo_object_t kept_string = nullptr;       // the chat text's object alone
    const char* text_of_kept = nullptr;        // borrowed from kept_dictionary
    bool answered = false;
    center_->requestRoutingForMessageGuid(first_guid.c_str(), first_chat.c_str(), 7,
                                          [&](lumo_object_t routing, double) {
                                              answered = true;
                                              if (routing == nullptr) return;
                                              kept_dictionary = lumo_retain(routing);
                                              text_of_kept = lumo_dictionary_get_string(routing, "GUID");
                                              kept_string = lumo_retain(lumo_dictionary_get_value(routing, "chatGUID"));
                                          });
    ASSERT_TRUE(pump_until([&] { return answered; }));
    ASSERT_NE(kept_dictionary, nullptr);
    ASSERT_NE(kept_string, nullptr);
    ASSERT_NE(text_of_kept, nullptr);

    // A thousand more, a hundred in flight at a time, each reply released
    // when its callback returns.
    constexpr int kLater = 1000;
    constexpr int kInFlight = 100;
    int done = 0;
    int mismatched = 0;
    for (int sent = 1; sent <= kLater;) {
        const int batch_end = std::min(sent + kInFlight, kLater + 1);
        for (; sent < batch_end; ++sent) {
            const std::string guid = guid_number(sent);
            center_->requestRoutingForMessageGuid(guid.c_str(), ("chat-" + guid).c_str(), 7,
                                                  [&, guid](lumo_object_t routing, double) {
                                                      ++done;
                                                      const char* echoed = lumo_dictionary_get_string(routing, "GUID");
                                                      if (echoed == nullptr || guid != echoed) ++mismatched;
                                                  });
        }
        ASSERT_TRUE(pump_until([&] { return done == sent - 1; }));
    }
    EXPECT_EQ(mismatched, 0);

    // What was kept reads as it came.
    EXPECT_EQ(std::string(text_of_kept), first_guid);
    EXPECT_STREQ(lumo_dictionary_get_string(kept_dictionary, "GUID"), first_guid.c_str());
    EXPECT_STREQ(lumo_dictionary_get_string(kept_dictionary, "chatGUID"), first_chat.c_str());
    EXPECT_STREQ(lumo_dictionary_get_string(kept_dictionary, "command"), "route");
    EXPECT_EQ(lumo_dictionary_get_int64(kept_dictionary, "error"), 7);
    EXPECT_EQ(lumo_dictionary_get_count(kept_dictionary), 4u);
    // The string object alone, once the dictionary that held it is gone.
    lumo_release(kept_dictionary);
    EXPECT_STREQ(lumo_string_get_string_ptr(kept_string), first_chat.c_str());
    EXPECT_EQ(lumo_string_get_length(kept_string), first_chat.size());
    lumo_release(kept_string);
}

}  // namespace
}  // namespace integration
