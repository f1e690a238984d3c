// SPDX-License-Identifier: Apache-2.0
#include "command_line/command_line.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string_view>

// VELK_PACKAGE_NAME and VELK_COPYRIGHT come from the build (the top
// CMakeLists.txt), so that every program says the same.

namespace velk::cli {

// Keeps a reference to `target`, which must therefore outlive the option. Nothing here sets it to
// false: the caller's initial value stands when the flag is absent, and repeating the flag changes
// nothing.
option flag(const char* name, const char* alias, bool& target) {
    return option{name, alias, false, [&target](const std::string&, std::string&) {
                      target = true;
                      return true;
                  }};
}

option valued(const char* name, std::function<bool(const std::string&, std::string&)> take) {
    return option{name, nullptr, true, std::move(take)};
}

// Marked as taking a value like any other; it is the non-null implied_value that makes parse leave
// the next argument alone. The pointer is stored as it is, so the text must outlive the option.
option optionally_valued(const char* name, const char* implied,
                         std::function<bool(const std::string&, std::string&)> take) {
    return option{name, nullptr, true, std::move(take), implied};
}

bool parse_seconds(const std::string& text, double& out) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so "10s" fails on the "s". An overflowing
    // "1e999" gives infinity and "nan" is no number, both refused by isfinite. `out` is written
    // only on success.
    if (text.empty() || *end != '\0' || !std::isfinite(value) || value <= 0) return false;
    out = value;
    return true;
}

option seconds(const char* name, std::function<void(double)> set) {
    return valued(name, [name, set = std::move(set)](const std::string& value, std::string& error) {
        double parsed = 0;
        if (!parse_seconds(value, parsed)) {
            error = std::string(name) + " needs a positive number of seconds, not \"" + value + "\"";
            return false;
        }
        set(parsed);
        return true;
    });
}

namespace {

// The first match wins when two options share a name. The result points into `options`, so it is
// good only while that vector is unchanged.
const option* find(const std::vector<option>& options, std::string_view word, bool inline_value) {
    for (const option& o : options) {
        if (word == o.name) return &o;
        // Short aliases never carry "=VALUE".
        if (!inline_value && o.alias != nullptr && word == o.alias) return &o;
    }
    return nullptr;
}

}  // namespace

// Handlers run as their arguments are reached, so those before a bad argument have already taken
// effect when this returns false.
bool parse(int argc, const char* const* argv, const std::vector<option>& options, const word_handler& on_word,
           std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            // The end of the options: what follows is words, a "-" first
            // included.
            for (++i; i < argc; ++i) {
                if (!on_word || !on_word(argv[i])) {
                    error = "unknown argument \"" + std::string(argv[i]) + "\"";
                    return false;
                }
            }
            return true;
        }
        std::string_view word = arg;
        std::optional<std::string> value;
        if (arg.substr(0, 2) == "--") {
            // Only the first "=" splits: "--a=b=c" gives "--a" and "b=c". "--a=" gives an empty
            // value, which still counts as given. A short "-v=1" is not split and is looked up
            // whole.
            if (const size_t equals = arg.find('='); equals != std::string_view::npos) {
                word = arg.substr(0, equals);
                value = std::string(arg.substr(equals + 1));
            }
        }
        const option* matched = find(options, word, value.has_value());
        if (matched == nullptr) {
            // An empty argument counts as a word, while a lone "-" does not. A word that on_word
            // refuses, or that has no handler, falls through to the error below.
            if (arg.empty() || arg[0] != '-') {
                if (on_word && on_word(std::string(arg))) continue;
            }
            error = "unknown argument \"" + std::string(arg) + "\"";
            return false;
        }
        if (!matched->takes_value && value) {
            error = std::string(matched->name) + " takes no value";
            return false;
        }
        // Tested before the next argument is looked at, so in "--json status" the option gets its
        // implied value and "status" stays a word.
        if (matched->takes_value && !value && matched->implied_value != nullptr) {
            value = matched->implied_value;
        } else if (matched->takes_value && !value) {
            if (i + 1 >= argc) {
                error = std::string(matched->name) + " needs a value";
                return false;
            }
            // Advancing `i` consumes the argument, so a "--" taken here is a value and does not
            // end the options.
            value = argv[++i];
        }
        if (!matched->take(value.value_or(std::string()), error)) return false;
    }
    return true;
}

std::optional<int> answer_common(const program& program, bool parsed, const std::string& error, bool help,
                                 bool version) {
    // A parse failure comes before --help, even when --help was read first, and --help comes
    // before --version.
    if (!parsed) {
        std::fprintf(stderr, "%s: %s\n%s", program.name, error.c_str(), program.after_error.c_str());
        return 2;
    }
    if (!help && !version) return std::nullopt;
    return write_standard_output(program.name, help ? program.usage : version_text(program)) ? 0
                                                                                            : program.output_failed;
}

std::string version_text(const program& program) {
    return std::string(program.name) + " (" VELK_PACKAGE_NAME ") " + program.version +
           "\n"
           "Copyright (C) " VELK_COPYRIGHT
           "\n"
           "License Apache-2.0: Apache License, Version 2.0 <https://www.apache.org/licenses/LICENSE-2.0>\n"
           "This is free software: you are free to change and redistribute it.\n"
           "There is NO WARRANTY, to the extent permitted by law.\n";
}

namespace {

// Flushes standard output; false, with the line, when anything written to
// it failed. `earlier` is the cause of a failed write before the flush (0
// when none is known).
bool flushed_without_failure(const char* program_name, int earlier) {
    // Cleared so that an old errno is not reported as the cause of this flush.
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int failure = errno != 0 ? errno : earlier;
    // ferror is needed as well: after an earlier write failed, a flush with nothing left to send
    // can succeed. The stream's error mark is not cleared here, so later calls fail too.
    if (flushed && !std::ferror(stdout)) return true;
    std::fprintf(stderr, "%s: cannot write to standard output: %s\n", program_name,
                 failure != 0 ? std::strerror(failure) : "a write failed");
    return false;
}

}  // namespace

bool standard_output_written(const char* program_name) { return flushed_without_failure(program_name, 0); }

bool write_standard_output(const char* program_name, const std::string& text) {
    errno = 0;
    const bool put = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    // errno is read as the argument, before flushed_without_failure resets it. An empty text
    // writes 0 of 0 bytes and counts as put.
    return flushed_without_failure(program_name, put ? 0 : errno);
}

}  // namespace velk::cli
