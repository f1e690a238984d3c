// SPDX-License-Identifier: Apache-2.0
// The counting allocator functions (heap_counter.h). Each forwards to the C
// library's implementation under its internal name, so nothing here
// allocates, and the counter works before and after the C++ runtime is up.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include "heap_counter.h"

extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* p);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
}

namespace {

using velk::test::heap_count_page;

heap_count_page own_page{};
// Where this process counts: its own page, or the shared file once mapped.
// Set before main by the constructor below, while the process has one thread.
heap_count_page* counts = &own_page;

void counted_allocation() { counts->allocations.fetch_add(1, std::memory_order_relaxed); }

// A child started with the file in its environment counts into it.
__attribute__((constructor)) void map_shared_counts() {
    const char* path = std::getenv(velk::test::kHeapCountsFileVariable);
    if (path == nullptr || *path == '\0') return;
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    void* page = ::mmap(nullptr, sizeof(heap_count_page), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (page != MAP_FAILED) counts = static_cast<heap_count_page*>(page);
}

}  // namespace

#define VELK_COUNTED extern "C" __attribute__((visibility("default")))

VELK_COUNTED void* malloc(size_t size) noexcept {
    counted_allocation();
    return __libc_malloc(size);
}

VELK_COUNTED void free(void* p) noexcept {
    if (p == nullptr) return;
    counts->frees.fetch_add(1, std::memory_order_relaxed);
    __libc_free(p);
}

VELK_COUNTED void* calloc(size_t count, size_t size) noexcept {
    counted_allocation();
    return __libc_calloc(count, size);
}

VELK_COUNTED void* realloc(void* p, size_t size) noexcept {
    counted_allocation();
    return __libc_realloc(p, size);
}

VELK_COUNTED void* memalign(size_t alignment, size_t size) noexcept {
    counted_allocation();
    return __libc_memalign(alignment, size);
}

VELK_COUNTED void* aligned_alloc(size_t alignment, size_t size) noexcept {
    counted_allocation();
    return __libc_memalign(alignment, size);
}

VELK_COUNTED int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    counted_allocation();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

VELK_COUNTED void* valloc(size_t size) noexcept {
    counted_allocation();
    return __libc_valloc(size);
}

VELK_COUNTED void* pvalloc(size_t size) noexcept {
    counted_allocation();
    return __libc_pvalloc(size);
}

namespace velk::test {

heap_calls heap_calls_here() {
    return {counts->allocations.load(std::memory_order_relaxed), counts->frees.load(std::memory_order_relaxed)};
}

shared_heap_counts::shared_heap_counts(const std::string& directory) : path_(directory + "/heap-counts") {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (::ftruncate(fd, static_cast<off_t>(sizeof(heap_count_page))) == 0) {
        void* page = ::mmap(nullptr, sizeof(heap_count_page), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (page != MAP_FAILED) page_ = static_cast<heap_count_page*>(page);
    }
    ::close(fd);
}

shared_heap_counts::~shared_heap_counts() {
    if (page_ != nullptr) ::munmap(page_, sizeof(heap_count_page));
    ::unlink(path_.c_str());
}

std::string shared_heap_counts::environment_entry() const {
    return std::string(kHeapCountsFileVariable) + "=" + path_;
}

heap_calls shared_heap_counts::now() const {
    return {page_->allocations.load(std::memory_order_relaxed), page_->frees.load(std::memory_order_relaxed)};
}

}  // namespace velk::test
