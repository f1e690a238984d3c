// SPDX-License-Identifier: Apache-2.0
// The center against an agent whose replies it cannot read (a peer process
// that frames by hand stands in for the agent): each such reply ends only
// its own request, as an error reply naming the refused value and where it
// is; the plain form warns as for any error and gets (null, 0.0); a request
// beside it is answered, and the connection stays.
#include <string>
#include <vector>

#include "integration_fixture.h"
#include "wire_forms.h"

namespace integration {
namespace {

using Outcome = VelkMessageServicesOutcome;

// A row's value as the one entry of the reply: {"v": value}, at byte 3.
const std::string kEntryPrefix = "\x81\xa1v";

class UnreadableReply : public IntegrationTest {};

TEST_F(UnreadableReply, CostsOnlyItsRequest) {
    child_process agent(velk::test::command_line(LUMO_TEST_PEER_PATH, {"hex-replies", VelkMessageServicesAgentServiceName}),
                        velk::test::piped_output());
    ASSERT_EQ(agent.read_line(10.0), "ready");
    lumo_connection_t connection = nullptr;
    size_t rows = 0;
    for (const velk::test::wire_form& form : velk::test::wire_forms()) {
        if (form.expected) continue;
        ++rows;
        // The agent stand-in answers a request with the bytes its GUID
        // spells in hex, and one without a GUID with {"pong": true}.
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
        ASSERT_TRUE(pump_until([&] { return outcomes.size() == 1 && plain.size() == 1 && beside.size() == 1; }))
            << form.name;
        settle();
        if (connection == nullptr) connection = center_->connection();

        ASSERT_EQ(outcomes.size(), 1u) << form.name;
        EXPECT_EQ(outcomes[0].outcome, Outcome::errorReply) << form.name;
        EXPECT_EQ(outcomes[0].description, description) << form.name;
        EXPECT_EQ(outcomes[0].code, LUMO_ERROR_CODE_MALFORMED) << form.name;
        ASSERT_EQ(plain.size(), 1u) << form.name;
        EXPECT_FALSE(plain[0].had_dictionary) << form.name;
        EXPECT_EQ(plain[0].interval, 0.0) << form.name;
        ASSERT_EQ(beside.size(), 1u) << form.name;
        EXPECT_EQ(beside[0], Outcome::answeredWithoutDictionary) << form.name;
        // Both routing requests warned on both sinks, with the description.
        EXPECT_EQ(count_lines("pello:warning:Error received in message routing reply handler: " + description), 2u)
            << form.name;
        EXPECT_EQ(count_lines("orv:warning:Error received in message routing reply handler: " + description), 2u)
            << form.name;
        EXPECT_EQ(count_lines("pello:0:Message Services agent disconnected"), 0u) << form.name;
        EXPECT_EQ(center_->connection(), connection) << form.name;
        // The next row's lines on their own.
        lumo_log_capture_end();
        lumo_log_capture_begin(true);
    }
    EXPECT_GE(rows, 10u);
    EXPECT_NE(connection, nullptr);
}

}  // namespace
}  // namespace integration
