// SPDX-License-Identifier: Apache-2.0
// The agent's command line.
#pragma once

#include <optional>
#include <string>

namespace velk::agent {

struct agent_options {
    std::optional<std::string> policy_path;     // --policy FILE
    std::optional<std::string> check_policy;    // --check-policy FILE
    std::optional<std::string> service_dir;     // --service-dir DIR
    std::optional<double> idle_exit_seconds;    // --idle-exit SECONDS
    bool verbose = false;                       // -v: a line per request
    bool help = false;
    bool version = false;
    bool print_default_policy = false;
};

// Parses argv (argv[0] skipped). False with `error` set on a bad command line.
bool parse_agent_options(int argc, const char* const* argv, agent_options& out, std::string& error);

// The --help text.
std::string agent_usage();

// The policy file read when --policy is not given (if it exists):
// $XDG_CONFIG_HOME/velkmessageservices/policy.json, else the same under
// $HOME/.config. Empty when neither variable gives an absolute directory.
std::string default_policy_path();

}  // namespace velk::agent
