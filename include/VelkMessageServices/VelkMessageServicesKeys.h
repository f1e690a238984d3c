// SPDX-License-Identifier: Apache-2.0
// The eight published keys: three name the entries that the library reads
// from the agent's replies; the other five are for callers and the agent,
// which settle between them where each stands. Each constant's text is "__k"
// followed by its own name, so VelkMessageServicesFlagsKey is
// "__kVelkMessageServicesFlagsKey".
// They are immutable and live as long as the process.
#pragma once

#include "VelkMessageServices/VelkMessageServicesExport.h"

#ifdef __cplusplus
extern "C" {
#endif
// Read by the library: the callback interval of both replies (a signed
// 64-bit integer).
VELK_EXPORT extern const char VelkMessageServicesCallbackIntervalKey[];
// Read by the library: the routing dictionary of a routing reply.
VELK_EXPORT extern const char VelkMessageServicesRoutingDictionaryKey[];
// Published for callers and the agent; the library does not read them.
// In a routing dictionary: the service to route the message through (text).
VELK_EXPORT extern const char VelkMessageServicesServiceKey[];
// In a routing dictionary: the routing flags (an integer).
VELK_EXPORT extern const char VelkMessageServicesFlagsKey[];
// In a routing dictionary: the properties to downgrade on update (a dictionary).
VELK_EXPORT extern const char VelkMessageServicesUpdateDowngradePropertiesKey[];
// Read by the library: the expire-state dictionary of an expire-state reply.
VELK_EXPORT extern const char VelkMessageServicesExpireStateDictionaryKey[];
// Published for callers and the agent; the library does not read them.
// In an expire-state dictionary: the expire state (an integer).
VELK_EXPORT extern const char VelkMessageServicesExpireStateKey[];
// In an expire-state dictionary: whether the message is to be deleted (a bool).
VELK_EXPORT extern const char VelkMessageServicesExpireStateShouldDeleteKey[];
#ifdef __cplusplus
}  // extern "C"
#endif
