// SPDX-License-Identifier: Apache-2.0
// Memory blocks for the arenas of decoded messages and for the objects a
// thread makes one by one (a request being built, a reply being filled),
// kept per thread once freed so that the next message takes one back
// instead of calling the heap.
//
// A connection decodes its messages one arena each, and a busy one frees a
// whole batch of them at once when the batch's handlers are done. Given
// back to the heap, a batch of neighbouring blocks merges at the heap's top,
// passes the allocator's trim threshold and is returned to the kernel, only
// to be faulted in again by the next batch. Kept here, the same few hundred
// blocks serve every batch.
//
// Sizes come in classes: steps of kSmallStep up to kLargestSmallClass (an
// object, a dictionary's entries, a long key), then powers of two and the
// halfway sizes between them (768, 1536, ...) from kSmallestClass to
// kLargestClass (arenas: a decoded message wastes at most a third of its
// block); a block larger than the largest class goes to and from the heap
// each time. Each thread keeps up to kCachedBytesPerThread of
// blocks; past that, a freed block goes back to the heap. A block may be
// taken on one thread and given back on another (a handler may keep part of
// a message and drop it elsewhere): it then joins the cache of the thread
// that gives it back. A thread's cache is freed when the thread ends; a
// block given back after that goes straight to the heap.
#pragma once

#include <cstddef>

namespace lumo::detail::block_cache {

inline constexpr size_t kSmallStep = 16;
inline constexpr size_t kLargestSmallClass = 256;
inline constexpr size_t kSmallestClass = 512;
inline constexpr size_t kLargestClass = 16 * 1024;
inline constexpr size_t kLargeClasses[] = {512, 768, 1024, 1536, 2048, 3072, 4096, 6144, 8192, 12288, kLargestClass};
// Enough for the messages of a few full reads in flight at once (a read
// brings up to a few hundred small messages, each a block of 1-2 KiB, and
// as many requests or replies being made), little enough that an idle
// thread's share stays small.
inline constexpr size_t kCachedBytesPerThread = 1024 * 1024;

// The size a block of at least `bytes` gets: its class, or `bytes` itself
// past the largest class.
constexpr size_t rounded(size_t bytes) {
    if (bytes > kLargestClass) return bytes;
    if (bytes <= kLargestSmallClass) return bytes == 0 ? kSmallStep : (bytes + kSmallStep - 1) / kSmallStep * kSmallStep;
    for (size_t size : kLargeClasses) {
        if (size >= bytes) return size;
    }
    return bytes;
}

inline constexpr size_t kSmallClasses = kLargestSmallClass / kSmallStep;  // 16, 32, ... 256 bytes
inline constexpr size_t kClasses = kSmallClasses + sizeof kLargeClasses / sizeof kLargeClasses[0];

// What take and give share with their inline fast paths below.
namespace internal {

struct free_block {
    free_block* next;
};

// Zero-initialised and trivially destructible, so that it needs no guard
// and is reached without a call (initial-exec, as the destruction state in
// types.cpp; constinit, so that no other file calls a wrapper for it). An
// owner in block_cache.cpp frees what it holds when the thread ends.
struct cache_state {
    free_block* heads[kClasses];
    size_t bytes;
    bool armed;  // the owner is constructed and will run at thread exit
    bool ended;  // the thread is ending: nothing more is kept
};

extern thread_local constinit cache_state state __attribute__((tls_model("initial-exec")));

void* take_slow(size_t size);
void give_slow(void* block, size_t size) noexcept;

#if defined(__SANITIZE_ADDRESS__)
// A cached block is poisoned, so that a use of memory of a message already
// gone is still caught while its block waits to be used again.
void poison(void* block, size_t size) noexcept;
void unpoison(void* block, size_t size) noexcept;
#else
inline void poison(void*, size_t) noexcept {}
inline void unpoison(void*, size_t) noexcept {}
#endif

}  // namespace internal

// A block of `size` bytes (a value `rounded` returned), aligned for any
// object; throws std::bad_alloc as operator new does. A small block the
// thread has cached is taken without a call.
inline void* take(size_t size) {
    if (size != 0 && size <= kLargestSmallClass) {
        internal::cache_state& s = internal::state;
        const size_t c = (size - 1) / kSmallStep;
        if (internal::free_block* b = s.heads[c]) {
            internal::unpoison(b, size);
            s.heads[c] = b->next;
            s.bytes -= size;
            return b;
        }
    }
    return internal::take_slow(size);
}

// Gives back a block that `take` returned for `size`; a small one joins
// the thread's cache without a call while there is room.
inline void give(void* block, size_t size) noexcept {
    internal::cache_state& s = internal::state;
    if (size != 0 && size <= kLargestSmallClass && s.armed && !s.ended && s.bytes + size <= kCachedBytesPerThread) {
        auto* b = static_cast<internal::free_block*>(block);
        const size_t c = (size - 1) / kSmallStep;
        b->next = s.heads[c];
        s.heads[c] = b;
        s.bytes += size;
        internal::poison(b, size);
        return;
    }
    internal::give_slow(block, size);
}

// The bytes held in the calling thread's cache (for tests and benchmarks).
size_t cached_bytes() noexcept;

}  // namespace lumo::detail::block_cache
