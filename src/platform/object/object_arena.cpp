// SPDX-License-Identifier: Apache-2.0
#include "object/object_arena.h"

#include <algorithm>

namespace lumo::detail {

namespace {

constexpr size_t kAlign = alignof(std::max_align_t);
// A first chunk no smaller than this (a typical message's objects fit) and
// no larger than that (a huge frame grows its chunks as it goes rather than
// sizing one for its worst case up front).
constexpr size_t kSmallestChunk = 256;
constexpr size_t kLargestFirstChunk = 64 * 1024;
constexpr size_t kLargestChunk = 1024 * 1024;

constexpr size_t round_up(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }
constexpr size_t kChunkHeader = round_up(sizeof(void*) * 2);

}  // namespace

object_arena* object_arena::create(size_t expected_bytes) {
    // The arena lives at the start of its first chunk.
    const size_t first = std::clamp(expected_bytes, kSmallestChunk, kLargestFirstChunk);
    const size_t self = round_up(sizeof(object_arena));
    char* block = static_cast<char*>(::operator new(self + first));
    auto* arena = ::new (block) object_arena();
    arena->next_ = block + self;
    arena->end_ = block + self + first;
    arena->first_end_ = arena->end_;
    arena->next_chunk_size_ = std::min(first * 2, kLargestChunk);
    return arena;
}

void object_arena::add_chunk(size_t at_least) {
    const size_t size = std::max(next_chunk_size_, round_up(at_least));
    char* block = static_cast<char*>(::operator new(kChunkHeader + size));
    auto* header = reinterpret_cast<chunk*>(block);
    header->next = chunks_;
    header->size = size;
    chunks_ = header;
    next_ = block + kChunkHeader;
    end_ = next_ + size;
    next_chunk_size_ = std::min(next_chunk_size_ * 2, kLargestChunk);
}

void* object_arena::allocate(size_t size) {
    size = round_up(size);
    if (static_cast<size_t>(end_ - next_) < size) add_chunk(size);
    void* at = next_;
    next_ += size;
    return at;
}

bool object_arena::owns(const void* p) const {
    const auto* at = static_cast<const char*>(p);
    const auto* self = reinterpret_cast<const char*>(this);
    if (at >= self && at < first_end_) return true;
    for (const chunk* c = chunks_; c != nullptr; c = c->next) {
        const auto* start = reinterpret_cast<const char*>(c) + kChunkHeader;
        if (at >= start && at < start + c->size) return true;
    }
    return false;
}

void object_arena::drop(int32_t count) {
    // The last one out must see every write made through other objects.
    if (live_.fetch_sub(count, std::memory_order_acq_rel) != count) return;
    chunk* c = chunks_;
    this->~object_arena();
    while (c != nullptr) {
        chunk* next = c->next;
        ::operator delete(static_cast<void*>(c));
        c = next;
    }
    ::operator delete(static_cast<void*>(this));
}

}  // namespace lumo::detail
