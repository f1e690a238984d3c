// SPDX-License-Identifier: Apache-2.0
#include "velkctl_status_summary.h"

#include <initializer_list>
#include <utility>

#include "lumo_json/lumo_json.h"
#include "protocol/agent_vocabulary.h"

namespace velk::ctl {

using namespace velk::protocol;
using velk::json;

namespace {

// Writes the agent's status as a few lines of text. status_summary converts the dictionary to JSON
// once and walks it in a fixed order, adding a piece for the fields it finds, so a status with
// fewer fields gives a shorter summary. has_integer comes before each use of integer, because
// reading a missing key from a const JSON object is undefined in the library. counts and times
// build the comma-separated parts, and uptime_text scales the seconds.
bool has_integer(const json& object, const char* key) {
    return object.is_object() && object.contains(key) && object[key].is_number_integer();
}

// The caller must have checked the key with has_integer first; nothing is checked here.
std::string integer(const json& object, const char* key) { return std::to_string(object[key].get<long long>()); }

// "12 route, 3 expire": each of `parts` (key, label) that `object` holds.
std::string counts(const json& object, std::initializer_list<std::pair<const char*, const char*>> parts) {
    // The order and wording come from `parts`, not from the object. The result is empty when none
    // of the keys holds an integer, which the clients line uses to leave itself out.
    std::string out;
    for (const auto& [key, label] : parts) {
        if (!has_integer(object, key)) continue;
        if (!out.empty()) out += ", ";
        out += integer(object, key) + " " + label;
    }
    return out;
}

// "12 (p50 15 us, p99 40 us, max 57 us)", or "none" for no answer timed.
std::string times(const json& entry) {
    // A missing count, a count of 0 and an entry that is not an object all read as "none", since
    // has_integer checks for an object first.
    if (!has_integer(entry, kStatusTimesCountKey) || entry[kStatusTimesCountKey].get<long long>() == 0) return "none";
    std::string figures;
    for (const char* key : {kStatusTimesP50Key, kStatusTimesP99Key, kStatusTimesMaxKey}) {
        if (!has_integer(entry, key)) continue;
        // The key is also the printed label, so renaming a key in the protocol changes this text
        // too.
        figures += (figures.empty() ? "" : ", ") + std::string(key) + " " + integer(entry, key) + " us";
    }
    return integer(entry, kStatusTimesCountKey) + (figures.empty() ? "" : " (" + figures + ")");
}

}  // namespace

std::string uptime_text(int64_t seconds) {
    // A negative uptime is shown as "0 s".
    if (seconds < 0) seconds = 0;
    const int64_t minute = 60, hour = 60 * minute, day = 24 * hour;
    auto two = [](int64_t big, const char* big_unit, int64_t small, const char* small_unit) {
        return std::to_string(big) + " " + big_unit + " " + std::to_string(small) + " " + small_unit;
    };
    // Each limit belongs to the next larger form: 59 gives "59 s" and 60 gives "1 min 0 s".
    if (seconds < minute) return std::to_string(seconds) + " s";
    if (seconds < hour) return two(seconds / minute, "min", seconds % minute, "s");
    // % and / bind equally, left to right, so this is (seconds % hour) / minute. 7384 s leaves 184
    // after 2 h, which gives "2 h 3 min"; the last 4 s are dropped, not rounded.
    if (seconds < day) return two(seconds / hour, "h", seconds % hour / minute, "min");
    // Likewise, 93784 s is one day and 7384 s, so "1 d 2 h".
    return two(seconds / day, "d", seconds % day / hour, "h");
}

std::string status_summary(lumo_object_t status) {
    // Const, so that operator[] cannot add a null member for a key that is not there.
    const json s = velk::lumo_to_json(status);
    std::string out = "VelkMessageServicesAgent";
    if (s.contains(kStatusVersionKey) && s[kStatusVersionKey].is_string()) {
        out += " " + s[kStatusVersionKey].get<std::string>();
    }
    if (has_integer(s, kStatusPidKey)) out += ", pid " + integer(s, kStatusPidKey);
    if (has_integer(s, kStatusUptimeKey)) out += ", up " + uptime_text(s[kStatusUptimeKey].get<int64_t>());
    out += "\n";
    if (const std::string clients = counts(s, {{kStatusClientsKey, "connected"}, {kStatusMonitorsKey, "monitors"}});
        !clients.empty()) {
        out += "clients: " + clients + "\n";
    }
    if (s.contains(kStatusRequestsKey)) {
        // counts checks for itself that the value is an object. The command words serve as both
        // key and label.
        out += "requests: " +
               counts(s[kStatusRequestsKey], {{kRouteCommand, kRouteCommand},
                                              {kExpireCommand, kExpireCommand},
                                              {kStatusCommand, kStatusCommand},
                                              {kStatusRefusedKey, "refused"}}) +
               "\n";
    }
    if (s.contains(kStatusAnswersKey)) {
        out += "outcomes: " +
               counts(s[kStatusAnswersKey], {{kStatusAnsweredKey, "answered"},
                                             {kStatusAnsweredWithoutDictionaryKey, "without dictionary"},
                                             {kStatusErrorRepliesKey, "error replies"}}) +
               "\n";
    }
    if (s.contains(kStatusTimesKey) && s[kStatusTimesKey].is_object()) {
        std::string line;
        // The order is fixed by this list. A command whose entry is there but has no timed answers
        // still shows, as "route none"; one without an entry is skipped.
        for (const char* word : {kRouteCommand, kExpireCommand, kStatusCommand}) {
            if (!s[kStatusTimesKey].contains(word)) continue;
            line += (line.empty() ? "" : ", ") + std::string(word) + " " + times(s[kStatusTimesKey][word]);
        }
        if (!line.empty()) out += "answer times, last minute: " + line + "\n";
    }
    if (s.contains(kStatusPolicySourceKey) && s[kStatusPolicySourceKey].is_string()) {
        out += "policy: " + s[kStatusPolicySourceKey].get<std::string>();
        // Nested because the load time only continues the policy line; without a policy source it
        // is not shown.
        if (s.contains(kStatusPolicyLoadedKey) && s[kStatusPolicyLoadedKey].is_string()) {
            out += ", loaded " + s[kStatusPolicyLoadedKey].get<std::string>();
        }
        out += "\n";
    }
    if (s.contains(kStatusReloadErrorKey) && s[kStatusReloadErrorKey].is_string()) {
        out += "last reload failed: " + s[kStatusReloadErrorKey].get<std::string>() + "\n";
    }
    return out;
}

}  // namespace velk::ctl
