// SPDX-License-Identifier: Apache-2.0
// Reading outcomes: their printed names, and what an error stands for (the
// protocol's reader knows that, as it reads replies: one mapping).
#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "protocol/agent_reply.h"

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

VelkMessageServicesOutcome VelkMessageServicesOutcomeOfError(lumo_object_t error) {
    return velk::protocol::outcome_of_error(error);
}
