// SPDX-License-Identifier: Apache-2.0
// Control of the log sinks for tools and tests: opening gates from code,
// and capturing what each sink writes in-process. Installed: names carry
// the lumo_ prefix (or the sink's own, pello_ and orv_). Opening the gates
// is C as well; capturing is C++ (it gives back a std::vector).
#pragma once

#ifdef __cplusplus
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#else
#include <stdbool.h>
#endif

// Pello threshold: writes at level <= threshold pass; -1 closes the gate.
void pello_set_log_threshold(int threshold);
// Orv categories: comma-separated list, "all", or "" to close every one.
void orv_set_log_categories(const char* categories);
// Back to what the environment says.
void lumo_log_gates_reset_from_environment(void);

// Whether standard error is the journal's stream (JOURNAL_STREAM names its
// device and inode): then every line the sinks write there starts with its
// syslog priority ("<4>" for warnings, "<6>", "<7>" for Pello's finer
// levels) and carries no time or process id, which the journal adds. For a
// program's own lines, so that they match. Decided once; any thread.
bool lumo_log_stderr_is_journal(void);

#ifdef __cplusplus
}  // extern "C"

// Which sink wrote a line: Pello, Orv, or the platform's own (lumo).
enum class lumo_log_sink { pello, orv, lumo };

// One written line, before the timestamp and process id are added.
struct lumo_log_record {
    lumo_log_sink sink;       // the sink that wrote it
    bool warning;             // a warning (no gate) rather than a gated write
    int level;                // Pello level; 0 elsewhere
    std::string category;     // Pello category, Orv category ("" for Orv and lumo warnings)
    std::string subcategory;  // Pello sub-category, or Pello warning kind ("" elsewhere)
    std::string message;      // the formatted text, before the written line escapes control characters
};

// A text as the platform's own lines show it, for a program's lines that
// carry a text it did not write (a peer's GUID, command or reason), so that
// such a text can neither break the line nor forge one nor steer a
// terminal: newline, carriage return and tab as \n, \r, \t; other control
// characters, DEL and bytes that are not UTF-8 as \xHH; C1 controls and
// U+2028/U+2029 as \u{XXXX}; everything else as it is. The quoted form puts
// the text in double quotes and escapes quotes and backslashes inside, as
// an object's description shows a string (lumo_copy_description), so that
// where it ends is beyond doubt; the bare form leaves them, for a whole
// line's text. Both append to `out`; any thread.
void lumo_log_append_quoted(std::string& out, std::string_view text);
// The bare form: `text` escaped as above, without quotes.
void lumo_log_append_escaped(std::string& out, std::string_view text);

// While capturing, lines are recorded (and still written unless `silent`).
void lumo_log_capture_begin(bool silent = true);
// Stops capturing and returns what was recorded, in order, across sinks.
std::vector<lumo_log_record> lumo_log_capture_end(void);
// What has been recorded so far, leaving the capture running.
std::vector<lumo_log_record> lumo_log_capture_snapshot(void);

#endif  // __cplusplus
