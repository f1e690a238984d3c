// SPDX-License-Identifier: Apache-2.0
// An owning handle for one reference to a Lumo object, so that the agent's
// and velkctl's C++ code never has to pair lumo_retain/lumo_release by hand.
#pragma once

#include <utility>

#include "lumo/lumo.h"

namespace velk::agent {

class lumo_ref {
public:
    lumo_ref() = default;
    // Takes over a reference the caller owns (the result of a create call).
    static lumo_ref adopt(lumo_object_t object) { return lumo_ref(object); }
    // Takes a reference of its own to a borrowed object.
    static lumo_ref retain(lumo_object_t object) { return lumo_ref(lumo_retain(object)); }

    lumo_ref(const lumo_ref& other) : object_(lumo_retain(other.object_)) {}
    lumo_ref(lumo_ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    lumo_ref& operator=(lumo_ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~lumo_ref() { lumo_release(object_); }

    lumo_object_t get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    explicit lumo_ref(lumo_object_t object) : object_(object) {}
    lumo_object_t object_ = nullptr;
};

}  // namespace velk::agent
