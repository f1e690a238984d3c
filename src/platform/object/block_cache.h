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

// A block of `size` bytes (a value `rounded` returned), aligned for any
// object; throws std::bad_alloc as operator new does.
void* take(size_t size);
// Gives back a block that `take` returned for `size`.
void give(void* block, size_t size) noexcept;

// The bytes held in the calling thread's cache (for tests and benchmarks).
size_t cached_bytes() noexcept;

}  // namespace lumo::detail::block_cache
