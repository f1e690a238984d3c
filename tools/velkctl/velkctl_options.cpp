// SPDX-License-Identifier: Apache-2.0
#include "velkctl_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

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
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string value;
        bool has_inline_value = false;
        if (arg.substr(0, 2) == "--") {
            const size_t equals = arg.find('=');
            if (equals != std::string_view::npos) {
                value = std::string(arg.substr(equals + 1));
                arg = arg.substr(0, equals);
                has_inline_value = true;
            }
        }
        auto take_value = [&]() -> bool {
            if (has_inline_value) return true;
            if (i + 1 >= argc) {
                error = std::string(arg) + " needs a value";
                return false;
            }
            value = argv[++i];
            return true;
        };

        if (arg == "--help" || arg == "-h") {
            out.help = true;
        } else if (arg == "--version") {
            out.version = true;
        } else if (arg == "--json") {
            out.json = true;
        } else if (arg == "-v" || arg == "--verbose") {
            out.verbose = true;
        } else if (arg == "--guid") {
            if (!take_value()) return false;
            out.guid = value;
        } else if (arg == "--chat") {
            if (!take_value()) return false;
            out.chat_guid = value;
        } else if (arg == "--error") {
            if (!take_value()) return false;
            uint32_t code = 0;
            if (!parse_error_code(value, code)) {
                error = "--error needs an unsigned 32-bit number (decimal or 0x...), not \"" + value + "\"";
                return false;
            }
            out.error = code;
        } else if (arg == "--timeout") {
            if (!take_value()) return false;
            char* end = nullptr;
            const double seconds = std::strtod(value.c_str(), &end);
            if (value.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0) {
                error = "--timeout needs a positive number of seconds, not \"" + value + "\"";
                return false;
            }
            out.timeout_seconds = seconds;
        } else if ((arg == "route" || arg == "expire") && out.command == ctl_command::none) {
            out.command = arg == "route" ? ctl_command::route : ctl_command::expire;
        } else {
            error = "unknown argument \"" + std::string(argv[i]) + "\"";
            return false;
        }
    }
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
