// SPDX-License-Identifier: Apache-2.0
// Counting heap calls, in this process and in another one.
//
// The velk_heap_counter library defines malloc, free and their kin, each
// counted and then passed to the C library's own (__libc_malloc ...). A test
// program linked with it counts its own calls (heap_calls_here); a child
// started with it in LD_PRELOAD and kHeapCountsFileVariable naming a file
// counts into that file, which the test maps and reads (shared_heap_counts).
// Counts are process-wide, every thread's together, and only ever grow.
//
// Not for the sanitizer builds: AddressSanitizer and ThreadSanitizer bring
// allocators of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace velk::test {

// The file a preloaded counter counts into, named in the child's environment.
inline constexpr const char* kHeapCountsFileVariable = "VELK_HEAP_COUNTS_FILE";

// How a counter lays out its counts, in this process or in the shared file.
struct heap_count_page {
    std::atomic<uint64_t> allocations;  // malloc, calloc, realloc, the aligned forms
    std::atomic<uint64_t> frees;        // free of anything but null
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "counts shared between processes must be lock-free");

struct heap_calls {
    uint64_t allocations = 0;
    uint64_t frees = 0;
    uint64_t total() const { return allocations + frees; }
    heap_calls operator-(const heap_calls& earlier) const {
        return {allocations - earlier.allocations, frees - earlier.frees};
    }
};

// This process's calls so far (the program must link velk_heap_counter).
heap_calls heap_calls_here();

// A file for a child's counts: made zeroed, mapped here, removed with this.
class shared_heap_counts {
public:
    // In `directory`; ok() says whether it could be made.
    explicit shared_heap_counts(const std::string& directory);
    ~shared_heap_counts();
    shared_heap_counts(const shared_heap_counts&) = delete;
    shared_heap_counts& operator=(const shared_heap_counts&) = delete;

    bool ok() const { return page_ != nullptr; }
    // "VELK_HEAP_COUNTS_FILE=<path>", for the child's environment.
    std::string environment_entry() const;
    // The child's calls so far.
    heap_calls now() const;

private:
    std::string path_;
    heap_count_page* page_ = nullptr;
};

}  // namespace velk::test
