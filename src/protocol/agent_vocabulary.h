// SPDX-License-Identifier: Apache-2.0
// The words of the agent protocol, spelled once for the library (which
// builds the requests), the agent (which reads them and writes its policy
// files with the command words) and velkctl.
//
// Not installed: callers reach the agent through the center's operations and
// read its answers with the published keys; only the programs built in this
// tree speak the protocol directly, so these words stay free to grow with it.
#pragma once

namespace velk::protocol {

// Entries of a request.
inline constexpr char kCommandKey[] = "command";   // one of the command words
inline constexpr char kGuidKey[] = "GUID";         // the message GUID (text)
inline constexpr char kChatGuidKey[] = "chatGUID"; // the chat GUID (text, route)
inline constexpr char kErrorKey[] = "error";       // the caller's error code (route)

// Command words.
inline constexpr char kRouteCommand[] = "route";
inline constexpr char kExpireCommand[] = "expire";
// Asks the agent for its status dictionary (velkctl status).
inline constexpr char kStatusCommand[] = "status";

// The one entry of the agent's reply to a request it could not answer: why.
inline constexpr char kRefusalKey[] = "error";

}  // namespace velk::protocol
