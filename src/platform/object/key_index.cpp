// SPDX-License-Identifier: Apache-2.0
#include "object/key_index.h"

#include <chrono>
#include <cstring>
#include <random>

namespace lumo::detail {

namespace {

// Maps dictionary keys to entry positions through a keyed hash and a probed slot table. Slots hold
// a position and a hash but no key text, so find asks the owner for the key through key_at. The
// caller hashes once and passes the value to find, then to insert, which does not look for
// duplicates itself.
struct hash_key {
    uint64_t k0;
    uint64_t k1;
};

hash_key make_hash_key() {
    uint64_t k0 = 0;
    uint64_t k1 = 0;
    try {
        std::random_device device;
        k0 = (uint64_t{device()} << 32) ^ device();
        k1 = (uint64_t{device()} << 32) ^ device();
    } catch (...) {
        // No entropy source: the clock still keeps keys from being known
        // in advance.
        k0 = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        k1 = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^ 0x9e3779b97f4a7c15u;
    }
    return {k0, k1};
}

const hash_key& process_hash_key() {
    // Fixed for the life of the process: stored hashes would stop matching if the key changed.
    static const hash_key key = make_hash_key();
    return key;
}

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct sip_state {
    uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
        v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
    }
    void absorb(uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

inline uint64_t load_le64(const unsigned char* p, size_t n) {
    uint64_t value = 0;
    for (size_t i = 0; i < n; ++i) value |= uint64_t{p[i]} << (8 * i);
    return value;
}

// SipHash-1-3: fast for short keys and keyed, which is what defeats chosen
// collisions.
uint64_t siphash13(const hash_key& key, const unsigned char* data, size_t length) {
    sip_state s{key.k0 ^ 0x736f6d6570736575u, key.k1 ^ 0x646f72616e646f6du, key.k0 ^ 0x6c7967656e657261u,
                key.k1 ^ 0x7465646279746573u};
    const size_t whole = length & ~size_t{7};
    for (size_t at = 0; at < whole; at += 8) s.absorb(load_le64(data + at, 8));
    // The last block packs the 0 to 7 leftover bytes below the length's low byte. For 13 bytes,
    // whole is 8 and 5 bytes remain.
    s.absorb((uint64_t{length & 0xFF} << 56) | load_le64(data + whole, length - whole));
    s.v2 ^= 0xFF;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

uint32_t key_index::hash(std::string_view key) {
    return static_cast<uint32_t>(siphash13(process_hash_key(), reinterpret_cast<const unsigned char*>(key.data()), key.size()));
}

size_t key_index::find(std::string_view key, uint32_t wanted, const void* owner, key_at_fn key_at) const {
    if (slots_.empty()) return npos;
    const size_t mask = slots_.size() - 1;
    // Ends because the table is at most half full, so a free slot always turns up.
    for (size_t at = wanted & mask;; at = (at + 1) & mask) {
        const slot& s = slots_[at];
        if (s.position_plus_one == 0) return npos;
        if (s.hash == wanted && key_at(owner, s.position_plus_one - 1) == key) return s.position_plus_one - 1;
    }
}

// Needs a free slot, or the probe would never end; callers run grow first.
void key_index::place(slot entry) {
    const size_t mask = slots_.size() - 1;
    size_t at = entry.hash & mask;
    while (slots_[at].position_plus_one != 0) at = (at + 1) & mask;
    slots_[at] = entry;
    ++used_;
}

// Capacity stays a power of two, as the masks require. With 64 slots, the 33rd key needs 66, so
// the table doubles to 128.
void key_index::grow(size_t wanted) {
    size_t capacity = slots_.empty() ? 64 : slots_.size();
    while (capacity < wanted * 2) capacity *= 2;
    if (capacity == slots_.size()) return;
    std::vector<slot> old(capacity, slot{0, 0});
    old.swap(slots_);
    // place counts each entry again as it moves over, using its stored hash without reading keys.
    used_ = 0;
    for (const slot& s : old) {
        if (s.position_plus_one != 0) place(s);
    }
}

void key_index::insert(uint32_t key_hash, size_t position) {
    grow(used_ + 1);
    // Zero marks a free slot, so positions are stored one higher and must stay below 2^32 - 1.
    place(slot{static_cast<uint32_t>(position + 1), key_hash});
}

void key_index::rebuild(size_t count, const void* owner, key_at_fn key_at) {
    // Dropping the old slots first makes grow allocate a fresh, all-free table, even for a count
    // of 0.
    clear();
    grow(count);
    for (size_t position = 0; position < count; ++position) {
        place(slot{static_cast<uint32_t>(position + 1), hash(key_at(owner, position))});
    }
}

}  // namespace lumo::detail
