// SPDX-License-Identifier: Apache-2.0
#include "heap_calls.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<velk::test::heap_call_count> calls{0};
}  // namespace

namespace velk::test {

bool heap_calls_counted() { return VELK_COUNT_HEAP_CALLS != 0; }
heap_call_count heap_calls() { return calls.load(std::memory_order_relaxed); }

bool heap_count_is_live() {
    const heap_call_count before = heap_calls();
    // Through a volatile pointer, so that the pair is not optimised away.
    void* volatile block = ::operator new(16);
    ::operator delete(block);
    return heap_calls() > before;
}

}  // namespace velk::test

#if VELK_COUNT_HEAP_CALLS
// The replaceable forms that allocate; each one counts and takes from malloc.
// The aligned forms are left to the standard library, which pairs them with
// its own aligned deletes; nothing on the paths counted asks for them.
namespace {
void* counted_allocation(std::size_t size) noexcept {
    calls.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size != 0 ? size : 1);
}
}  // namespace

void* operator new(std::size_t size) {
    if (void* p = counted_allocation(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_allocation(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_allocation(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif
