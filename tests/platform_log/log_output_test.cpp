// SPDX-License-Identifier: Apache-2.0
// What reaches standard error and the log files, seen from outside: each
// test runs log_child as a real second process with an environment of its
// own choosing and reads back what it wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "log/log_line.h"
#include "temp_directory.h"
#include "test_files.h"

// Starts log_child through spawn_child, waits for it with wait_child and then takes apart the
// lines it left. read_lines splits a file, parse_line splits a line into its fields, and
// headers_of joins the two so that a test can compare the sequence of writers in one step. The
// wait has to come before the reading, since a running child may still be adding lines. Start-up
// settings can be tested only this way, because each case needs a process that has not yet read
// its environment.
extern char** environ;

namespace {

using velk::test::child_process;
using velk::test::read_file;

// These five are what parse_line puts in `header`, listed in the order in which one round of
// log_child calls the writers.
const char* const pello_event = "pello VelkMessageServices/MessageServices level 1";
const char* const pello_warning = "pello VelkMessageServices Warning";
const char* const orv_event = "orv MessageServices";
const char* const orv_warning = "orv warning";
const char* const lumo_warning = "lumo warning";

// Removes from the test's own environment every variable that steers the
// sinks, and adds `extra` ("NAME=value" entries).
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
    // An entry without '=' asks for a variable to be removed; "NAME=value" sets one.
    std::vector<std::string> changes;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        // rfind with position 0 tests for a prefix. The first two cover the level, category and
        // file variables of their sinks; the '=' in the third limits it to that exact name.
        const bool steers_sinks = entry.rfind("PELLO_", 0) == 0 || entry.rfind("ORV_", 0) == 0 ||
                                  entry.rfind("LUMO_LOG_FILE=", 0) == 0;
        if (steers_sinks) changes.push_back(entry.substr(0, entry.find('=')));
    }
    // Additions follow the removals, so a variable that is both inherited and wanted is first
    // dropped and then set.
    changes.insert(changes.end(), extra.begin(), extra.end());
    return changes;
}

// Starts log_child with `args`, the environment `extra` adds to, and its
// standard error sent to `stderr_path`; pid() is -1 when it did not start.
std::unique_ptr<child_process> spawn_child(const std::vector<std::string>& args, const std::vector<std::string>& extra,
                                           const std::string& stderr_path) {
    velk::test::child_options options;
    options.environment = child_environment(extra);
    options.errors_path = stderr_path;
    return std::make_unique<child_process>(velk::test::command_line(LOG_CHILD_PATH, args), options);
}

// The child's exit status; a child still running after a generous deadline
// (a hang, not slowness) is killed and reported as -1.
int wait_child(child_process& child) {
    // No value means the child is still running. The -1 returned for it can't be confused with the
    // child's own codes: 0 for success, 2 for bad arguments, 3 for a wrong capture count.
    const std::optional<int> status = child.wait_exit(180);
    if (!status) child.kill_now();
    return status.value_or(-1);
}

// The lines of a file; every line, the last included, ends in '\n'.
std::vector<std::string> read_lines(const std::string& path) {
    const std::string content = read_file(path);
    // The loop below drops anything after the last newline, so a cut-off final line would go
    // unnoticed without this check.
    EXPECT_TRUE(content.empty() || content.back() == '\n') << path << " ends inside a line";
    std::vector<std::string> lines;
    size_t start = 0;
    // "a\nb\n" gives "a" and "b": the search resumes one past each newline and ends when none is
    // left. An empty file gives no lines.
    for (size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(content.substr(start, end - start));
    }
    return lines;
}

// `message` keeps its escapes as written, so tests compare it with escaped text.
struct parsed_line {
    std::string timestamp;
    long pid = 0;
    std::string header;  // sink, category and level or kind
    std::string message;
};

