// SPDX-License-Identifier: Apache-2.0
// An owning reference to a center: retains when made or copied, releases when
// destroyed. Closures that must keep their center alive hold one of these.
#pragma once

#include <utility>

#include "VelkMessageServices/VelkMessageServicesCenter.h"

namespace velk::center {

class center_ref {
public:
    explicit center_ref(VelkMessageServicesCenter* center) : center_(center != nullptr ? center->retain() : nullptr) {}
    center_ref(const center_ref& other) : center_ref(other.center_) {}
    center_ref(center_ref&& other) noexcept : center_(std::exchange(other.center_, nullptr)) {}
    center_ref& operator=(center_ref other) noexcept {
        std::swap(center_, other.center_);
        return *this;
    }
    ~center_ref() {
        if (center_ != nullptr) center_->release();
    }

    VelkMessageServicesCenter* get() const { return center_; }
    VelkMessageServicesCenter* operator->() const { return center_; }

private:
    VelkMessageServicesCenter* center_;
};

}  // namespace velk::center
