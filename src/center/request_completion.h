// SPDX-License-Identifier: Apache-2.0
// Whom a request tells how it ended: the caller's plain completion or its
// outcome completion. Both request kinds and both reply paths go through this
// one type, so the plain and the outcome forms share every step.
#pragma once

#include <utility>

#include "VelkMessageServices/VelkMessageServicesCenter.h"

namespace velk::center {

class request_completion {
public:
    request_completion(const VelkMessageServicesCompletion& plain) : plain_(plain) {}
    request_completion(const VelkMessageServicesOutcomeCompletion& outcome) : outcome_(outcome) {}

    // Whether the caller wants to know which failure it was. Only then is
    // the platform asked which well-known error a reply is.
    bool wants_outcome() const { return static_cast<bool>(outcome_); }

    // Calls whichever completion is not empty: the plain one with
    // (dictionary, interval), which are null and 0.0 for every failure.
    void report(const VelkMessageServicesResult& result) const {
        if (outcome_) {
            outcome_(result);
        } else if (plain_) {
            plain_(result.dictionary, result.callbackInterval);
        }
    }

private:
    VelkMessageServicesCompletion plain_;
    VelkMessageServicesOutcomeCompletion outcome_;
};

}  // namespace velk::center
