// SPDX-License-Identifier: Apache-2.0
// The eight published keys. Each text is "__k" followed by the constant's own
// name; spelling the name once, and deriving the text from it, keeps the two
// from ever drifting apart.
#include "VelkMessageServices/VelkMessageServicesKeys.h"

#include <string_view>

#include "protocol/agent_vocabulary.h"

#define VELK_KEY_TEXT(name) "__k" #name
#define VELK_PUBLISHED_KEY(name) extern "C" const char name[] = VELK_KEY_TEXT(name)

VELK_PUBLISHED_KEY(VelkMessageServicesCallbackIntervalKey);
VELK_PUBLISHED_KEY(VelkMessageServicesRoutingDictionaryKey);
VELK_PUBLISHED_KEY(VelkMessageServicesServiceKey);
VELK_PUBLISHED_KEY(VelkMessageServicesFlagsKey);
VELK_PUBLISHED_KEY(VelkMessageServicesUpdateDowngradePropertiesKey);
VELK_PUBLISHED_KEY(VelkMessageServicesExpireStateDictionaryKey);
VELK_PUBLISHED_KEY(VelkMessageServicesExpireStateKey);
VELK_PUBLISHED_KEY(VelkMessageServicesExpireStateShouldDeleteKey);

// The protocol's reader spells the interval's key itself, so that it links
// without the library: the two texts must be one.
static_assert(std::string_view(VELK_KEY_TEXT(VelkMessageServicesCallbackIntervalKey)) ==
              velk::protocol::kCallbackIntervalKey);

#undef VELK_PUBLISHED_KEY
#undef VELK_KEY_TEXT
