// SPDX-License-Identifier: Apache-2.0
// The systemd socket unit listens where the library connects; the files that
// name the release name this one.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// A release names itself in files CMake does not write: each must say the
// project's version, so that none is left behind when it moves.
TEST(Packaging, EveryFileThatNamesTheReleaseNamesThisOne) {
    struct naming {
        const char* file;      // under the source tree
        std::string expected;  // what it must hold
        bool at_start;         // at its very start, else anywhere
    };
    const std::vector<naming> files = {
        {"packaging/man/velkctl.1", "\"VelkMessageServices " VELK_VERSION "\" \"User Commands\"", false},
        {"packaging/man/VelkMessageServicesAgent.8", "\"VelkMessageServices " VELK_VERSION "\"", false},
        {"debian/changelog", "velkmessageservices (" VELK_VERSION ") ", true},
        {"CHANGELOG.md", "\n## [" VELK_VERSION "] - ", false},
    };
    for (const naming& n : files) {
        std::ifstream in(std::string(VELK_SOURCE_DIR) + "/" + n.file);
        ASSERT_TRUE(in) << n.file;
        std::stringstream text;
        text << in.rdbuf();
        const size_t at = text.str().find(n.expected);
        EXPECT_TRUE(n.at_start ? at == 0 : at != std::string::npos) << n.file << " does not name " << n.expected;
    }
}
