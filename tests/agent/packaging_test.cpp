// SPDX-License-Identifier: Apache-2.0
// The systemd socket unit listens where the library connects.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "VelkMessageServices/VelkMessageServicesCenter.h"

TEST(Packaging, SocketUnitListensUnderTheAgentsServiceName) {
    std::ifstream unit(VELK_SOCKET_UNIT);
    ASSERT_TRUE(unit) << VELK_SOCKET_UNIT;
    std::stringstream text;
    text << unit.rdbuf();
    // %t is $XDG_RUNTIME_DIR, the service directory when LUMO_SERVICE_DIR is
    // not set; the socket's name there is the service name.
    const std::string expected = std::string("\nListenStream=%t/") + VelkMessageServicesAgentServiceName + "\n";
    EXPECT_NE(text.str().find(expected), std::string::npos) << text.str();
}
