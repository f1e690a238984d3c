// SPDX-License-Identifier: Apache-2.0
// lumo_ref: an owning handle for one reference to a Lumo object, so that C++
// code never pairs lumo_retain and lumo_release by hand and early returns
// (or exceptions inside its own code) leak nothing.
//
//   lumo_ref a = lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0));
//   lumo_ref b = lumo_ref::retain(borrowed);   // a reference of its own
//   lumo_ref c = a;                            // copies retain, moves do not
//
// Copies may live on different threads (reference counts are atomic); one
// handle is not to be assigned from two threads at once.
#pragma once

#include "lumo/lumo.h"

// C++ only: in C this header adds nothing to lumo.h.

#ifdef __cplusplus

#include <cstddef>
#include <utility>


class lumo_ref {
public:
    lumo_ref() noexcept = default;
    // An empty handle, from null.
    lumo_ref(std::nullptr_t) noexcept {}
    // Takes over a reference the caller owns, as adopt() does.
    explicit lumo_ref(lumo_object_t owned) noexcept : object_(owned) {}

    // Takes over a reference the caller owns (the result of a create call).
    static lumo_ref adopt(lumo_object_t owned) noexcept { return lumo_ref(owned); }
    // Takes a reference of its own to a borrowed object (null stays empty).
    static lumo_ref retain(lumo_object_t borrowed) noexcept { return lumo_ref(lumo_retain(borrowed)); }

    // A second handle to the same object: takes a reference of its own.
    lumo_ref(const lumo_ref& other) noexcept : object_(lumo_retain(other.object_)) {}
    // Takes over the other handle's reference; the other is left empty.
    lumo_ref(lumo_ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    lumo_ref& operator=(const lumo_ref& other) noexcept {
        // Retain first: assigning a handle to itself must not free the object.
        lumo_object_t kept = lumo_retain(other.object_);
        reset(kept);
        return *this;
    }
    // Drops the reference held and takes over the other's; the other is left
    // empty.
    lumo_ref& operator=(lumo_ref&& other) noexcept {
        if (this != &other) reset(std::exchange(other.object_, nullptr));
        return *this;
    }
    ~lumo_ref() {
        if (object_ != nullptr) lumo_release(object_);
    }

    // The object, borrowed (null for an empty handle).
    lumo_object_t get() const noexcept { return object_; }
    // The object, borrowed, as get() gives it.
    lumo_object_t operator->() const noexcept { return object_; }
    // Whether the handle holds an object.
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Hands the reference to the caller, who must release it; the handle is
    // left empty. (As std::unique_ptr::release: nothing is dropped here.)
    [[nodiscard]] lumo_object_t release() noexcept { return std::exchange(object_, nullptr); }
    // Drops the reference held, if any, and takes over `owned`.
    void reset(lumo_object_t owned = nullptr) noexcept {
        lumo_object_t old = std::exchange(object_, owned);
        if (old != nullptr) lumo_release(old);
    }
    // Trades objects with the other handle; no reference changes hands.
    void swap(lumo_ref& other) noexcept { std::swap(object_, other.object_); }

    // Whether both handles hold the same object (identity, not content).
    friend bool operator==(const lumo_ref& a, const lumo_ref& b) noexcept { return a.object_ == b.object_; }
    // Whether the handle is empty.
    friend bool operator==(const lumo_ref& a, std::nullptr_t) noexcept { return a.object_ == nullptr; }

private:
    lumo_object_t object_ = nullptr;
};

#endif  // __cplusplus
