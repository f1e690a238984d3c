// SPDX-License-Identifier: Apache-2.0
#include <dirent.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "VelkMessageServices/VelkMessageServicesKeys.h"
#include "soak.h"

namespace velk::soak {

// Builds the agent's policy text for a soak run, turns a client's counters into one line of text
// and back, and reads a process's memory and descriptor count from /proc. The numbered GUIDs key
// the policy entries, and the driver writes that policy to a file before it starts the agent.
// Lines arriving from the clients go through the parser, and the agent is sampled through the
// /proc readers. The functions keep no state between calls.
std::string message_guid(int k) { return "soak-message-" + std::to_string(k); }
std::string chat_guid(int k) { return "soak-chat-" + std::to_string(k); }

namespace {

std::string answer(const std::string& dictionary, int64_t interval) {
    return "{\"dictionary\": {" + dictionary + "}, \"callbackInterval\": " + std::to_string(interval) + "}";
}

// json_value goes in as it stands, so a string must pass through quoted() first, while a number
// can be given directly.
std::string entry(const char* key, const std::string& json_value) {
    return std::string("\"") + key + "\": " + json_value;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

// Gives each k its own key, dictionary value and interval, so answers differ between GUIDs: k = 3
// routes soak-message-3 with route_message_interval_base + 3.
std::string policy_text() {
    std::string route_messages, route_chats, expire_messages;
    for (int k = 0; k < guid_count; ++k) {
        const char* comma = k ? ",\n      " : "";
        route_messages += comma + entry(message_guid(k).c_str(),
                                        answer(entry(VelkMessageServicesServiceKey, quoted(message_guid(k))),
                                               route_message_interval_base + k));
        route_chats += comma + entry(chat_guid(k).c_str(),
                                     answer(entry(VelkMessageServicesServiceKey, quoted(chat_guid(k))),
                                            route_chat_interval_base + k));
        expire_messages += comma + entry(message_guid(k).c_str(),
                                         answer(entry(VelkMessageServicesExpireStateKey, std::to_string(k)),
                                                expire_message_interval_base + k));
    }
    return "{\n  \"route\": {\n    \"default\": " +
           answer(entry(VelkMessageServicesServiceKey, quoted("default")), route_default_interval) +
           ",\n    \"chats\": {\n      " + route_chats + "\n    },\n    \"messages\": {\n      " + route_messages +
           "\n    }\n  },\n  \"expire\": {\n    \"default\": " +
           answer(entry(VelkMessageServicesExpireStateKey, "0"), expire_default_interval) +
           ",\n    \"messages\": {\n      " + expire_messages + "\n    }\n  }\n}\n";
}

std::string format_counts(char tag, const client_counts& c) {
    // The longest line fits: a tag and nine values of at most 20 digits, each after a space, make
    // 190 characters.
    char line[256];
    std::snprintf(line, sizeof line,
                  "%c %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64
                  " %" PRIu64,
                  tag, c.issued, c.answered, c.failed, c.wrong, c.twice, c.in_flight, c.warnings, c.rss_kb, c.fds);
    return line;
}

// Reads the fields in the order format_counts writes them. tag and c may be partly overwritten
// even when the result is false.
bool parse_counts(const std::string& line, char& tag, client_counts& c) {
    std::istringstream in(line);
    in >> tag >> c.issued >> c.answered >> c.failed >> c.wrong >> c.twice >> c.in_flight >> c.warnings >> c.rss_kb >>
        c.fds;
    return !in.fail() && (tag == 'S' || tag == 'F');
}

uint64_t rss_kb(const std::string& pid) {
    std::ifstream status("/proc/" + pid + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            uint64_t kb = 0;
            status >> kb;
            return kb;
        }
        // Skips the rest of the line, so the next word read is again a field name.
        status.ignore(4096, '\n');
    }
    return 0;
}

uint64_t open_fds(const std::string& pid) {
    DIR* dir = ::opendir(("/proc/" + pid + "/fd").c_str());
    if (dir == nullptr) return 0;
    uint64_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        // Passes over "." and ".."; the other entries are named by descriptor number.
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    // The directory stream's own descriptor, when counting ourselves.
    return pid == "self" && count > 0 ? count - 1 : count;
}

}  // namespace velk::soak
