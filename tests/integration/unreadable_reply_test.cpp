// SPDX-License-Identifier: Apache-2.0
// The center against an agent whose replies it cannot read (a peer process
// that frames by hand stands in for the agent): each such reply ends only
// its own request, as an error reply naming the refused value and where it
// is; the plain form warns as for any error and gets (null, 0.0); a request
// beside it is answered, and the connection stays.
#include <cctype>
#include <string>
#include <vector>

#include "integration_fixture.h"
#include "wire_forms.h"

namespace integration {
namespace {

using Outcome = VelkMessageServicesOutcome;

// A row's value as the one entry of the reply: {"v": value}, at byte 3.
const std::string kEntryPrefix = "\x81\xa1v";

// The forms the reader must refuse, one test each.
std::vector<const velk::test::wire_form*> unreadable_forms() {
    std::vector<const velk::test::wire_form*> forms;
    for (const velk::test::wire_form& form : velk::test::wire_forms()) {
        if (!form.expected) forms.push_back(&form);
    }
    return forms;
}

// A row's name as a test's: letters, digits and underscores.
std::string test_name_of(const std::string& name) {
    std::string out;
    for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
    return out;
}

class UnreadableReply : public IntegrationTest, public ::testing::WithParamInterface<const velk::test::wire_form*> {};

TEST_P(UnreadableReply, CostsOnlyItsRequest) {
    const velk::test::wire_form& form = *GetParam();
    child_process agent(velk::test::command_line(LUMO_TEST_PEER_PATH, {"hex-replies", VelkMessageServicesAgentServiceName}),
                        velk::test::piped_output());
    ASSERT_EQ(agent.read_line(10.0), "ready");
    // The agent stand-in answers a request with the bytes its GUID spells
    // in hex, and one without a GUID with {"pong": true}.
    const std::string hex = velk::test::to_hex(kEntryPrefix + form.bytes);
    const std::string description = "malformed reply: " + velk::test::refusal_text(form, kEntryPrefix.size());
    struct result {
        Outcome outcome;
        std::string description;
        std::string code;
    };
    std::vector<result> outcomes;
    std::vector<completion_call> plain;
    std::vector<Outcome> beside;
    auto keep = [&outcomes](const VelkMessageServicesResult& r) {
        const char* code = lumo_error_get_code(r.reply);
        outcomes.push_back(result{r.outcome, text_or_empty(r.errorDescription), text_or_empty(code)});
    };
    center_->requestRoutingForMessageGuidWithOutcome(hex.c_str(), "c", 7, keep);
    center_->requestExpireStateWithOutcome(
        [&beside](const VelkMessageServicesResult& r) { beside.push_back(r.outcome); });
    center_->requestRoutingForMessageGuid(hex.c_str(), "c", 7, recorder(plain));
    ASSERT_TRUE(pump_until([&] { return outcomes.size() == 1 && plain.size() == 1 && beside.size() == 1; }));
    settle();
    const lumo_connection_t connection = center_->connection();
    EXPECT_NE(connection, nullptr);

    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].outcome, Outcome::errorReply);
    EXPECT_EQ(outcomes[0].description, description);
    EXPECT_EQ(outcomes[0].code, LUMO_ERROR_CODE_MALFORMED);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_FALSE(plain[0].had_dictionary);
    EXPECT_EQ(plain[0].interval, 0.0);
    ASSERT_EQ(beside.size(), 1u);
    EXPECT_EQ(beside[0], Outcome::answeredWithoutDictionary);
    // Both routing requests warned on both sinks, with the description.
    EXPECT_EQ(count_lines("pello:warning:Error received in message routing reply handler: " + description), 2u);
    EXPECT_EQ(count_lines("orv:warning:Error received in message routing reply handler: " + description), 2u);
    EXPECT_EQ(count_lines("pello:0:Message Services agent disconnected"), 0u);
    // The connection stays: the next request goes on it and is answered.
    center_->requestExpireStateWithOutcome(
        [&beside](const VelkMessageServicesResult& r) { beside.push_back(r.outcome); });
    ASSERT_TRUE(pump_until([&] { return beside.size() == 2; }));
    EXPECT_EQ(beside[1], Outcome::answeredWithoutDictionary);
    EXPECT_EQ(center_->connection(), connection);
}

INSTANTIATE_TEST_SUITE_P(Forms, UnreadableReply, ::testing::ValuesIn(unreadable_forms()),
                         [](const ::testing::TestParamInfo<const velk::test::wire_form*>& info) {
                             return test_name_of(info.param->name);
                         });

// The table the cases above come from holds the refusals the reader must
// make: without them the suite would pass for want of rows.
TEST(UnreadableReplyForms, AreThere) { EXPECT_GE(unreadable_forms().size(), 10u); }

}  // namespace
}  // namespace integration
