// SPDX-License-Identifier: Apache-2.0
#pragma once

// The library is built with hidden visibility; only what carries this mark
// is part of its ABI.
#define VELK_EXPORT __attribute__((visibility("default")))
