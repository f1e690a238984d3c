// SPDX-License-Identifier: Apache-2.0
// The layout of a line: timestamps, the fields before the message, and the
// escaping that keeps one call on one line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "log/log_line.h"
#include "lumo/lumo.h"
#include "platform/log_control.h"

namespace {

using lumo::log_detail::append_escaped;
using lumo::log_detail::append_journal_prefix;
using lumo::log_detail::append_line_prefix;
using lumo::log_detail::append_utc_timestamp;
using lumo::log_detail::escape_control_characters;
using lumo::log_detail::line_fields;

// Calls the functions that build a log line directly, with no sink or file in between, and
// compares the text they produce. A line starts with a prefix made from line_fields, either with
// time and pid or, for the journal, with a priority; the message after it is made safe for one
// line by the escaping functions. These append to a string or rewrite it from an offset, so the
// escaping tests start with text that must survive.
struct timestamp_case {
    int64_t seconds;
    int milliseconds;
    const char* expected;
};

TEST(log_line, utc_timestamps) {
    // Milliseconds count forward from the second, also before 1970: second -1 with 999 is the last
    // millisecond of 1969. They are padded to three digits, so 5 becomes ".005".
    const timestamp_case cases[] = {
        {0, 0, "1970-01-01T00:00:00.000Z"},
        {-1, 999, "1969-12-31T23:59:59.999Z"},
        {951782400, 5, "2000-02-29T00:00:00.005Z"},
        {1797953759, 123, "2026-12-22T15:35:59.123Z"},
        {2147483648, 40, "2038-01-19T03:14:08.040Z"},  // past 32-bit time_t
        {4102444800, 0, "2100-01-01T00:00:00.000Z"},
        {253402300799, 999, "9999-12-31T23:59:59.999Z"},
    };
    for (const timestamp_case& c : cases) {
        std::string out;
        append_utc_timestamp(out, c.seconds, c.milliseconds);
        EXPECT_EQ(out, c.expected) << c.seconds;
    }
}

// `text` is a std::string because one case holds a NUL byte, where a C string would end:
// "nul\0byte" is given its length, 3 + 1 + 4 = 8.
struct escape_case {
    std::string text;
    std::string expected;
};

TEST(log_line, control_characters_are_escaped) {
    const escape_case cases[] = {
        {"plain text", "plain text"},
        {"two\nlines", "two\\nlines"},
        {"\r\n", "\\r\\n"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"bell\x07 esc\x1b del\x7f", "bell\\x07 esc\\x1b del\\x7f"},
        {"back\\slash stays", "back\\slash stays"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 is not a control character
        {"", ""},
        // What steers a terminal or breaks a line in a viewer besides C0:
        // C1 controls (CSI, NEL), the Unicode separators, and bytes that are
        // not UTF-8 (a lone CSI byte, a cut-off sequence).
        {"csi\xc2\x9b" "31m nel\xc2\x85", "csi\\u{009B}31m nel\\u{0085}"},
        {"sep\xe2\x80\xa8par\xe2\x80\xa9", "sep\\u{2028}par\\u{2029}"},
        {"lone\x9b cut\xe2\x80", "lone\\x9b cut\\xe2\\x80"},
        {"quotes \"stay\" bare", "quotes \"stay\" bare"},
    };
    for (const escape_case& c : cases) {
        std::string appended = "keep:";
        append_escaped(appended, c.text);
        EXPECT_EQ(appended, "keep:" + c.expected);

        std::string in_place = "keep\n:" + c.text;
        escape_control_characters(in_place, 6);
        EXPECT_EQ(in_place, "keep\n:" + c.expected) << "only the part from the offset is rewritten";
    }
}

// The form a program's own lines use for a text that came from a peer
// (lumo_log_append_quoted), and the bare form of a whole line's text: one
// rule with an object's description of a string.
TEST(log_line, programs_escape_a_peers_text_as_the_platform_does) {
    const escape_case cases[] = {
        {"GUID-1", "\"GUID-1\""},
        {"x\n<3>policy file corrupt", "\"x\\n<3>policy file corrupt\""},
        {"a\rb\x1b[2Jc", "\"a\\rb\\x1b[2Jc\""},
        {"say \"hi\" \\ back", "\"say \\\"hi\\\" \\\\ back\""},
        {"csi\xc2\x9b" "1m", "\"csi\\u{009B}1m\""},
        {"bad\xff", "\"bad\\xff\""},
        {"", "\"\""},
    };
    for (const escape_case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string quoted = "keep:";
        lumo_log_append_quoted(quoted, c.text);
        EXPECT_EQ(quoted, "keep:" + c.expected);
        // The bare form is what a whole line goes through.
        std::string bare;
        lumo_log_append_escaped(bare, c.text);
        std::string line = c.text;
        escape_control_characters(line, 0);
        EXPECT_EQ(bare, line);
        EXPECT_EQ(bare.find('\n'), std::string::npos);
        // A description shows a string the same way.
        if (c.text.find('\xff') == std::string::npos) {  // a string object holds UTF-8 only
            lumo_object_t string = lumo_string_create(c.text.c_str());
            char* description = lumo_copy_description(string);
            EXPECT_EQ(std::string(description), "<string: " + c.expected + ">");
            std::free(description);
            lumo_release(string);
        }
    }
}

// In the journal test `expected_after_pid` holds the whole prefix, as there is no pid to come
// after.
struct prefix_case {
    line_fields fields;
    const char* expected_after_pid;
};

TEST(log_line, prefix_names_sink_category_and_level) {
    // The bool marks a warning, which prints no level. Null names print as "(null)", while empty
    // ones leave nothing behind. The category is escaped as well, or a newline in it would split
    // the line before the message began.
    const prefix_case cases[] = {
        {{lumo_log_sink::pello, false, 1, "VelkMessageServices", "MessageServices"},
         "pello VelkMessageServices/MessageServices level 1: "},
        {{lumo_log_sink::pello, true, 0, "VelkMessageServices", "Warning"}, "pello VelkMessageServices Warning: "},
        {{lumo_log_sink::pello, false, 0, nullptr, nullptr}, "pello (null)/(null) level 0: "},
        {{lumo_log_sink::orv, false, 0, "MessageServices", ""}, "orv MessageServices: "},
        {{lumo_log_sink::orv, false, 0, "evil\ncategory", ""}, "orv evil\\ncategory: "},
        {{lumo_log_sink::orv, true, 0, "", ""}, "orv warning: "},
        {{lumo_log_sink::lumo, true, 0, "", ""}, "lumo warning: "},
    };
    const std::string pid_part = " [" + std::to_string(getpid()) + "] ";
    for (const prefix_case& c : cases) {
        std::string out;
        append_line_prefix(out, c.fields);
        // The clock is read inside the call, so only the shape can be checked: a '0' stands for
        // any digit and other characters must match.
        const std::string stamp_shape = "0000-00-00T00:00:00.000Z";
        // Stops the test before the loop could index past the end of a short line.
        ASSERT_GT(out.size(), stamp_shape.size() + pid_part.size());
        for (size_t i = 0; i < stamp_shape.size(); ++i) {
            if (stamp_shape[i] == '0') {
                EXPECT_TRUE(out[i] >= '0' && out[i] <= '9') << out;
            } else {
                EXPECT_EQ(out[i], stamp_shape[i]) << out;
            }
        }
        EXPECT_EQ(out.substr(stamp_shape.size()), pid_part + c.expected_after_pid);
    }
}

// Under the journal: the priority, then the same fields, no time or pid.
TEST(log_line, journal_prefix_is_the_priority_and_the_fields) {
    // The numbers are syslog priorities: 4 for warnings, 6 for events and 7 for Pello level 1.
    // Nothing here varies from run to run, so the whole text is compared.
    const prefix_case cases[] = {
        {{lumo_log_sink::pello, false, 0, "VelkMessageServices", "MessageServices"},
         "<6>pello VelkMessageServices/MessageServices level 0: "},
        {{lumo_log_sink::pello, false, 1, "VelkMessageServices", "MessageServices"},
         "<7>pello VelkMessageServices/MessageServices level 1: "},
        {{lumo_log_sink::pello, true, 0, "VelkMessageServices", "Warning"}, "<4>pello VelkMessageServices Warning: "},
        {{lumo_log_sink::orv, false, 0, "MessageServices", ""}, "<6>orv MessageServices: "},
        {{lumo_log_sink::orv, true, 0, "", ""}, "<4>orv warning: "},
        {{lumo_log_sink::lumo, true, 0, "", ""}, "<4>lumo warning: "},
    };
    for (const prefix_case& c : cases) {
        std::string out;
        append_journal_prefix(out, c.fields);
        EXPECT_EQ(out, c.expected_after_pid);
    }
}

// A description's line breaks fold into spaces, so that a logged dictionary
// stays on one line; any other break is escaped as before.
TEST(log_line, description_breaks_fold_into_spaces) {
    // A newline followed by tabs becomes one space and takes the tabs with it; a newline right
    // before a closing brace or bracket also becomes a space. In "x\ny" or at the end of the text
    // neither holds, so the newline is escaped.
    const escape_case cases[] = {
        {"<dictionary: 1 entry> {\n\t\"k\": <int64: 1>\n}", "<dictionary: 1 entry> { \"k\": <int64: 1> }"},
        {"<array: 1 value> [\n\t<dictionary: 1 entry> {\n\t\t\"k\": <null>\n\t}\n]",
         "<array: 1 value> [ <dictionary: 1 entry> { \"k\": <null> } ]"},
        {"reply: {\n\t\"a\": 1,\n\t\"b\": 2\n} and \"x\ny\"", "reply: { \"a\": 1, \"b\": 2 } and \"x\\ny\""},
        {"line\n", "line\\n"},
        {"\n\t\tindented", " indented"},
    };
    for (const escape_case& c : cases) {
        std::string line = "message: " + c.text;
        // 9 is the length of "message: ".
        escape_control_characters(line, 9);
        EXPECT_EQ(line, "message: " + c.expected);
    }
}

}  // namespace
