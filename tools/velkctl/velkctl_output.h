// SPDX-License-Identifier: Apache-2.0
// How velkctl prints an answer.
#pragma once

#include <string>

#include "lumo/lumo.h"
#include "lumo_json/lumo_json.h"

namespace velk::ctl {

// A JSON value as text: on one line for indent -1 (--json, --json=short),
// else indented by that many spaces (--json=pretty).
std::string json_text(const velk::json& value, int indent);

// The interval as a JSON number: an integer when it holds a whole number
// that fits 64 bits (intervals travel as integers), else a double.
velk::json interval_json(double interval);

// "routing dictionary:\n{...}\ncallback interval: 300\n"
std::string text_answer(const char* command, lumo_object_t dictionary, double interval);

// {"command": "route", "dictionary": {...}, "callbackInterval": 300}
std::string json_answer(const char* command, lumo_object_t dictionary, double interval, int indent);

// {"command": "status", "status": {...}}: the whole status dictionary (the
// text form is status_summary's).
std::string json_status(lumo_object_t status, int indent);

// {"command": "route", "outcome": "no agent", "message": "...", "exitStatus": 3}
std::string json_failure(const char* command, const std::string& outcome, const std::string& message,
                         int exit_status, int indent);

}  // namespace velk::ctl
