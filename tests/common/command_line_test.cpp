// SPDX-License-Identifier: Apache-2.0
// The shared command-line helper: the forms an option may take, what is
// refused and with which text, words handed to the program, and seconds.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "command_line/command_line.h"

namespace {

using namespace velk::cli;

// What a parse with a small table of options gave.
struct parsed {
    // What parse() returned. The other members may be partly filled when it is false, because the
    // handlers write to them as the words are read.
    bool ok = false;
    std::string error;
    bool verbose = false;
    // Empty optional means that the option was not given, which differs from an empty value:
    // "--name=" gives "".
    std::optional<std::string> name;
    std::optional<double> wait;
    // The words the handler accepted, in the order of the command line, wherever options stood
    // between them.
    std::vector<std::string> words;
    // Holds "plain" after a bare --form and the text after '=' otherwise.
    std::optional<std::string> form;
};

// Builds the option table and the word handler around one result object. They hold references to
// it, so they must not outlive this call. The arguments are taken by value because the program
// name is put in front of them.
parsed parse_line(std::vector<std::string> args) {
    parsed out;
    const std::vector<option> options = {
        flag("--verbose", "-v", out.verbose),
        valued("--name",
               [&out](const std::string& value, std::string& error) {
                   // Stands for a handler that rejects a value: it sets the text and returns
                   // false, and the parse ends with that text as its error.
                   if (value == "refused") {
                       error = "--name refuses \"refused\"";
                       return false;
                   }
                   // Assigns, so a repeated option keeps its last value: "--name x --name y" gives
                   // "y".
                   out.name = value;
                   return true;
               }),
        seconds("--wait", [&out](double s) { out.wait = s; }),
        optionally_valued("--form", "plain",
                          [&out](const std::string& value, std::string& error) {
                              // The same refusal for an option whose value may be left out.
                              if (value == "bad") {
                                  error = "--form refuses \"bad\"";
                                  return false;
                              }
                              out.form = value;
                              return true;
                          }),
    };
    // parse() expects the program name first, as main() gets it. The insertion has to come before
    // the pointers below are taken, since it moves the strings.
    args.insert(args.begin(), "program");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    // Returning false makes the parse report the word as an unknown argument, so "go" and "stop"
    // are the whole vocabulary.
    auto word = [&out](const std::string& w) {
        if (w != "go" && w != "stop") return false;
        out.words.push_back(w);
        return true;
    };
    out.ok = parse(static_cast<int>(argv.size()), argv.data(), options, word, out.error);
    return out;
}

struct accepted_case {
    std::vector<std::string> args;
    bool verbose;
    std::optional<std::string> name;
    std::optional<double> wait;
    std::vector<std::string> words;
    // Has a default so that rows that do not touch --form can leave it out.
    std::optional<std::string> form = std::nullopt;
};

class Accepted : public ::testing::TestWithParam<accepted_case> {};

TEST_P(Accepted, Gives) {
    const accepted_case& c = GetParam();
    const parsed p = parse_line(c.args);
    // Stops with the parser's own text; comparing the values of a refused line would only add
    // noise.
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.verbose, c.verbose);
    EXPECT_EQ(p.name, c.name);
    // Exact comparison of doubles is fine here, as the text "0.001" and the literal 0.001 both
    // give the nearest double.
    EXPECT_EQ(p.wait, c.wait);
    EXPECT_EQ(p.words, c.words);
    EXPECT_EQ(p.form, c.form);
}

// Whether a word is an option depends on where it stands. In "--name -- go" the "--" is taken as
// the value of --name, so it does not end the options. In "--form go" the word is not taken as the
// value: form becomes "plain" and "go" goes to the word handler.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, Accepted,
    ::testing::Values(accepted_case{{}, false, std::nullopt, std::nullopt, {}},
                      accepted_case{{"-v"}, true, std::nullopt, std::nullopt, {}},
                      accepted_case{{"--verbose", "go"}, true, std::nullopt, std::nullopt, {"go"}},
                      accepted_case{{"--name", "a"}, false, "a", std::nullopt, {}},
                      accepted_case{{"--name=a=b"}, false, "a=b", std::nullopt, {}},
                      accepted_case{{"--name="}, false, "", std::nullopt, {}},
                      // The next word is the value, whatever it looks like.
                      accepted_case{{"--name", "--verbose"}, false, "--verbose", std::nullopt, {}},
                      accepted_case{{"go", "--wait", "1.5", "stop"}, false, std::nullopt, 1.5, {"go", "stop"}},
                      accepted_case{{"--wait=0.001", "--name", "x", "--name", "y"}, false, "y", 0.001, {}},
                      // "--" ends the options: the words after it are words whatever they look like.
                      accepted_case{{"--", "go"}, false, std::nullopt, std::nullopt, {"go"}},
                      accepted_case{{"-v", "go", "--", "stop"}, true, std::nullopt, std::nullopt, {"go", "stop"}},
                      accepted_case{{"--name", "--", "go"}, false, "--", std::nullopt, {"go"}},
                      // An optional value comes only after '='; a bare name implies one.
                      accepted_case{{"--form"}, false, std::nullopt, std::nullopt, {}, "plain"},
                      accepted_case{{"--form=fancy"}, false, std::nullopt, std::nullopt, {}, "fancy"},
                      accepted_case{{"--form", "go"}, false, std::nullopt, std::nullopt, {"go"}, "plain"}));

