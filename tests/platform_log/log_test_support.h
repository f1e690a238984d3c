// SPDX-License-Identifier: Apache-2.0
// Helpers for tests that look at what the log sinks write. Usable by any
// test linked with lumo_log.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/log_control.h"

namespace log_test {

// The variables that steer the sinks.
inline const char* const gate_variables[] = {"PELLO_LOG_LEVEL", "ORV_LOG_CATEGORIES"};

// Clears the gate variables for the life of the object (restoring what was
// there before) and resets the gates, so a test starts with both gates
// closed whatever the outer environment says.
class clean_gates {
public:
    clean_gates() {
        for (const char* name : gate_variables) {
            const char* value = std::getenv(name);
            saved_.push_back(value == nullptr ? std::nullopt : std::optional<std::string>(value));
            unsetenv(name);
        }
        lumo_log_gates_reset_from_environment();
    }
    ~clean_gates() {
        for (size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i]) {
                setenv(gate_variables[i], saved_[i]->c_str(), 1);
            } else {
                unsetenv(gate_variables[i]);
            }
        }
        lumo_log_gates_reset_from_environment();
    }
    clean_gates(const clean_gates&) = delete;
    clean_gates& operator=(const clean_gates&) = delete;

private:
    std::vector<std::optional<std::string>> saved_;
};

// A capture for the life of the object; silent unless asked otherwise.
// records() ends it early and returns what it holds.
class scoped_capture {
public:
    explicit scoped_capture(bool silent = true) { lumo_log_capture_begin(silent); }
    ~scoped_capture() {
        if (running_) lumo_log_capture_end();
    }
    scoped_capture(const scoped_capture&) = delete;
    scoped_capture& operator=(const scoped_capture&) = delete;

    std::vector<lumo_log_record> records() {
        running_ = false;
        return lumo_log_capture_end();
    }

private:
    bool running_ = true;
};

// The records of one sink.
inline std::vector<lumo_log_record> of_sink(const std::vector<lumo_log_record>& records, lumo_log_sink sink) {
    std::vector<lumo_log_record> picked;
    for (const lumo_log_record& r : records) {
        if (r.sink == sink) picked.push_back(r);
    }
    return picked;
}

}  // namespace log_test
