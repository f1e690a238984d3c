// SPDX-License-Identifier: Apache-2.0
// velkctl's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/agent_commands.h"

namespace velk::ctl {

struct ctl_options {
    std::optional<protocol::command> command;  // none until a command word is read
    std::optional<std::string> guid;        // --guid G (UTF-8)
    std::optional<std::string> chat_guid;   // --chat C (route; UTF-8)
    std::optional<uint32_t> error;          // --error N (route)
    std::optional<std::string> kind;        // --kind K (monitor: one command word)
    std::optional<std::string> socket;      // --socket PATH (file name: the agent's service name)
    bool json = false;                      // --json, --json=short, --json=pretty
    bool pretty = false;                    // --json=pretty: indented, over several lines
    bool quiet = false;                     // -q: the exit status alone
    bool verbose = false;                   // -v
    // An agent answers at once; this only bounds the wait for a stuck one.
    // For monitor, how long to watch (without it, until Ctrl-C).
    double timeout_seconds = 30.0;          // --timeout SECONDS
    bool timeout_given = false;
    bool help = false;
    bool version = false;
};

// Parses argv (argv[0] skipped); options may stand before or after the
// command, and "--" ends them. False with `error` set on a bad command line, a GUID or chat GUID
// that is not UTF-8 text included (the message service carries only UTF-8).
bool parse_ctl_options(int argc, const char* const* argv, ctl_options& out, std::string& error);

std::string ctl_usage();

// The indentation of JSON output: -1 (one line) unless --json=pretty.
inline int json_indent(const ctl_options& options) { return options.pretty ? 2 : -1; }

}  // namespace velk::ctl
