// SPDX-License-Identifier: Apache-2.0
// A hash index from keys to entry positions, for large dictionaries.
//
// Small dictionaries are searched in order; once a dictionary grows past a
// few entries every lookup (and so every insertion, which must find a key
// set before to keep its place) would cost a scan, and a peer sending a map
// of many distinct keys could make decoding quadratic. The hash is keyed
// with a per-process random key, so that a peer cannot choose keys that all
// land in one slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace lumo::detail {

class key_index {
public:
    // The key at a position, supplied by the owner of the entries.
    using key_at_fn = std::string_view (*)(const void* owner, size_t position);

    bool empty() const { return slots_.empty(); }
    void clear() { slots_.clear(); used_ = 0; }

    // The keyed hash of a key, computed once per lookup or insertion.
    static uint32_t hash(std::string_view key);

    // The position of `key` (whose hash is `key_hash`), or `npos`.
    static constexpr size_t npos = static_cast<size_t>(-1);
    size_t find(std::string_view key, uint32_t key_hash, const void* owner, key_at_fn key_at) const;
    // Records a new key at `position`.
    void insert(uint32_t key_hash, size_t position);
    // Indexes positions 0..count-1 afresh.
    void rebuild(size_t count, const void* owner, key_at_fn key_at);

private:
    // Open addressing with linear probing, kept at most half full. A slot
    // keeps the low bits of its key's hash, which place it and let most
    // mismatches be passed without reading the key.
    struct slot {
        uint32_t position_plus_one;  // 0: free
        uint32_t hash;
    };

    void place(slot entry);
    void grow(size_t wanted);

    std::vector<slot> slots_;
    size_t used_ = 0;
};

}  // namespace lumo::detail
