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
inline constexpr char kStatusCommand[] = "status";  // the agent's health (velkctl status)

// Entries of the reply to a status request.
inline constexpr char kStatusVersionKey[] = "version";              // text, the agent's version
inline constexpr char kStatusPidKey[] = "pid";                      // integer
inline constexpr char kStatusUptimeKey[] = "uptime";                // integer, whole seconds
inline constexpr char kStatusClientsKey[] = "clients";              // integer, connected now
inline constexpr char kStatusRequestsKey[] = "requests";            // dictionary of integers:
inline constexpr char kStatusRefusedKey[] = "refused";              //   one per command word, and these
inline constexpr char kStatusPolicySourceKey[] = "policySource";    // text, a file path or "built-in"
inline constexpr char kStatusPolicyLoadedKey[] = "policyLoaded";    // text, UTC ISO-8601
inline constexpr char kStatusReloadErrorKey[] = "lastReloadError";  // text; absent after a good load
inline constexpr char kStatusBuiltInSource[] = "built-in";

// The one entry of the agent's reply to a request it could not answer: why.
inline constexpr char kRefusalKey[] = "error";

}  // namespace velk::protocol
