// SPDX-License-Identifier: Apache-2.0
// Control of the log sinks for tools and tests: opening gates from code,
// and capturing what each sink writes in-process.
#pragma once

#include <string>
#include <vector>

enum class log_sink { pello, orv, lumo };

// One written line, before the timestamp and process id are added.
struct log_record {
    log_sink sink;
    bool warning;             // a warning (no gate) rather than a gated write
    int level;                // Pello level; 0 elsewhere
    std::string category;     // Pello category, Orv category ("" for Orv and lumo warnings)
    std::string subcategory;  // Pello sub-category, or Pello warning kind ("" elsewhere)
    std::string message;      // the formatted text, before the written line escapes control characters
};

// Pello threshold: writes at level <= threshold pass; -1 closes the gate.
void pello_set_log_threshold(int threshold);
// Orv categories: comma-separated list, "all", or "" to close every one.
void orv_set_log_categories(const char* categories);
// Back to what the environment says.
void log_gates_reset_from_environment(void);

// While capturing, lines are recorded (and still written unless `silent`).
void log_capture_begin(bool silent = true);
// Stops capturing and returns what was recorded, in order, across sinks.
std::vector<log_record> log_capture_end(void);
// What has been recorded so far, leaving the capture running.
std::vector<log_record> log_capture_snapshot(void);
