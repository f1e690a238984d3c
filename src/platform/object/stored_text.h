// SPDX-License-Identifier: Apache-2.0
// A text an object keeps (a dictionary key, a string's value): short ones
// inline, longer ones in a block of the thread's block cache, or in an
// arena. A text decoded from a message is not copied at all: it stays in
// the message's own copy of its body, kept in the message's arena, where
// the decoder NUL-terminates it (see `borrowed`).
// Always NUL-terminated.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "object/object_arena.h"

namespace lumo::detail {

class stored_text {
public:
    // `arena`: where a text too long to keep inline goes (its maker thread,
    // before its hold is released); null for the heap.
    explicit stored_text(std::string_view text, object_arena* arena = nullptr) : size_(text.size()) {
        char* at = inline_;
        if (size_ > kInline) {
            heap_ = arena == nullptr;
            at = static_cast<char*>(heap_ ? block_cache::take(block_cache::rounded(size_ + 1)) : arena->allocate(size_ + 1));
        }
        if (size_ != 0) std::memcpy(at, text.data(), size_);
        at[size_] = '\0';
        data_ = at;
    }
    // Refers to `size` bytes at `text`, followed by a NUL, that live at
    // least as long as the object keeping this text (a decoded message's
    // arena holds them): nothing is copied or freed.
    struct borrowed_t {};
    static constexpr borrowed_t borrowed{};
    stored_text(borrowed_t, const char* text, size_t size) : data_(const_cast<char*>(text)), size_(size) {}
    ~stored_text() {
        if (heap_) block_cache::give(data_, block_cache::rounded(size_ + 1));
    }
    stored_text(stored_text&& other) noexcept : size_(other.size_), heap_(other.heap_) {
        if (other.data_ == other.inline_) {
            std::memcpy(inline_, other.inline_, sizeof inline_);
            data_ = inline_;
        } else {
            data_ = other.data_;
        }
        other.heap_ = false;
        other.data_ = other.inline_;
        other.inline_[0] = '\0';
        other.size_ = 0;
    }
    stored_text& operator=(stored_text&& other) noexcept {
        if (this != &other) {
            this->~stored_text();
            ::new (this) stored_text(std::move(other));
        }
        return *this;
    }
    stored_text(const stored_text&) = delete;
    stored_text& operator=(const stored_text&) = delete;

    const char* data() const { return data_; }
    const char* c_str() const { return data_; }
    size_t size() const { return size_; }
    std::string_view view() const { return {data_, size_}; }
    bool operator==(std::string_view other) const { return view() == other; }

private:
    static constexpr size_t kInline = 15;
    char* data_ = inline_;
    size_t size_ = 0;
    bool heap_ = false;
    char inline_[kInline + 1];
};

}  // namespace lumo::detail
