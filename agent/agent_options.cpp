// SPDX-License-Identifier: Apache-2.0
#include "agent_options.h"

#include <cstdlib>
#include <vector>

#include "command_line/command_line.h"

namespace velk::agent {

namespace {

// An option naming a file or directory: an empty name is refused.
cli::option path_option(const char* name, const char* what, std::optional<std::string>& target) {
    // The lambda keeps a reference to target, so the field must outlive the option; name and what
    // are kept as bare pointers, which string literals satisfy. An empty value for --policy gives
    // the problem "--policy needs a file name" and leaves target as it was.
    return cli::valued(name, [name, what, &target](const std::string& value, std::string& problem) {
        if (value.empty()) {
            problem = std::string(name) + " needs " + what;
            return false;
        }
        target = value;
        return true;
    });
}

}  // namespace

bool parse_agent_options(int argc, const char* const* argv, agent_options& out, std::string& error) {
    // Every field goes back to its default before parsing, so a struct used twice carries nothing
    // over from the first command line.
    out = agent_options{};
    // The flags and paths are bound to the fields of out, so parsing fills the struct directly.
    // The optional fields stay empty when their option is absent, which lets the caller tell "not
    // given" from any given value; --idle-exit needs its own lambda to store into such a field.
    const std::vector<cli::option> options = {
        cli::flag("--help", "-h", out.help),
        cli::flag("--version", nullptr, out.version),
        cli::flag("--verbose", "-v", out.verbose),
        cli::flag("--print-default-policy", nullptr, out.print_default_policy),
        path_option("--policy", "a file name", out.policy_path),
        path_option("--check-policy", "a file name", out.check_policy),
        path_option("--service-dir", "a directory", out.service_dir),
        cli::seconds("--idle-exit", [&out](double seconds) { out.idle_exit_seconds = seconds; }),
    };
    return cli::parse(argc, argv, options, nullptr, error);
}

// The text repeats facts that live elsewhere: the option names in the table above and the lookup
// order in default_policy_path. A change to either needs the same change here.
std::string agent_usage() {
    return "Usage: VelkMessageServicesAgent [--policy FILE] [--service-dir DIR] [--idle-exit SECONDS] [-v]\n"
           "       VelkMessageServicesAgent --check-policy FILE\n"
           "       VelkMessageServicesAgent --print-default-policy | --help | --version\n"
           "\n"
           "Answers the routing and expire-state requests of VelkMessageServices clients,\n"
           "and status requests about itself.\n"
           "\n"
           "  --policy FILE          answer from this JSON policy; without it, from\n"
           "                         $XDG_CONFIG_HOME/velkmessageservices/policy.json (else\n"
           "                         ~/.config/velkmessageservices/policy.json) if it exists,\n"
           "                         else from the built-in policy. SIGHUP reads the file\n"
           "                         again, keeping the old policy if the new one is bad\n"
           "  --check-policy FILE    check a policy file and exit: 0 if good, else 1 with\n"
           "                         the error (FILE:LINE: problem)\n"
           "  --service-dir DIR      serve in this directory (in place of LUMO_SERVICE_DIR)\n"
           "  --idle-exit SECONDS    exit once no client has been connected for this long\n"
           "                         (for on-demand start by socket activation)\n"
           "  -v, --verbose          log a line for every request\n"
           "  --print-default-policy print the built-in policy as a policy file and exit\n"
           "  --help                 show this text\n"
           "  --version              show the version\n"
           "\n"
           "It listens under its service name in the service directory (--service-dir, else\n"
           "LUMO_SERVICE_DIR, else $XDG_RUNTIME_DIR, else <tmpdir>/lumo-<uid>, where\n"
           "<tmpdir> is $TMPDIR or /tmp), or on a socket handed over by socket activation\n"
           "(LISTEN_FDS). SIGTERM and SIGINT stop it after flushing the replies\n"
           "under way. Exit status: 0 after a stop, an idle exit or a good check; 1 for a\n"
           "bad policy or when it cannot listen; 2 for a bad command line.\n";
}

std::string default_policy_path() {
    // Relative values are ignored, as the XDG base directory rules say.
    auto absolute = [](const char* name) -> std::string {
        const char* value = std::getenv(name);
        // The null test must come first. A variable that is set but empty fails the '/' test, so
        // it counts as unset, just as a relative value such as "conf" does.
        return value != nullptr && value[0] == '/' ? value : "";
    };
    std::string config = absolute("XDG_CONFIG_HOME");
    if (config.empty()) {
        const std::string home = absolute("HOME");
        // Without this return, an unusable HOME would give
        // "/.config/velkmessageservices/policy.json", a path under the root directory.
        if (home.empty()) return "";
        config = home + "/.config";
    }
    // With no usable XDG_CONFIG_HOME and HOME=/home/user this gives
    // /home/user/.config/velkmessageservices/policy.json. Whether the file exists is not checked
    // here.
    return config + "/velkmessageservices/policy.json";
}

}  // namespace velk::agent
