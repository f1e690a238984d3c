// SPDX-License-Identifier: Apache-2.0
// The printed names of the outcomes.
#include "VelkMessageServices/VelkMessageServicesCenter.h"

// Maps an outcome to fixed English text for printing. Each return is a string literal, so the
// pointer stays valid for the life of the process and the caller must not free it. The switch has
// no default, which lets a compiler that checks enum switches point out an enumerator without a
// case.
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
    }
    // A value cast from outside the enumeration.
    return "unknown";
}
