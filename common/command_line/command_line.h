// SPDX-License-Identifier: Apache-2.0
// The command line of the agent and velkctl: one option loop, one reading of
// seconds, one answer to --help, --version and a bad command line.
//
// Options are long ("--policy") with an optional short alias ("-v"). One
// that takes a value reads it as "--name VALUE" or "--name=VALUE" (the next
// word is taken whatever it looks like, so "--guid --x" sends "--x"); one
// whose value is optional ("--json[=pretty]") only as "--name=VALUE", so
// that the next word is never taken for it; a flag given "=VALUE" is refused
// rather than the value silently ignored. Words that are no option go to the
// program (velkctl's commands), and anything it does not want is an unknown
// argument. Options may stand anywhere; "--" ends them, and every argument
// after it is a word, whatever it looks like.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velk::cli {

struct option {
    const char* name;             // "--policy"
    const char* alias = nullptr;  // "-v", or null
    bool takes_value = false;
    // Receives the value ("" for a flag). False, with `error` set, refuses
    // it and ends the parse.
    std::function<bool(const std::string& value, std::string& error)> take;
    // For a value that may be left out: what `take` receives then ("short"
    // for a bare "--json"). Null for an option whose value is required.
    const char* implied_value = nullptr;
};

// A flag that sets `target`.
option flag(const char* name, const char* alias, bool& target);
// An option with a value, handed to `take`.
option valued(const char* name, std::function<bool(const std::string& value, std::string& error)> take);
// An option whose value may be left out, given only as "NAME=VALUE"; a bare
// NAME hands `take` the implied value.
option optionally_valued(const char* name, const char* implied,
                         std::function<bool(const std::string& value, std::string& error)> take);
// An option with a positive, finite number of seconds ("1.5"), handed to
// `set`; anything else is refused as "NAME needs a positive number of
// seconds, not "VALUE"".
option seconds(const char* name, std::function<void(double)> set);

// Receives a word that is no option; false makes it an unknown argument.
using word_handler = std::function<bool(const std::string& word)>;

// Reads argv[1..argc). False with `error` set at the first problem:
// "unknown argument "X"", "NAME needs a value", "NAME takes no value", or
// what an option's `take` said. `on_word` may be empty (no words wanted).
bool parse(int argc, const char* const* argv, const std::vector<option>& options, const word_handler& on_word,
           std::string& error);

// A positive, finite decimal number of seconds.
bool parse_seconds(const std::string& text, double& out);

struct program {
    const char* name;         // prefixes error lines and opens the --version text
    const char* version;
    std::string usage;        // what --help prints on standard output
    std::string after_error;  // printed on standard error after the error line
    int output_failed = 1;    // exit status when standard output cannot be written
};

// Flushes standard output. When anything written to it failed (a full
// disk, a closed pipe), prints "NAME: cannot write to standard output:
// REASON" on standard error and returns false: output that did not arrive
// is a failure, as the core utilities treat it.
bool standard_output_written(const char* program_name);
// Writes `text` on standard output and flushes it, as above: false, with
// that line, when any of it did not arrive. A text longer than the
// stream's buffer goes out past it as it is written, so the cause of a
// failure is kept from the write that met it; a flush after it would find
// the stream failed with no cause to tell.
bool write_standard_output(const char* program_name, const std::string& text);

// What every main does first with its parsed command line: after a parse
// failure prints "NAME: ERROR" and after_error on standard error (exit
// status 2); for --help prints the usage, for --version version_text, on
// standard output (exit status 0, or output_failed when it cannot be
// written). Empty when the program goes on.
// What --version prints, in the form the GNU coding standards ask for: the
// program, its package and version on the first line, then the copyright
// holder, the licence and the warranty.
std::string version_text(const program& program);

std::optional<int> answer_common(const program& program, bool parsed, const std::string& error, bool help,
                                 bool version);

}  // namespace velk::cli