// Splits "TIMESTAMP [PID] HEADER: MESSAGE"; nullopt if the line has another shape.
std::optional<parsed_line> parse_line(const std::string& line) {
    static const std::string stamp_shape = "0000-00-00T00:00:00.000Z";
    // The 4 stands for " [" and "] ". With a stamp of 24 characters, anything under 28 is refused,
    // which also keeps the loop below within the line.
    if (line.size() < stamp_shape.size() + 4) return std::nullopt;
    for (size_t i = 0; i < stamp_shape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (stamp_shape[i] == '0' ? !digit : line[i] != stamp_shape[i]) return std::nullopt;
    }
    parsed_line parsed;
    parsed.timestamp = line.substr(0, stamp_shape.size());
    size_t at = stamp_shape.size();
    if (line.compare(at, 2, " [") != 0) return std::nullopt;
    at += 2;
    const size_t pid_end = line.find("] ", at);
    // Rejects an empty pid. Together with the digit check below, this keeps std::stol from being
    // given text it would throw on.
    if (pid_end == std::string::npos || pid_end == at) return std::nullopt;
    for (size_t i = at; i < pid_end; ++i) {
        if (line[i] < '0' || line[i] > '9') return std::nullopt;
    }
    parsed.pid = std::stol(line.substr(at, pid_end - at));
    at = pid_end + 2;
    // The first ": " ends the header and later ones belong to the message: "[42] orv warning: a:
    // b" gives the header "orv warning" and the message "a: b".
    const size_t header_end = line.find(": ", at);
    if (header_end == std::string::npos) return std::nullopt;
    parsed.header = line.substr(at, header_end - at);
    parsed.message = line.substr(header_end + 2);
    return parsed;
}

// Drops the fraction of the second. The fields have fixed width and run from year to millisecond,
// so comparing two stamps as strings compares their times.
std::string now_stamp(std::chrono::system_clock::time_point when) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    std::string out;
    lumo::log_detail::append_utc_timestamp(out, seconds, 0);
    return out;
}

// The headers of a file's lines, each checked for shape and for the pid.
std::vector<std::string> headers_of(const std::string& path, pid_t pid) {
    std::vector<std::string> headers;
    for (const std::string& line : read_lines(path)) {
        const std::optional<parsed_line> parsed = parse_line(line);
        EXPECT_TRUE(parsed.has_value()) << line;
        // A line that can't be parsed is reported and left out, so the list returned is also too
        // short for the caller's comparison.
        if (!parsed) continue;
        EXPECT_EQ(parsed->pid, static_cast<long>(pid)) << line;
        headers.push_back(parsed->header);
    }
    return headers;
}

class log_output : public testing::Test {
protected:
    // A failed ASSERT in SetUp keeps the test body from running, so no test builds paths in a
    // directory that was not made.
    void SetUp() override { ASSERT_TRUE(dir_.ok()) << "cannot make a temporary directory"; }
    velk::test::temp_directory dir_;
};

