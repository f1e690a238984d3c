// SPDX-License-Identifier: Apache-2.0
#include "velkctl_output.h"

#include <cmath>
#include <cstdint>

#include "protocol/agent_vocabulary.h"

namespace velk::ctl {

using velk::json;

// Texts from a peer are checked UTF-8 by the platform; replacing anything
// else keeps printing from failing on a text that slipped through.
std::string json_text(const json& value, int indent) {
    return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

namespace {
std::string dump(const json& value, int indent) { return json_text(value, indent); }
}  // namespace

json interval_json(double interval) {
    // 2^63 is exactly representable; below it every whole double fits int64.
    if (std::isfinite(interval) && std::trunc(interval) == interval && interval >= -9223372036854775808.0 &&
        interval < 9223372036854775808.0) {
        // The range test has to come before this cast, since converting a double outside int64's
        // range is undefined. 300.0 becomes 300, while 0.5 fails the trunc test and stays a
        // double.
        return static_cast<int64_t>(interval);
    }
    // NaN and the infinities end up here too; the JSON library writes them as null.
    return interval;
}

std::string text_answer(const char* command, lumo_object_t dictionary, double interval) {
    // Wrapped in std::string so that the characters are compared, not the pointers. Any command
    // other than route gets the expire-state heading.
    const std::string what = std::string(command) == velk::protocol::kRouteCommand ? "routing dictionary" : "expire-state dictionary";
    return what + ":\n" + dump(velk::lumo_to_json(dictionary), 2) + "\ncallback interval: " +
           dump(interval_json(interval), -1) + "\n";
}

std::string json_answer(const char* command, lumo_object_t dictionary, double interval, int indent) {
    json out = json::object();
    out["command"] = command;
    out["dictionary"] = velk::lumo_to_json(dictionary);
    out["callbackInterval"] = interval_json(interval);
    // The added newline ends the document, so with indent -1 each answer is exactly one line.
    return dump(out, indent) + "\n";
}

std::string json_status(lumo_object_t status, int indent) {
    json out = json::object();
    out["command"] = velk::protocol::kStatusCommand;
    out["status"] = velk::lumo_to_json(status);
    return dump(out, indent) + "\n";
}

std::string json_failure(const char* command, const std::string& outcome, const std::string& message,
                         int exit_status, int indent) {
    json out = json::object();
    out["command"] = command;
    out["outcome"] = outcome;
    out["message"] = message;
    out["exitStatus"] = exit_status;
    return dump(out, indent) + "\n";
}

}  // namespace velk::ctl
