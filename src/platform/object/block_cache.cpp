// SPDX-License-Identifier: Apache-2.0
#include "object/block_cache.h"

#include <bit>
#include <cstdint>
#include <iterator>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace lumo::detail::block_cache {

namespace internal {

thread_local constinit cache_state state __attribute__((tls_model("initial-exec"))) = {};

#if defined(__SANITIZE_ADDRESS__)
void poison(void* block, size_t size) noexcept { ASAN_POISON_MEMORY_REGION(block, size); }
void unpoison(void* block, size_t size) noexcept { ASAN_UNPOISON_MEMORY_REGION(block, size); }
#endif

}  // namespace internal

namespace {

static_assert(kLargeClasses[0] == kSmallestClass && kSmallestClass > kLargestSmallClass);
static_assert(kLargeClasses[std::size(kLargeClasses) - 1] == kLargestClass);

using internal::cache_state;
using internal::free_block;
using internal::poison;
using internal::state;
using internal::unpoison;

size_t class_size(size_t index) {
    return index < kSmallClasses ? (index + 1) * kSmallStep : kLargeClasses[index - kSmallClasses];
}

// The class of a size, or kClasses past the largest.
size_t class_of(size_t size) {
    if (size <= kLargestSmallClass) return size == 0 ? 0 : (size - 1) / kSmallStep;
    if (size > kLargestClass) return kClasses;
    if (size <= kSmallestClass) return kSmallClasses;
    // Between 2^(b-1) (exclusive) and 2^b come two classes: 3 * 2^(b-2)
    // and 2^b; 2^b is the class 2 * (b - 9) places past 512 = 2^9.
    const auto b = static_cast<size_t>(std::bit_width(size - 1));
    const size_t power = size_t{1} << b;
    const size_t halfway = power / 4 * 3;
    return kSmallClasses + 2 * (b - 9) - (size <= halfway ? 1 : 0);
}
static_assert(kSmallestClass == 512 && std::size(kLargeClasses) == 11, "class_of counts the large classes from 2^9");

void free_all(cache_state& s) {
    for (size_t c = 0; c < kClasses; ++c) {
        free_block* b = s.heads[c];
        while (b != nullptr) {
            unpoison(b, class_size(c));
            free_block* next = b->next;
            ::operator delete(static_cast<void*>(b));
            b = next;
        }
        s.heads[c] = nullptr;
    }
    s.bytes = 0;
}

struct cache_owner {
    bool live = false;
    ~cache_owner() {
        free_all(state);
        state.ended = true;
    }
};

// Registers the thread-exit cleanup, once per thread, when the first block
// is kept.
void arm(cache_state& s) {
    thread_local cache_owner owner;
    owner.live = true;
    s.armed = true;
}

}  // namespace

void* internal::take_slow(size_t size) {
    const size_t c = class_of(size);
    if (c < kClasses) {
        cache_state& s = state;
        if (free_block* b = s.heads[c]) {
            unpoison(b, size);
            s.heads[c] = b->next;
            s.bytes -= size;
            return b;
        }
    }
    return ::operator new(size);
}

void internal::give_slow(void* block, size_t size) noexcept {
    const size_t c = class_of(size);
    cache_state& s = state;
    // A size no take was asked for (0) is not a class's: the heap has it.
    if (size == 0 || c >= kClasses || s.ended || s.bytes + size > kCachedBytesPerThread) {
        ::operator delete(block);
        return;
    }
    if (!s.armed) arm(s);
    auto* b = static_cast<free_block*>(block);
    b->next = s.heads[c];
    s.heads[c] = b;
    s.bytes += size;
    poison(b, size);
}

size_t cached_bytes() noexcept { return state.bytes; }

}  // namespace lumo::detail::block_cache
