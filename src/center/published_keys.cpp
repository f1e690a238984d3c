// SPDX-License-Identifier: Apache-2.0
// The eight published keys. Each text is "__k" followed by the constant's own
// name; spelling the name once, and deriving the text from it, keeps the two
// from ever drifting apart.
#include "VelkMessageServices/VelkMessageServicesKeys.h"

#define VELK_PUBLISHED_KEY(name) extern "C" const char name[] = "__k" #name

VELK_PUBLISHED_KEY(VelkMessageServicesCallbackIntervalKey);
VELK_PUBLISHED_KEY(VelkMessageServicesRoutingDictionaryKey);
VELK_PUBLISHED_KEY(VelkMessageServicesServiceKey);
VELK_PUBLISHED_KEY(VelkMessageServicesFlagsKey);
VELK_PUBLISHED_KEY(VelkMessageServicesUpdateDowngradePropertiesKey);
VELK_PUBLISHED_KEY(VelkMessageServicesExpireStateDictionaryKey);
VELK_PUBLISHED_KEY(VelkMessageServicesExpireStateKey);
VELK_PUBLISHED_KEY(VelkMessageServicesExpireStateShouldDeleteKey);

#undef VELK_PUBLISHED_KEY
