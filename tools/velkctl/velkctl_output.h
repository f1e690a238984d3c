// SPDX-License-Identifier: Apache-2.0
// How velkctl prints an answer.
#pragma once

#include <string>

#include "lumo/lumo.h"
#include "lumo_json/lumo_json.h"

namespace velk::ctl {

// The interval as a JSON number: an integer when it holds a whole number
// that fits 64 bits (intervals travel as integers), else a double.
velk::json interval_json(double interval);

// "routing dictionary:\n{...}\ncallback interval: 300\n"
std::string text_answer(const char* command, lumo_object_t dictionary, double interval);

// {"command": "route", "dictionary": {...}, "callbackInterval": 300}
std::string json_answer(const char* command, lumo_object_t dictionary, double interval);

}  // namespace velk::ctl
