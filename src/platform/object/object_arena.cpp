// SPDX-License-Identifier: Apache-2.0
#include "object/object_arena.h"

#include <algorithm>

#include "object/block_cache.h"

namespace lumo::detail {

namespace {

constexpr size_t kAlign = alignof(std::max_align_t);
// A first chunk no smaller than this (a typical message's objects fit: a
// route request's take about 750 bytes on x86-64) and
// no larger than that (a huge frame grows its chunks as it goes rather than
// sizing one for its worst case up front).
constexpr size_t kSmallestChunk = 1024 - 64;
constexpr size_t kLargestFirstChunk = 64 * 1024;
constexpr size_t kLargestChunk = 1024 * 1024;

constexpr size_t round_up(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }
constexpr size_t kChunkHeader = round_up(sizeof(void*) * 2);

}  // namespace

object_arena* object_arena::create(size_t expected_bytes) {
    // The arena lives at the start of its first chunk, whose block (like
    // every later chunk's) comes from the thread's block cache: a size
    // class, whatever room is left past the estimate being usable too.
    const size_t self = round_up(sizeof(object_arena));
    const size_t block_size = block_cache::rounded(self + std::clamp(expected_bytes, kSmallestChunk, kLargestFirstChunk));
    char* block = static_cast<char*>(block_cache::take(block_size));
    auto* arena = ::new (block) object_arena();
    arena->next_ = block + self;
    arena->end_ = block + block_size;
    arena->first_end_ = arena->end_;
    arena->first_size_ = block_size;
    arena->next_chunk_size_ = std::min((block_size - self) * 2, kLargestChunk);
    return arena;
}

void object_arena::add_chunk(size_t at_least) {
    const size_t block_size = block_cache::rounded(kChunkHeader + std::max(next_chunk_size_, round_up(at_least)));
    char* block = static_cast<char*>(block_cache::take(block_size));
    auto* header = reinterpret_cast<chunk*>(block);
    header->next = chunks_;
    header->size = block_size - kChunkHeader;
    chunks_ = header;
    next_ = block + kChunkHeader;
    end_ = block + block_size;
    next_chunk_size_ = std::min(next_chunk_size_ * 2, kLargestChunk);
}

void* object_arena::allocate_apart(size_t size) {
    if (static_cast<size_t>(end_ - next_) >= round_up(size)) return allocate(size);
    // A chunk of its own, exactly its size; the chunk being filled stays
    // the one the objects that follow go into.
    const size_t block_size = block_cache::rounded(kChunkHeader + round_up(size));
    char* block = static_cast<char*>(block_cache::take(block_size));
    auto* header = reinterpret_cast<chunk*>(block);
    header->next = chunks_;
    header->size = block_size - kChunkHeader;
    chunks_ = header;
    return block + kChunkHeader;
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
    // Holding every count left, the caller is the only one who can still
    // change it (nothing is added once the maker is done): no atomic
    // decrement is needed, and the acquire load sees every write made
    // through the other objects, whose releases came before. Otherwise the
    // last one out must see them likewise.
    if (live_.load(std::memory_order_acquire) != count &&
        live_.fetch_sub(count, std::memory_order_acq_rel) != count) {
        return;
    }
    free_chunks();
}

void object_arena::free_chunks() {
    chunk* c = chunks_;
    const size_t first_size = first_size_;
    this->~object_arena();
    while (c != nullptr) {
        chunk* next = c->next;
        block_cache::give(c, kChunkHeader + c->size);
        c = next;
    }
    block_cache::give(this, first_size);
}

}  // namespace lumo::detail
