// SPDX-License-Identifier: Apache-2.0
// Reading outcomes: their printed names, and what an error stands for.
#include <cstring>

#include "VelkMessageServices/VelkMessageServicesCenter.h"

#include <cstring>

// Turns outcomes into printable text and Lumo errors into outcomes. The names are string literals,
// valid for the whole process and not to be freed. The two functions are independent and keep no
// state: an error is first classified by VelkMessageServicesOutcomeOfError, and the outcome it
// gives can then be named here.
const char* VelkMessageServicesOutcomeName(VelkMessageServicesOutcome outcome) {
    switch (outcome) {
        case VelkMessageServicesOutcome::answered:
            return "answered";
        case VelkMessageServicesOutcome::answeredWithoutDictionary:
            return "answered without dictionary";
        case VelkMessageServicesOutcome::noAgent:
            return "no agent";
        case VelkMessageServicesOutcome::agentWentAway:
            return "agent went away";
        case VelkMessageServicesOutcome::disconnectedByCaller:
            return "disconnected by caller";
        case VelkMessageServicesOutcome::timedOut:
            return "timed out";
        case VelkMessageServicesOutcome::errorReply:
            return "error reply";
        case VelkMessageServicesOutcome::unexpectedReply:
            return "unexpected reply";
        case VelkMessageServicesOutcome::agentRefused:
            return "agent refused";
        case VelkMessageServicesOutcome::notSent:
            return "not sent";
    }
    // A value cast from outside the enumeration.
    return "unknown";
}

// The three well-known errors are recognised by identity, comparing pointers and not contents,
// before any code is looked up. For example, _disconnect cancels the connection, requests in
// flight receive the invalid error, and that reads here as disconnectedByCaller.
VelkMessageServicesOutcome VelkMessageServicesOutcomeOfError(lumo_object_t error) {
    if (error == lumo_error_connection_interrupted()) return VelkMessageServicesOutcome::agentWentAway;
    if (error == lumo_error_connection_invalid()) return VelkMessageServicesOutcome::disconnectedByCaller;
    if (error == lumo_error_timed_out()) return VelkMessageServicesOutcome::timedOut;
    // Codes are texts; the platform's constants name them.
    if (const char* code = lumo_error_get_code(error)) {
        // Compares the characters, since equal codes need not share an address. The null check
        // above is needed because strcmp must not be given a null pointer.
        if (std::strcmp(code, LUMO_ERROR_CODE_REFUSED) == 0) return VelkMessageServicesOutcome::agentRefused;
        if (std::strcmp(code, LUMO_ERROR_CODE_NOT_SENT) == 0) return VelkMessageServicesOutcome::notSent;
    }
    // Reached both by an error without a code and by one whose code matches neither constant.
    return VelkMessageServicesOutcome::errorReply;
}