// Two processes, four threads each, all five writers into one file through
// five descriptors: every line arrives whole, once, in its thread's order,
// with its control characters escaped, stamped with the right pid and the
// time of the run.
TEST_F(log_output, concurrent_writers_share_one_file_without_torn_lines) {
    constexpr int threads = 4;
    constexpr int lines = 150;
    constexpr int payload = 3000;  // long lines make any tearing show
    const std::string log = dir_.file("shared.log");
    const std::vector<std::string> env = {"PELLO_LOG_FILE=" + log, "ORV_LOG_FILE=" + log, "LUMO_LOG_FILE=" + log};
    const std::vector<std::string> write_args = {std::to_string(threads), std::to_string(lines),
                                                 std::to_string(payload)};

    // Taken before the first child starts, as `latest` is taken after the last one ends. The five
    // minutes on each side absorb small clock steps and the dropped fraction.
    const std::string earliest = now_stamp(std::chrono::system_clock::now() - std::chrono::minutes(5));
    std::vector<std::unique_ptr<child_process>> children;
    // Both children are started before either is waited for, so their writes can overlap. The
    // child's id is also its index in `children`, which the pid check below relies on.
    for (int id = 0; id < 2; ++id) {
        std::vector<std::string> args = {"write", std::to_string(id)};
        args.insert(args.end(), write_args.begin(), write_args.end());
        children.push_back(spawn_child(args, env, dir_.file("stderr" + std::to_string(id))));
        ASSERT_GT(children.back()->pid(), 0);
    }
    for (const auto& child : children) EXPECT_EQ(wait_child(*child), 0);
    const std::string latest = now_stamp(std::chrono::system_clock::now() + std::chrono::minutes(5));

    // The backslashes are real characters here: the child sends a newline, a carriage return and
    // byte 1, and the file must show them as \n, \r and \x01.
    const std::string tail = " [a\\nb\\r\\x01] " + std::string(payload, 'x');
    const std::vector<std::string> headers = {pello_event, pello_warning, orv_event, orv_warning, lumo_warning};
    // (child id, header, thread) -> the next line number expected.
    std::map<std::tuple<int, std::string, int>, int> next;
    size_t count = 0;
    for (const std::string& line : read_lines(log)) {
        ++count;
        const std::optional<parsed_line> parsed = parse_line(line);
        ASSERT_TRUE(parsed.has_value()) << line.substr(0, 200);
        int id = -1;
        int thread = -1;
        int number = -1;
        int consumed = 0;
        ASSERT_EQ(std::sscanf(parsed->message.c_str(), "child %d thread %d line %d%n", &id, &thread, &number, &consumed),
                  3)
            << parsed->message.substr(0, 200);
        // Must be an ASSERT, because `id` indexes `children` in the next line.
        ASSERT_TRUE(id == 0 || id == 1);
        EXPECT_EQ(parsed->pid, static_cast<long>(children[static_cast<size_t>(id)]->pid()));
        EXPECT_EQ(parsed->message.substr(static_cast<size_t>(consumed)), tail) << "torn or unescaped line";
        EXPECT_NE(std::find(headers.begin(), headers.end(), parsed->header), headers.end()) << parsed->header;
        EXPECT_GE(parsed->timestamp, earliest);
        EXPECT_LE(parsed->timestamp, latest);
        int& expected = next[{id, parsed->header, thread}];
        EXPECT_EQ(number, expected) << "out of order in thread " << thread;
        expected = number + 1;
    }
    // 2 children x 4 threads x 150 rounds x 5 writers is 6000 lines, in 2 x 5 x 4 = 40 sequences.
    // With each sequence also ending at 150, a lost or repeated line can't hide.
    EXPECT_EQ(count, static_cast<size_t>(2 * threads * lines * 5));
    EXPECT_EQ(next.size(), static_cast<size_t>(2 * 5 * threads));
    for (const auto& [key, following] : next) EXPECT_EQ(following, lines);
    EXPECT_TRUE(read_file(dir_.file("stderr0")).empty());
}

TEST_F(log_output, each_sink_has_a_file_of_its_own) {
    const std::string pello = dir_.file("pello.log");
    const std::string orv = dir_.file("orv.log");
    const std::string lumo = dir_.file("lumo.log");
    const std::string err = dir_.file("stderr");
    // One thread and two rounds make the order in each file fixed, so the headers can be compared
    // as exact lists.
    const auto child = spawn_child({"write", "7", "1", "2", "10"},
                                   {"PELLO_LOG_FILE=" + pello, "ORV_LOG_FILE=" + orv, "LUMO_LOG_FILE=" + lumo}, err);
    const pid_t pid = child->pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(wait_child(*child), 0);

    using headers = std::vector<std::string>;
    EXPECT_EQ(headers_of(pello, pid), (headers{pello_event, pello_warning, pello_event, pello_warning}));
    EXPECT_EQ(headers_of(orv, pid), (headers{orv_event, orv_warning, orv_event, orv_warning}));
    EXPECT_EQ(headers_of(lumo, pid), (headers{lumo_warning, lumo_warning}));
    // Shows that a sink with a file writes there instead of to standard error, not to both.
    EXPECT_TRUE(read_file(err).empty());
}

TEST_F(log_output, standard_error_by_default) {
    const std::string err = dir_.file("stderr");
    // No extra variables are given, and child_environment removes inherited ones, so the sinks run
    // on their defaults even if the test's own environment names log files.
    const auto child = spawn_child({"write", "3", "1", "1", "5"}, {}, err);
    const pid_t pid = child->pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(wait_child(*child), 0);
    EXPECT_EQ(headers_of(err, pid),
              (std::vector<std::string>{pello_event, pello_warning, orv_event, orv_warning, lumo_warning}));
    // Read a second time because headers_of returns no messages.
    const std::vector<std::string> lines = read_lines(err);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find(": child 3 thread 0 line 0 [a\\nb\\r\\x01] xxxxx"), std::string::npos) << lines[0];
}

