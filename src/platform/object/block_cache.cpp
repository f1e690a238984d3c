// SPDX-License-Identifier: Apache-2.0
#include "object/block_cache.h"

#include <bit>
#include <cstdint>
#include <iterator>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A cached block is poisoned, so that a use of memory of a message already
// gone is still caught while its block waits to be used again.
#define LUMO_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define LUMO_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define LUMO_POISON(p, n) ((void)(p), (void)(n))
#define LUMO_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace lumo::detail::block_cache {

namespace {

constexpr size_t kSmallClasses = kLargestSmallClass / kSmallStep;  // 16, 32, ... 256 bytes
constexpr size_t kClasses = kSmallClasses + std::size(kLargeClasses);
static_assert(kLargeClasses[0] == kSmallestClass && kSmallestClass > kLargestSmallClass);
static_assert(kLargeClasses[std::size(kLargeClasses) - 1] == kLargestClass);

struct free_block {
    free_block* next;
};

// Zero-initialised and trivially destructible, so that it needs no guard
// and is reached without a call (initial-exec, as the destruction state in
// types.cpp). `owner` below frees what it holds when the thread ends.
struct cache_state {
    free_block* heads[kClasses];
    size_t bytes;
    bool armed;  // `owner` is constructed and will run at thread exit
    bool ended;  // the thread is ending: nothing more is kept
};

thread_local cache_state state __attribute__((tls_model("initial-exec")));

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
            LUMO_UNPOISON(b, class_size(c));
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

void* take(size_t size) {
    const size_t c = class_of(size);
    if (c < kClasses) {
        cache_state& s = state;
        if (free_block* b = s.heads[c]) {
            LUMO_UNPOISON(b, size);
            s.heads[c] = b->next;
            s.bytes -= size;
            return b;
        }
    }
    return ::operator new(size);
}

void give(void* block, size_t size) noexcept {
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
    LUMO_POISON(b, size);
}

size_t cached_bytes() noexcept { return state.bytes; }

}  // namespace lumo::detail::block_cache
