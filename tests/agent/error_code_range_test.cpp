// SPDX-License-Identifier: Apache-2.0
// A route request's "error" across the socket: the caller's 32-bit code,
// zero-extended (as this library sends it) or sign-extended (as another
// client may), is answered and logged as the number that came; a wider
// value gets a refusal for that request alone, naming the number as it
// came, and the connection serves on.
#include <cstdint>
#include <string>

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "agent_test_support.h"
#include "protocol/agent_vocabulary.h"

using namespace velk::test;

namespace {

struct error_code_case {
    const char* name;
    lumo_ref value;
    bool answered;
    // In the agent's line for the request: "error N: answered" when
    // answered, else the number the refusal names.
    std::string logged;
};

lumo_ref signed_value(int64_t v) { return lumo_ref::adopt(lumo_int64_create(v)); }
lumo_ref unsigned_value(uint64_t v) { return lumo_ref::adopt(lumo_uint64_create(v)); }

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

const std::string kRangeRefusal = "\"error\" must be a 32-bit code (-2147483648 to 4294967295), not ";

class ErrorCodeRange : public agent_test {};

TEST_F(ErrorCodeRange, ThirtyTwoBitCodesAreAnsweredAndWiderOnesRefused) {
    const error_code_case cases[] = {
        {"zero", unsigned_value(0), true, "error 0: answered"},
        {"highest unsigned code", unsigned_value(UINT32_MAX), true, "error 4294967295: answered"},
        {"highest code, signed kind", signed_value(UINT32_MAX), true, "error 4294967295: answered"},
        {"sign-extended all ones", signed_value(-1), true, "error -1: answered"},
        {"lowest sign-extended code", signed_value(INT32_MIN), true, "error -2147483648: answered"},
        {"one past the unsigned codes", unsigned_value(uint64_t{1} << 32), false, "4294967296"},
        {"one past, signed kind", signed_value(int64_t{1} << 32), false, "4294967296"},
        {"one below the signed codes", signed_value(int64_t{INT32_MIN} - 1), false, "-2147483649"},
        {"2^63, no signed 64-bit value", unsigned_value(uint64_t{1} << 63), false, "9223372036854775808"},
        {"largest unsigned 64-bit", unsigned_value(UINT64_MAX), false, "18446744073709551615"},
        {"smallest signed 64-bit", signed_value(INT64_MIN), false, "-9223372036854775808"},
    };
    start_agent({"-v"});
    test_client client;
    ASSERT_TRUE(client.connected());
    size_t seen = 0;  // of the agent's log: each case reads only its own part
    for (const error_code_case& c : cases) {
        SCOPED_TRACE(c.name);
        const lumo_ref request = text_request({{"command", "route"}, {"GUID", c.name}});
        lumo_dictionary_set_value(request.get(), "error", c.value.get());
        const lumo_ref reply = client.ask(request);
        ASSERT_EQ(lumo_get_type(reply.get()), LUMO_TYPE_DICTIONARY);
        const char* refusal = lumo_dictionary_get_string(reply.get(), velk::protocol::kRefusalKey);
        if (c.answered) {
            EXPECT_EQ(refusal, nullptr) << refusal;
            EXPECT_NE(lumo_dictionary_get_value(reply.get(), VelkMessageServicesCallbackIntervalKey), nullptr);
        } else {
            ASSERT_NE(refusal, nullptr);
            EXPECT_EQ(refusal, kRangeRefusal + c.logged);
        }
        const std::string line_part =
            c.answered ? "GUID \"" + std::string(c.name) + "\", chat none, " + c.logged : kRangeRefusal + c.logged;
        ASSERT_TRUE(agent_->wait_for_error_text(line_part, hang_guard_seconds)) << agent_->errors();
        const std::string log = agent_->errors();
        const std::string own = log.substr(seen);
        seen = log.size();
        // One line for the request, and its code shown once, as it came.
        EXPECT_EQ(own.find(line_part), own.rfind(line_part)) << own;
        EXPECT_EQ(occurrences(own, "error "), c.answered ? 1u : 0u) << own;
    }
    // Every refusal was the request's own: the connection still serves.
    EXPECT_FALSE(client.lost());
    const lumo_ref after = client.ask(text_request({{"command", "route"}}));
    EXPECT_NE(lumo_dictionary_get_value(after.get(), VelkMessageServicesCallbackIntervalKey), nullptr);
}

}  // namespace