TEST_F(log_output, a_file_that_cannot_be_opened_falls_back_to_standard_error) {
    const std::string err = dir_.file("stderr");
    // The directory in the path is never created, so opening the file fails even for a process
    // allowed to write in the temporary directory.
    const std::string unopenable = dir_.file("no-such-dir") + "/pello.log";
    const auto child = spawn_child({"write", "1", "1", "1", "1"}, {"PELLO_LOG_FILE=" + unopenable}, err);
    const pid_t pid = child->pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(wait_child(*child), 0);
    const std::vector<std::string> lines = read_lines(err);
    // Five lines from the writers and one notice. The notice comes once, ahead of the first Pello
    // line, although two writers use that file; it goes out as a Lumo warning, and the Pello lines
    // still arrive.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_NE(lines[0].find("lumo warning: cannot open PELLO_LOG_FILE=" + unopenable), std::string::npos) << lines[0];
    EXPECT_EQ(headers_of(err, pid),
              (std::vector<std::string>{lumo_warning, pello_event, pello_warning, orv_event, orv_warning,
                                        lumo_warning}));
}

// `env` is handed to spawn_child as its extra variables. `open_lines` follows the order in which
// log_child asks: Pello levels 0 and 1, then MessageServices and Other.
struct gate_case {
    std::vector<std::string> env;
    std::vector<std::string> open_lines;  // the headers of the "gate open" lines
};

// The gates as a process finds them at start-up, with no call from code:
// closed when unset, and warnings written whatever the gates say.
TEST_F(log_output, gates_follow_the_environment_at_start_up) {
    // A threshold that is no number, such as "yes", and an empty category list behave like unset
    // variables and open nothing.
    const gate_case cases[] = {
        {{}, {}},
        {{"PELLO_LOG_LEVEL=0"}, {"pello VelkMessageServices/MessageServices level 0"}},
        {{"PELLO_LOG_LEVEL=1"},
         {"pello VelkMessageServices/MessageServices level 0", "pello VelkMessageServices/MessageServices level 1"}},
        {{"PELLO_LOG_LEVEL=yes"}, {}},
        {{"ORV_LOG_CATEGORIES=MessageServices"}, {"orv MessageServices"}},
        {{"ORV_LOG_CATEGORIES=all", "PELLO_LOG_LEVEL=0"},
         {"pello VelkMessageServices/MessageServices level 0", "orv MessageServices", "orv Other"}},
        {{"ORV_LOG_CATEGORIES="}, {}},
    };
    for (const gate_case& c : cases) {
        std::string described;
        for (const std::string& e : c.env) described += e + " ";
        SCOPED_TRACE("environment: " + described);
        // The cases share this path, so the exact comparison below holds only if each child starts
        // with an empty file.
        const std::string err = dir_.file("stderr");
        const auto child = spawn_child({"gates"}, c.env, err);
        const pid_t pid = child->pid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(wait_child(*child), 0);
        std::vector<std::string> expected = c.open_lines;
        // log_child writes these three without asking a gate, so they end the list in each case,
        // even when nothing is open.
        expected.insert(expected.end(), {pello_warning, orv_warning, lumo_warning});
        EXPECT_EQ(headers_of(err, pid), expected);
    }
}

TEST_F(log_output, a_silent_capture_writes_nothing_and_a_loud_one_writes) {
    const std::string err = dir_.file("stderr");
    const auto child = spawn_child({"capture"}, {}, err);
    const pid_t pid = child->pid();
    ASSERT_GT(pid, 0);
    // The child exits with 0 only if each capture returned exactly one record. So the silent line
    // was recorded too, and its absence from standard error below is the capture's doing.
    ASSERT_EQ(wait_child(*child), 0) << "the child saw the wrong number of records";
    const std::vector<std::string> lines = read_lines(err);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("orv warning: captured aloud"), std::string::npos) << lines[0];
}

}  // namespace
