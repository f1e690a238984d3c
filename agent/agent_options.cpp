// SPDX-License-Identifier: Apache-2.0
#include "agent_options.h"

#include <vector>

#include "command_line/command_line.h"

namespace velk::agent {

bool parse_agent_options(int argc, const char* const* argv, agent_options& out, std::string& error) {
    out = agent_options{};
    const std::vector<cli::option> options = {
        cli::flag("--help", "-h", out.help),
        cli::flag("--version", nullptr, out.version),
        cli::flag("--verbose", "-v", out.verbose),
        cli::flag("--print-default-policy", nullptr, out.print_default_policy),
        cli::valued("--policy",
                    [&out](const std::string& value, std::string& problem) {
                        if (value.empty()) {
                            problem = "--policy needs a file name";
                            return false;
                        }
                        out.policy_path = value;
                        return true;
                    }),
        cli::seconds("--idle-exit", [&out](double seconds) { out.idle_exit_seconds = seconds; }),
    };
    return cli::parse(argc, argv, options, nullptr, error);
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
