// SPDX-License-Identifier: Apache-2.0
// The published keys and the agent's service name, letter for letter.
#include <cstring>

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "VelkMessageServices/VelkMessageServicesKeys.h"
#include "center_fixture.h"

namespace center_test {
namespace {

// The texts are written out in full rather than put together from the names, so a change to one of
// these keys shows up as a failure here.
TEST(PublishedKeysTest, EachTextIsDoubleUnderscoreKThenItsName) {
    const std::vector<std::pair<const char*, std::string>> keys{
        {VelkMessageServicesCallbackIntervalKey, "__kVelkMessageServicesCallbackIntervalKey"},
        {VelkMessageServicesRoutingDictionaryKey, "__kVelkMessageServicesRoutingDictionaryKey"},
        {VelkMessageServicesServiceKey, "__kVelkMessageServicesServiceKey"},
        {VelkMessageServicesFlagsKey, "__kVelkMessageServicesFlagsKey"},
        {VelkMessageServicesUpdateDowngradePropertiesKey, "__kVelkMessageServicesUpdateDowngradePropertiesKey"},
        {VelkMessageServicesExpireStateDictionaryKey, "__kVelkMessageServicesExpireStateDictionaryKey"},
        {VelkMessageServicesExpireStateKey, "__kVelkMessageServicesExpireStateKey"},
        {VelkMessageServicesExpireStateShouldDeleteKey, "__kVelkMessageServicesExpireStateShouldDeleteKey"},
    };
    // The keys are C strings, and comparing them with == would compare addresses; EXPECT_STREQ
    // compares the characters, hence c_str() on the expected text.
    for (const auto& [key, text] : keys) EXPECT_STREQ(key, text.c_str());
}

TEST(PublishedKeysTest, ServiceNameEndsWithTheAgentsLabels) {
    // Checks the whole name, not just its last labels, letter case included.
    EXPECT_STREQ(VelkMessageServicesAgentServiceName, "org.velk.velkmessageservices.VelkMessageServicesAgent");
}

}  // namespace
}  // namespace center_test
