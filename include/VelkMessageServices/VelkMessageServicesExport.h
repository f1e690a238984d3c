#pragma once

// The library is built with hidden visibility; only what carries this mark
// is part of its ABI.
#if defined(VELK_MESSAGE_SERVICES_STATIC)
#define VELK_EXPORT
#else
#define VELK_EXPORT __attribute__((visibility("default")))
#endif