struct refused_case {
    std::vector<std::string> args;
    // Compared in full, so a change to a message's wording must be made here too.
    const char* error;
};

class Refused : public ::testing::TestWithParam<refused_case> {};

TEST_P(Refused, WithText) {
    const parsed p = parse_line(GetParam().args);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error, GetParam().error);
}

// The rows separate similar mistakes. "--verbose=1" is a known option with a value it does not
// take, while "-v=1" matches no name at all. "--nam" shows that a shortened name is not completed.
// In "jump --name" the report is about "jump", and the missing value after it is never reached.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, Refused,
    ::testing::Values(refused_case{{"--name"}, "--name needs a value"},
                      refused_case{{"--verbose=1"}, "--verbose takes no value"},
                      refused_case{{"-v=1"}, "unknown argument \"-v=1\""},
                      refused_case{{"--nam", "x"}, "unknown argument \"--nam\""},
                      refused_case{{"--other=3"}, "unknown argument \"--other=3\""},
                      refused_case{{"-x"}, "unknown argument \"-x\""},
                      refused_case{{"jump"}, "unknown argument \"jump\""},
                      refused_case{{""}, "unknown argument \"\""},
                      refused_case{{"--name", "refused"}, "--name refuses \"refused\""},
                      refused_case{{"--wait", "0"}, "--wait needs a positive number of seconds, not \"0\""},
                      refused_case{{"--wait=-1"}, "--wait needs a positive number of seconds, not \"-1\""},
                      refused_case{{"--wait", "inf"}, "--wait needs a positive number of seconds, not \"inf\""},
                      refused_case{{"--wait", "nan"}, "--wait needs a positive number of seconds, not \"nan\""},
                      refused_case{{"--wait", "2s"}, "--wait needs a positive number of seconds, not \"2s\""},
                      refused_case{{"--wait", ""}, "--wait needs a positive number of seconds, not \"\""},
                      // The first problem ends the parse.
                      refused_case{{"jump", "--name"}, "unknown argument \"jump\""},
                      refused_case{{"--", "-v"}, "unknown argument \"-v\""},
                      refused_case{{"--", "--name", "x"}, "unknown argument \"--name\""},
                      refused_case{{"--form=bad"}, "--form refuses \"bad\""},
                      refused_case{{"--form", "fancy"}, "unknown argument \"fancy\""}));

// With a null word handler and no options, even "go", which the table above accepts, is refused.
TEST(CommandLine, NoWordsWantedMakesEveryWordUnknown) {
    const char* argv[] = {"program", "go"};
    std::string error;
    EXPECT_FALSE(parse(2, argv, {}, nullptr, error));
    EXPECT_EQ(error, "unknown argument \"go\"");
}

// An empty optional means that the program should carry on; a number is the exit status to end
// with. A parse error comes first, then help, then version.
TEST(CommandLine, CommonAnswersOnlyWhenThereIsOne) {
    const program p{"prog", "1.2.3", "usage text\n", "hint\n"};
    EXPECT_EQ(answer_common(p, true, "", false, false), std::nullopt);
    // Each capture must be closed by its GetCaptured call before the next one on the same stream
    // begins.
    testing::internal::CaptureStdout();
    EXPECT_EQ(answer_common(p, true, "", true, true), 0);  // --help wins over --version
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "usage text\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(answer_common(p, true, "", false, true), 0);
    // As the GNU coding standards ask: the program, package and version, the
    // copyright holder, the licence and the warranty.
    const std::string version = testing::internal::GetCapturedStdout();
    EXPECT_EQ(version.rfind("prog (VelkMessageServices) 1.2.3\nCopyright (C) ", 0), 0u) << version;
    EXPECT_NE(version.find("\nLicense Apache-2.0: "), std::string::npos) << version;
    EXPECT_NE(version.find("\nThere is NO WARRANTY"), std::string::npos) << version;
    testing::internal::CaptureStderr();
    EXPECT_EQ(answer_common(p, false, "bad", true, false), 2);  // an error wins over --help
    // The error carries the program's name, and the hint follows as given, so its newline has to
    // be part of the text.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: bad\nhint\n");
}

}  // namespace
