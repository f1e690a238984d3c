// SPDX-License-Identifier: Apache-2.0
#include "velkctl_options.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "command_line/command_line.h"
#include "velkctl_report.h"

namespace velk::ctl {

namespace {

// Turns velkctl's argument list into a ctl_options or one line of error text, and builds the help
// text. parse_ctl_options sets up a table of options whose callbacks write straight into the
// caller's struct, then hands it with a handler for command words to cli::parse. Only after that
// does it check which options may stand together, because those rules need the whole command line.
// The helpers before it each judge a single value: a number for --error, UTF-8 for the two GUIDs,
// a file name for --socket.
bool parse_error_code(const std::string& text, uint32_t& out) {
    // strtoull accepts a sign and negates in unsigned arithmetic, so "-18446744073709551615" would
    // come out as 1 and pass the range check below. Empty text would come out as 0 with nothing
    // left over, so it is turned away here too.
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // otherwise be taken for one of this call.
    errno = 0;
    char* end = nullptr;
    // Base 0 lets the prefix choose the base: "16" and "0x10" both give 16, and a leading 0 means
    // octal, so "010" gives 8.
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    // Three separate failures: a number too large even for 64 bits (errno), characters left over
    // as in "12x" (*end), and a number that fits 64 bits but not 32, such as 4294967296.
    if (errno != 0 || *end != '\0' || value > UINT32_MAX) return false;
    out = static_cast<uint32_t>(value);
    return true;
}

// Well-formed UTF-8: no stray continuation byte, no overlong form, no
// surrogate, nothing above U+10FFFF. (argv holds no NUL.)
bool is_utf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char lead = *p++;
        if (lead < 0x80) continue;
        int more = 0;
        uint32_t code = 0;
        // The smallest code point that needs a sequence of this length; a smaller decoded value
        // means an overlong form.
        uint32_t least = 0;
        // The high bits of the lead byte give the number of continuation bytes, and its remaining
        // low bits start the code point. A continuation byte in the lead position (0x80 to 0xBF)
        // matches none of the three patterns and is refused in the last branch.
        if ((lead & 0xE0) == 0xC0) {
            more = 1, code = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            more = 2, code = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            more = 3, code = lead & 0x07, least = 0x10000;
        } else {
            return false;
        }
        // Must come before the loop, which reads `more` bytes without looking at `end`: a text cut
        // off inside a sequence is refused here.
        if (end - p < more) return false;
        for (int i = 0; i < more; ++i, ++p) {
            if ((*p & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits. For E2 82 AC the code goes 0x2, 0x82, 0x20AC.
            code = (code << 6) | (*p & 0x3F);
        }
        // The byte patterns alone let these through: C0 80 decodes to 0, below its least of 0x80;
        // ED A0 80 decodes to the surrogate 0xD800; F4 90 80 80 decodes to 0x110000.
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    }
    return true;
}

// An option whose value is a text sent to the agent: it must be UTF-8.
cli::option utf8_text(const char* name, std::optional<std::string>& target) {
    // The callback keeps the name pointer and a reference to the target, so both must outlive the
    // option. Here they are string literals and fields of the caller's ctl_options.
    return cli::valued(name, [name, &target](const std::string& value, std::string& problem) {
        if (!is_utf8(value)) {
            problem = std::string(name) + " needs UTF-8 text; the value given is not UTF-8";
            return false;
        }
        // Written only after the check, so a refused value leaves the target as it was.
        target = value;
        return true;
    });
}

// The agent's sockets all carry its service name, so a socket path names a
// service directory (and nothing else can be reached through the platform).
bool check_socket_path(const std::string& path, std::string& problem) {
    // A path without a slash is taken as a bare file name; one that ends in a slash has an empty
    // file name.
    const size_t slash = path.rfind('/');
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    if (file != VelkMessageServicesAgentServiceName) {
        problem = std::string("--socket needs a path ending in /") + VelkMessageServicesAgentServiceName +
                  " (the agent's socket is named after its service), not \"" + path + "\"";
        return false;
    }
    return true;
}

}  // namespace

bool parse_ctl_options(int argc, const char* const* argv, ctl_options& out, std::string& error) {
    // Starts from the defaults even when the caller reuses a struct. The code below relies on it:
    // an empty optional means "not given", and on_word takes a command already present for a
    // second command word.
    out = ctl_options{};
    // The entries hold references into `out`, so parsing fills the struct as it goes. When parsing
    // fails, `out` may already hold the options read before the error.
    const std::vector<cli::option> options = {
        cli::flag("--help", "-h", out.help),
        cli::flag("--version", nullptr, out.version),
        cli::optionally_valued("--json", "short",
                               [&out](const std::string& value, std::string& problem) {
                                   if (value != "short" && value != "pretty") {
                                       problem = "--json takes short or pretty, not \"" + value + "\"";
                                       return false;
                                   }
                                   out.json = true;
                                   // Assigned for both forms instead of only being set for pretty,
                                   // so a later short undoes an earlier pretty.
                                   out.pretty = value == "pretty";
                                   return true;
                               }),
        cli::flag("--quiet", "-q", out.quiet),
        cli::flag("--verbose", "-v", out.verbose),
        utf8_text("--guid", out.guid),
        utf8_text("--chat", out.chat_guid),
        cli::valued("--error",
                    [&out](const std::string& value, std::string& problem) {
                        // Parsed into a local first, so out.error gets a value only from a valid
                        // number. Being an optional, it keeps "--error 0" apart from no --error at
                        // all.
                        uint32_t code = 0;
                        if (!parse_error_code(value, code)) {
                            problem = "--error needs an unsigned 32-bit number (decimal or 0x...), not \"" + value +
                                      "\"";
                            return false;
                        }
                        out.error = code;
                        return true;
                    }),
        cli::valued("--socket",
                    [&out](const std::string& value, std::string& problem) {
                        if (!check_socket_path(value, problem)) return false;
                        out.socket = value;
                        return true;
                    }),
        cli::seconds("--timeout",
                     [&out](double seconds) {
                         out.timeout_seconds = seconds;
                         // Kept apart from the seconds because their default of 30 cannot be told
                         // from a given 30, and the monitor stops by itself only when a timeout
                         // was given.
                         out.timeout_given = true;
                     }),
        cli::valued("--kind",
                    [&out](const std::string& value, std::string& problem) {
                        // The accepted words come from the protocol's own command list, and the
                        // value must equal one exactly, case included.
                        for (const protocol::command c : protocol::kCommands) {
                            if (value == protocol::command_word(c)) out.kind = value;
                        }
                        if (!out.kind) problem = "--kind needs route, expire or status, not \"" + value + "\"";
                        return out.kind.has_value();
                    }),
    };
    // Called for words that are not options; false refuses the word. A second command word is
    // refused even if it repeats the first, as in "route route".
    auto on_word = [&out](const std::string& word) {
        if (out.command) return false;
        // An unknown word gives an empty optional, so the command stays unset and the word is
        // refused.
        out.command = protocol::command_from_word(word);
        return out.command.has_value();
    };
    if (!cli::parse(argc, argv, options, on_word, error)) return false;
    // Help and version skip the checks below, so "velkctl --help" succeeds without a command. A
    // caller must therefore look at these two flags before it reads out.command, which may be
    // empty here.
    if (out.help || out.version) return true;
    if (!out.command) {
        error = "no command given (route, expire, status or monitor)";
        return false;
    }
    // The optionals are tested for presence, not value, so "expire --error 0" is refused as well.
    // The test cannot move into the option callbacks: an option may stand before the command word,
    // when the command is not yet known.
    if (out.command == protocol::command::expire && (out.chat_guid || out.error)) {
        error = "expire takes only --guid (--chat and --error belong to route)";
        return false;
    }
    if (out.command == protocol::command::status && (out.guid || out.chat_guid || out.error)) {
        error = "status takes no --guid, --chat or --error";
        return false;
    }
    // --guid is left out of this test because for monitor it is a filter, not part of a request.
    if (out.command == protocol::command::monitor && (out.chat_guid || out.error)) {
        error = "monitor takes only --kind and --guid (--chat and --error belong to route)";
        return false;
    }
    if (out.kind && out.command != protocol::command::monitor) {
        error = "--kind belongs to monitor";
        return false;
    }
    // -q is for scripts that read the exit status alone: it cannot be
    // asked for together with what it leaves out.
    if (out.quiet && out.json) {
        error = "-q prints nothing, so it cannot go with --json";
        return false;
    }
    if (out.quiet && out.verbose) {
        error = "-q prints nothing, so it cannot go with -v";
        return false;
    }
    if (out.quiet && out.command == protocol::command::monitor) {
        error = "monitor prints the agent's traffic, so it cannot go with -q";
        return false;
    }
    // From here on the caller can count on a command being set and on the given options fitting it
    // and each other.
    return true;
}

// Some numbers in this text are copies: 4294967295 is the limit parse_error_code enforces, and 30
// is the default of ctl_options::timeout_seconds. A change there needs one here. The service name
// and the exit statuses are put in by code, the latter from exit_status_table.
std::string ctl_usage() {
    return "Usage: velkctl [OPTIONS] route [--guid G] [--chat C] [--error N]\n"
           "       velkctl [OPTIONS] expire [--guid G]\n"
           "       velkctl [OPTIONS] status\n"
           "       velkctl [OPTIONS] monitor [--kind K] [--guid G]\n"
           "OPTIONS: [-v | -q] [--json[=short|pretty]] [--timeout SECONDS] [--socket PATH]\n"
           "\n"
           "Asks VelkMessageServicesAgent and prints its answer: the dictionary as JSON\n"
           "and the callback interval.\n"
           "\n"
           "Commands:\n"
           "  route     the routing answer, in general or for one message and chat;\n"
           "            with no option the general request is sent.\n"
           "              velkctl route\n"
           "              velkctl route --guid 6F1C2A9E-0B7D --chat chat-42 --error 0\n"
           "  expire    the expire state, in general or for one message.\n"
           "              velkctl expire\n"
           "              velkctl expire --guid 6F1C2A9E-0B7D\n"
           "  status    a short summary of the agent's status: version, pid, uptime,\n"
           "            clients, requests and outcomes, answer times (--json: all of it),\n"
           "            asked over the message service directly (not through the library).\n"
           "  monitor   the agent's traffic as it passes, until Ctrl-C or for --timeout\n"
           "            seconds: one line per request and its answer (time, client pid,\n"
           "            kind, GUID, chat, error, outcome, the answer's entries, time to\n"
           "            answer in us); --kind and --guid keep only those; \"N events\n"
           "            dropped\" when this monitor fell behind.\n"
           "              velkctl monitor --kind route\n"
           "\n"
           "Options:\n"
           "  --guid G          the message GUID, UTF-8 (an empty text is sent as an empty GUID);\n"
           "                    for monitor, show only the requests for it\n"
           "  --kind K          monitor: show only requests of kind K (route, expire, status)\n"
           "  --chat C          the chat GUID, UTF-8 (route)\n"
           "  --error N         the error code sent with a route request, 0..4294967295 (route)\n"
           "  --json[=FORM]     print JSON on standard output, FORM short (one line, the\n"
           "                    default) or pretty (indented): for an answer {\"command\",\n"
           "                    \"dictionary\", \"callbackInterval\"} (status: {\"command\",\n"
           "                    \"status\"}, the whole status); for a failure {\"command\",\n"
           "                    \"outcome\", \"message\", \"exitStatus\"}, beside the line on\n"
           "                    standard error; for monitor one object per event\n"
           "  -q, --quiet       print nothing, neither the answer nor a failure's line: the\n"
           "                    exit status alone says how the request ended (for scripts)\n"
           "  --timeout SECONDS how long to wait for the answer (default 30); it becomes the\n"
           "                    message service's reply timeout (LUMO_REPLY_TIMEOUT_MS) for the\n"
           "                    run; for monitor, stop after this long (exit status 0)\n"
           "  --socket PATH     the agent's socket, in place of LUMO_SERVICE_DIR: PATH's\n"
           "                    directory becomes the service directory for this run, so its\n"
           "                    file name must be the agent's service name,\n"
           "                    " +
           std::string(VelkMessageServicesAgentServiceName) +
           "\n"
           "  -v, --verbose     open the log gates for this run: the library's log lines and\n"
           "                    warnings show on standard error (without -v they show nowhere)\n"
           "  -h, --help        print this text and exit\n"
           "  --version         print the version and exit\n"
           "  --                end the options: every argument after it is a command word\n"
           "\n"
           "A failure is one line on standard error. Exit status:\n" +
           exit_status_table();
}

}  // namespace velk::ctl
