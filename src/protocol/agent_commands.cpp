// SPDX-License-Identifier: Apache-2.0
#include "protocol/agent_commands.h"

#include "protocol/agent_vocabulary.h"

namespace velk::protocol {

const char* command_word(command which) {
    switch (which) {
        case command::route: return kRouteCommand;
        case command::expire: return kExpireCommand;
        case command::status: return kStatusCommand;
        case command::monitor: return kMonitorCommand;
    }
    // A value cast from outside the enumeration.
    return "";
}

std::optional<command> command_from_word(std::string_view word) {
    // Searches by running each candidate through command_word, so both directions share one
    // spelling of the words. A command given a case there but left out of kAllCommands would have
    // a word yet never be found here.
    for (const command which : kAllCommands) {
        if (word == command_word(which)) return which;
    }
    return std::nullopt;
}

}  // namespace velk::protocol
