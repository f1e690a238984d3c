// SPDX-License-Identifier: Apache-2.0
// What a peer sends can reach the agent's log only as one escaped text
// inside the agent's own line: under the journal's stream (JOURNAL_STREAM),
// where a line's "<N>" is its priority, a peer that could start a line
// could log at any priority it chose. Real agent, real sockets, real
// journal form; the texts come in every place the agent or the platform
// logs one.
#include <sys/stat.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "agent_test_support.h"
#include "raw_client.h"

using namespace velk::test;

namespace {

// A hostile text and how a log line must show it: quoted, as an object's
// description shows a string, every character that could end a line or
// steer a terminal written as an escape.
struct hostile_text {
    const char* name;
    std::string text;
    std::string shown;
};

const hostile_text kHostileTexts[] = {
    {"NewlineAndAForgedPriority", "x\n<3>policy file corrupt", "\"x\\n<3>policy file corrupt\""},
    {"CarriageReturnOverwritesTheLine", "harmless\rVelkMessageServicesAgent: stopped",
     "\"harmless\\rVelkMessageServicesAgent: stopped\""},
    {"EscapeSequences", "\x1b[2J\x1b]0;title\x07red\x1b[31m", "\"\\x1b[2J\\x1b]0;title\\x07red\\x1b[31m\""},
    {"C1ControlIntroducer", "csi\xc2\x9b" "2J nel\xc2\x85", "\"csi\\u{009B}2J nel\\u{0085}\""},
    {"UnicodeLineSeparators", "a\xe2\x80\xa8<3>b\xe2\x80\xa9", "\"a\\u{2028}<3>b\\u{2029}\""},
    {"QuotesThatWouldCloseTheField", "g\", chat \"forged", "\"g\\\", chat \\\"forged\""},
    {"TabsAndDelete", "\t\x7f\t", "\"\\t\\x7f\\t\""},
};

// A msgpack str holding `text` (str 8: every text here is shorter than
// 256 bytes).
std::string msgpack_str(const std::string& text) {
    return std::string(1, '\xd9') + static_cast<char>(text.size()) + text;
}

// Whether `log` holds a byte or sequence that a terminal or the journal
// would act on rather than show: a control character other than the line
// ends, DEL, a C1 control or a Unicode separator.
bool holds_raw_control(const std::string& log) {
    for (size_t i = 0; i < log.size(); ++i) {
        const auto c = static_cast<unsigned char>(log[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
        const auto next = i + 1 < log.size() ? static_cast<unsigned char>(log[i + 1]) : 0;
        if (c == 0xC2 && next >= 0x80 && next <= 0x9F) return true;
        if (c == 0xE2 && next == 0x80 && i + 2 < log.size() &&
            (static_cast<unsigned char>(log[i + 2]) == 0xA8 || static_cast<unsigned char>(log[i + 2]) == 0xA9)) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class PeerTextLog : public agent_test {
protected:
    // The agent with -v (every request has its line), its standard error
    // the journal's stream as JOURNAL_STREAM names it.
    void start_agent_under_the_journal() {
        child_options options = agent_child_options({});
        // The file exists before the agent starts and keeps its inode when
        // the child opens it, so its device and inode can be named.
        write_file(options.errors_path, "");
        struct stat st {};
        ASSERT_EQ(::stat(options.errors_path.c_str(), &st), 0);
        options.environment.push_back("JOURNAL_STREAM=" + std::to_string(static_cast<unsigned long long>(st.st_dev)) +
                                      ":" + std::to_string(static_cast<unsigned long long>(st.st_ino)));
        agent_ = std::make_unique<child_process>(command_line(VELK_AGENT_EXE, {"-v"}), options);
        ASSERT_TRUE(agent_->wait_for_error_text("<6>serving ", hang_guard_seconds)) << agent_->errors();
    }
};

// Each text in each place a peer's text reaches a line: a route's GUID and
// chat GUID and an expire's GUID (the agent's request lines), a command it
// does not know (its refusal warning), and the reason of an error frame
// that ends a connection (the platform's warning). Each must come out as
// its one line, at the agent's priority, the text inside it escaped.
TEST_F(PeerTextLog, EveryPeerTextIsEscapedInsideOneLine) {
    start_agent_under_the_journal();
    struct placed {
        std::string priority;  // of the line that must hold it
        std::string line_part;
    };
    std::vector<placed> expected;
    {
        test_client client;
        ASSERT_TRUE(client.connected());
        for (const hostile_text& t : kHostileTexts) {
            SCOPED_TRACE(t.name);
            const char* text = t.text.c_str();
            const lumo_ref asked[] = {text_request({{"command", "route"}, {"GUID", text}}),
                                      text_request({{"command", "route"}, {"chatGUID", text}}),
                                      text_request({{"command", "expire"}, {"GUID", text}}),
                                      text_request({{"command", text}})};
            for (const lumo_ref& request : asked) {
                const lumo_ref reply = client.ask(request);
                ASSERT_EQ(lumo_get_type(reply.get()), LUMO_TYPE_DICTIONARY);
            }
            expected.push_back({"<6>", "route GUID " + t.shown + ", chat none, error 0: answered from "});
            expected.push_back({"<6>", "route GUID none, chat " + t.shown + ", error 0: answered from "});
            expected.push_back({"<6>", "expire GUID " + t.shown + ": answered from "});
            expected.push_back({"<4>", "refused a request: unknown command " + t.shown + " (expected "});
        }
    }
    for (const hostile_text& t : kHostileTexts) {
        SCOPED_TRACE(t.name);
        raw_client peer(socket_path());
        ASSERT_TRUE(peer.connected());
        ASSERT_TRUE(peer.send(raw_hello_bytes() + raw_frame_bytes(raw_error, 0, 1, 0, msgpack_str(t.text))));
        EXPECT_TRUE(peer.closed_by_peer(hang_guard_seconds));
        const std::string warning = "the peer ended the connection: " + t.shown;
        ASSERT_TRUE(agent_->wait_for_error_text(warning, hang_guard_seconds)) << agent_->errors();
        expected.push_back({"<4>lumo warning: ", warning});
    }
    agent_->send_signal(SIGTERM);
    ASSERT_EQ(agent_->wait_exit(hang_guard_seconds), 0);

    const std::string log = agent_->errors();
    EXPECT_FALSE(holds_raw_control(log)) << log;
    const std::vector<std::string> lines = lines_of(log);
    for (const std::string& line : lines) {
        // Every line is the agent's or the platform's, at a priority they
        // chose: no error was logged, so no line starts with "<3>".
        EXPECT_TRUE(line.size() > 3 && line[0] == '<' && (line[1] == '4' || line[1] == '6') && line[2] == '>')
            << line;
    }
    for (const placed& e : expected) {
        size_t holding = 0;
        for (const std::string& line : lines) {
            if (line.find(e.line_part) == std::string::npos) continue;
            ++holding;
            EXPECT_EQ(line.rfind(e.priority, 0), 0u) << line;
        }
        EXPECT_EQ(holding, 1u) << e.line_part << "\nin\n" << log;
    }
}

// The case as a user meets it: velkctl asks with such a GUID, and the
// agent's line for it is one line at the info priority.
TEST_F(PeerTextLog, VelkctlsGuidCannotStartAnErrorLine) {
    start_agent_under_the_journal();
    const run_result asked = run_program(command_line(VELKCTL_EXE, {"route", "--guid", "x\n<3>policy file corrupt"}),
                                         output_files_in(dir()), hang_guard_seconds);
    EXPECT_EQ(asked.exit_code, 0) << asked.errors;
    ASSERT_TRUE(agent_->wait_for_error_text("policy file corrupt", hang_guard_seconds)) << agent_->errors();
    agent_->send_signal(SIGTERM);
    ASSERT_EQ(agent_->wait_exit(hang_guard_seconds), 0);
    const std::string log = "\n" + agent_->errors();
    EXPECT_EQ(log.find("\n<3>"), std::string::npos) << log;
    EXPECT_NE(log.find("\n<6>route GUID \"x\\n<3>policy file corrupt\", chat none, error 0: answered from "),
              std::string::npos)
        << log;
}

}  // namespace
