// SPDX-License-Identifier: Apache-2.0
#include "velkctl_options.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "command_line/command_line.h"
#include "protocol/agent_vocabulary.h"

namespace velk::ctl {

namespace {

bool parse_error_code(const std::string& text, uint32_t& out) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || value > UINT32_MAX) return false;
    out = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

bool parse_ctl_options(int argc, const char* const* argv, ctl_options& out, std::string& error) {
    out = ctl_options{};
    auto text_into = [](std::optional<std::string>& target) {
        return [&target](const std::string& value, std::string&) {
            target = value;
            return true;
        };
    };
    const std::vector<cli::option> options = {
        cli::flag("--help", "-h", out.help),
        cli::flag("--version", nullptr, out.version),
        cli::flag("--json", nullptr, out.json),
        cli::flag("--verbose", "-v", out.verbose),
        cli::valued("--guid", text_into(out.guid)),
        cli::valued("--chat", text_into(out.chat_guid)),
        cli::valued("--error",
                    [&out](const std::string& value, std::string& problem) {
                        uint32_t code = 0;
                        if (!parse_error_code(value, code)) {
                            problem = "--error needs an unsigned 32-bit number (decimal or 0x...), not \"" + value +
                                      "\"";
                            return false;
                        }
                        out.error = code;
                        return true;
                    }),
        cli::seconds("--timeout", [&out](double seconds) { out.timeout_seconds = seconds; }),
    };
    auto command_word = [&out](const std::string& word) {
        if (out.command != ctl_command::none) return false;
        if (word == velk::protocol::kRouteCommand) {
            out.command = ctl_command::route;
        } else if (word == velk::protocol::kExpireCommand) {
            out.command = ctl_command::expire;
        } else {
            return false;
        }
        return true;
    };
    if (!cli::parse(argc, argv, options, command_word, error)) return false;
    if (out.help || out.version) return true;
    if (out.command == ctl_command::none) {
        error = "no command given (route or expire)";
        return false;
    }
    if (out.command == ctl_command::expire && (out.chat_guid || out.error)) {
        error = "expire takes only --guid (--chat and --error belong to route)";
        return false;
    }
    return true;
}

std::string ctl_usage() {
    return "Usage: velkctl [-v] [--json] [--timeout SECONDS] route [--guid G] [--chat C] [--error N]\n"
           "       velkctl [-v] [--json] [--timeout SECONDS] expire [--guid G]\n"
           "\n"
           "Asks VelkMessageServicesAgent through the VelkMessageServices library and prints\n"
           "its answer: the dictionary as JSON and the callback interval.\n"
           "\n"
           "Commands:\n"
           "  route     the routing answer, in general or for one message and chat;\n"
           "            with no option the general request is sent.\n"
           "              velkctl route\n"
           "              velkctl route --guid 6F1C2A9E-0B7D --chat chat-42 --error 0\n"
           "  expire    the expire state, in general or for one message.\n"
           "              velkctl expire\n"
           "              velkctl expire --guid 6F1C2A9E-0B7D\n"
           "\n"
           "Options:\n"
           "  --guid G          the message GUID (an empty text is sent as an empty GUID)\n"
           "  --chat C          the chat GUID (route)\n"
           "  --error N         the error code sent with a route request, 0..4294967295 (route)\n"
           "  --json            print one JSON object: {\"command\", \"dictionary\", \"callbackInterval\"}\n"
           "  -v, --verbose     open the log gates for this run, to watch the library's log lines\n"
           "  --timeout SECONDS how long to wait for the answer (default 30)\n"
           "  --help, --version\n"
           "\n"
           "Exit status: 0 when the agent answered with a dictionary; 1 when there was no\n"
           "answer (no agent, the agent went away or failed the request, an answer without\n"
           "its dictionary, or the time ran out); 2 for a bad command line.\n";
}

}  // namespace velk::ctl
