// SPDX-License-Identifier: Apache-2.0
// The commands a request may carry, each with its word. The library, the
// agent and velkctl all name a command by this one enumeration and turn it
// into its word (and back) here alone.
#pragma once

#include <optional>
#include <string_view>

namespace velk::protocol {

// route and expire ask for an answer from the agent's policy; status asks
// about the agent itself; monitor asks for the agent's events (each reply a
// batch of them, the next request asking for the next batch).
enum class command { route, expire, status, monitor };

// The questions, each answered at once, in the order the texts that list
// them follow (the agent's refusal of an unknown command names these).
inline constexpr command kCommands[] = {command::route, command::expire, command::status};
// Every command a word may name: the questions and monitor.
inline constexpr command kAllCommands[] = {command::route, command::expire, command::status, command::monitor};

// The command's word in a request's "command" entry (static text).
const char* command_word(command which);

// The command a word names; none for a word that is no command's (the
// comparison is exact: case and spaces count).
std::optional<command> command_from_word(std::string_view word);

}  // namespace velk::protocol
