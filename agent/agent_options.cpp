// SPDX-License-Identifier: Apache-2.0
#include "agent_options.h"

#include <cmath>
#include <cstdlib>
#include <string_view>

namespace velk::agent {

namespace {

// "--name VALUE" or "--name=VALUE"; advances `i` past the value.
bool option_value(int argc, const char* const* argv, int& i, std::string_view name, std::string& value,
                  bool& matched, std::string& error) {
    const std::string_view arg = argv[i];
    matched = false;
    if (arg == name) {
        matched = true;
        if (i + 1 >= argc) {
            error = std::string(name) + " needs a value";
            return false;
        }
        value = argv[++i];
        return true;
    }
    if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
        matched = true;
        value = std::string(arg.substr(name.size() + 1));
    }
    return true;
}

}  // namespace

bool parse_agent_options(int argc, const char* const* argv, agent_options& out, std::string& error) {
    out = agent_options{};
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            out.help = true;
            continue;
        }
        if (arg == "--version") {
            out.version = true;
            continue;
        }
        if (arg == "-v" || arg == "--verbose") {
            out.verbose = true;
            continue;
        }
        if (arg == "--print-default-policy") {
            out.print_default_policy = true;
            continue;
        }
        std::string value;
        bool matched = false;
        if (!option_value(argc, argv, i, "--policy", value, matched, error)) return false;
        if (matched) {
            if (value.empty()) {
                error = "--policy needs a file name";
                return false;
            }
            out.policy_path = value;
            continue;
        }
        if (!option_value(argc, argv, i, "--idle-exit", value, matched, error)) return false;
        if (matched) {
            char* end = nullptr;
            const double seconds = std::strtod(value.c_str(), &end);
            if (value.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0) {
                error = "--idle-exit needs a positive number of seconds, not \"" + value + "\"";
                return false;
            }
            out.idle_exit_seconds = seconds;
            continue;
        }
        error = "unknown argument \"" + std::string(arg) + "\"";
        return false;
    }
    return true;
}

std::string agent_usage() {
    return "Usage: VelkMessageServicesAgent [--policy FILE] [--idle-exit SECONDS] [-v]\n"
           "\n"
           "Answers the routing and expire-state requests of VelkMessageServices clients.\n"
           "\n"
           "  --policy FILE          answer from this JSON policy (default: the built-in one);\n"
           "                         SIGHUP reads it again, keeping the old one if the new is bad\n"
           "  --idle-exit SECONDS    exit once no client has been connected for this long\n"
           "                         (for on-demand start by socket activation)\n"
           "  -v, --verbose          log a line for every request\n"
           "  --print-default-policy print the built-in policy as a policy file and exit\n"
           "  --help                 show this text\n"
           "  --version              show the version\n"
           "\n"
           "It listens under its service name in the service directory (LUMO_SERVICE_DIR,\n"
           "else $XDG_RUNTIME_DIR), or on a socket handed over by socket activation\n"
           "(LISTEN_FDS). SIGTERM and SIGINT stop it after flushing the replies under way.\n";
}

}  // namespace velk::agent
