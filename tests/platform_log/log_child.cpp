// SPDX-License-Identifier: Apache-2.0
// A second process for the log tests: writes lines through the sinks as
// its environment (set by the test) directs, then exits.
//
//   log_child write ID THREADS LINES PAYLOAD
//       THREADS threads each write LINES rounds; a round is one line of each
//       of the five writers, "child ID thread T line L [a\nb\r\x01] xxx..."
//       with PAYLOAD x's. Gates are not asked.
//   log_child gates
//       asks the gates as the environment left them at start-up and writes
//       "gate open" lines for Pello levels 0 and 1 and for the Orv
//       categories MessageServices and Other that pass, then one warning of
//       each sink.
//   log_child capture
//       writes "captured aloud" under a capture that still writes, and
//       "captured silently" under a silent one.
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "log/platform_log.h"
#include "orv/OrvLog.h"
#include "pello/Pello.h"
#include "platform/log_control.h"

namespace {

int write_rounds(int id, int threads, int lines, int payload_size) {
    const std::string payload(static_cast<size_t>(payload_size), 'x');
    const char* const controls = "a\nb\r\x01";
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([=, &payload] {
            const char* format = "child %d thread %d line %d [%s] %s";
            for (int line = 0; line < lines; ++line) {
                PelloLogZarnLevel("VelkMessageServices", 1, "MessageServices", format, id, t, line, controls, payload);
                PelloWarnZarn("VelkMessageServices", "Warning", format, id, t, line, controls, payload);
                _OrvAlwaysLog(0, "MessageServices", format, id, t, line, controls, payload);
                _OrvWarn(format, id, t, line, controls, payload);
                lumo_log_warning(format, id, t, line, controls, payload);
            }
        });
    }
    for (std::thread& w : writers) w.join();
    return 0;
}

int write_open_gates() {
    for (int level : {0, 1}) {
        if (PelloShouldLogZarnLevel("VelkMessageServices", level)) {
            PelloLogZarnLevel("VelkMessageServices", level, "MessageServices", "gate open");
        }
    }
    for (const char* category : {"MessageServices", "Other"}) {
        if (_OrvWillLog(category)) _OrvAlwaysLog(0, category, "gate open");
    }
    PelloWarnZarn("VelkMessageServices", "Warning", "warning");
    _OrvWarn("warning");
    lumo_log_warning("warning");
    return 0;
}

int write_captured() {
    lumo_log_capture_begin(false);
    _OrvWarn("captured aloud");
    const size_t aloud = lumo_log_capture_end().size();
    lumo_log_capture_begin(true);
    _OrvWarn("captured silently");
    const size_t silently = lumo_log_capture_end().size();
    return aloud == 1 && silently == 1 ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "write") == 0) {
        return write_rounds(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    }
    if (argc == 2 && std::strcmp(argv[1], "gates") == 0) return write_open_gates();
    if (argc == 2 && std::strcmp(argv[1], "capture") == 0) return write_captured();
    return 2;
}
