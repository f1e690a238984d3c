// SPDX-License-Identifier: Apache-2.0
// velkctl's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velk::ctl {

enum class ctl_command { none, route, expire };

struct ctl_options {
    ctl_command command = ctl_command::none;
    std::optional<std::string> guid;        // --guid G
    std::optional<std::string> chat_guid;   // --chat C (route)
    std::optional<uint32_t> error;          // --error N (route)
    bool json = false;                      // --json
    bool verbose = false;                   // -v
    // An agent answers at once; this only bounds the wait for a stuck one.
    double timeout_seconds = 30.0;          // --timeout SECONDS
    bool help = false;
    bool version = false;
};

// Parses argv (argv[0] skipped); options may stand before or after the
// command. False with `error` set on a bad command line.
bool parse_ctl_options(int argc, const char* const* argv, ctl_options& out, std::string& error);

std::string ctl_usage();

}  // namespace velk::ctl
