// SPDX-License-Identifier: Apache-2.0
// The per-thread cache of message blocks against a model of it: which block
// a take returns (the one given back last of its class, else a new one),
// what the cache holds after every step, and that no two blocks handed out
// ever share a byte. Each case runs on a thread of its own, whose cache
// starts empty and is freed when it ends (the sanitizer build finds a block
// it forgot).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codec/wire_codec.h"
#include "object/block_cache.h"

namespace {

namespace cache = lumo::detail::block_cache;

// Runs `body` on a fresh thread (a fresh cache) and waits for it.
template <class F>
void on_fresh_thread(F body) {
    std::thread worker(body);
    worker.join();
}

size_t model_rounded(size_t bytes) {
    if (bytes > cache::kLargestClass) return bytes;
    if (bytes <= cache::kLargestSmallClass) {
        size_t size = cache::kSmallStep;
        while (size < bytes) size += cache::kSmallStep;
        return size;
    }
    // Each power of two from the smallest large class, and halfway to the
    // next.
    for (size_t power = cache::kSmallestClass;; power *= 2) {
        if (bytes <= power) return power;
        if (bytes <= power + power / 2) return power + power / 2;
    }
}

TEST(BlockCache, SizesRoundUpToTheirClass) {
    const size_t sizes[] = {0,   1,    15,   16,   17,   40,   48,    255,   256,   257,
                            511, 512,  513,  768,  769,  1023, 1024, 1025, 1232, 1536, 1537,
                            2048, 2049, 3072, 4096, 8191, 12288, 12289, 16384, 16385, 100000};
    for (size_t n : sizes) EXPECT_EQ(cache::rounded(n), model_rounded(n)) << n;
}

struct held_block {
    char* at;
    size_t size;
    unsigned char fill;
};

// The cache as it should be: per class the blocks given back, newest last,
// and the bytes they hold.
struct cache_model {
    std::map<size_t, std::vector<char*>> free_by_size;
    size_t bytes = 0;

    // What take(size) must return: the newest block of the class, or null
    // for a new one.
    char* expect_take(size_t size) {
        std::vector<char*>& list = free_by_size[size];
        if (size > cache::kLargestClass || list.empty()) return nullptr;
        char* b = list.back();
        list.pop_back();
        bytes -= size;
        return b;
    }
    void give(char* b, size_t size) {
        if (size > cache::kLargestClass || bytes + size > cache::kCachedBytesPerThread) return;
        free_by_size[size].push_back(b);
        bytes += size;
    }
};

void check_fill(const held_block& b) {
    for (size_t i = 0; i < b.size; ++i) {
        if (static_cast<unsigned char>(b.at[i]) != b.fill) {
            ADD_FAILURE() << "block of " << b.size << " bytes changed at byte " << i << " while held";
            return;
        }
    }
}

TEST(BlockCache, RandomTakesAndGivesFollowTheModel) {
    on_fresh_thread([] {
        ASSERT_EQ(cache::cached_bytes(), 0u);
        // Sizes at and around every class boundary, and past the largest.
        const size_t asked[] = {1,    16,   40,   144,  256,  257,  512,   1000,  1024,  1025,
                                2047, 2048, 3000, 4096, 5000, 8192, 12000, 16384, 16385, 40000};
        std::mt19937 random(1234);
        cache_model model;
        std::vector<held_block> held;
        unsigned char next_fill = 1;
        for (int step = 0; step < 20000; ++step) {
            // Mostly takes while few are held, mostly gives while many are,
            // so that the budget is reached and passed both ways.
            const bool take = held.empty() || random() % 1000 < (held.size() < 600 ? 620u : 380u);
            if (take) {
                const size_t size = cache::rounded(asked[random() % std::size(asked)]);
                char* expected = model.expect_take(size);
                auto* got = static_cast<char*>(cache::take(size));
                if (expected != nullptr) {
                    ASSERT_EQ(got, expected) << "step " << step << ": a block of its class was cached";
                }
                for (const held_block& other : held) {
                    ASSERT_TRUE(got + size <= other.at || other.at + other.size <= got)
                        << "step " << step << ": a new block overlaps one still held";
                }
                std::memset(got, next_fill, size);
                held.push_back({got, size, next_fill});
                next_fill = static_cast<unsigned char>(next_fill % 250 + 1);
            } else {
                const size_t index = random() % held.size();
                const held_block b = held[index];
                held[index] = held.back();
                held.pop_back();
                check_fill(b);
                cache::give(b.at, b.size);
                model.give(b.at, b.size);
            }
            ASSERT_EQ(cache::cached_bytes(), model.bytes) << "step " << step;
            ASSERT_LE(cache::cached_bytes(), cache::kCachedBytesPerThread);
        }
        for (const held_block& b : held) {
            check_fill(b);
            cache::give(b.at, b.size);
        }
    });
}

TEST(BlockCache, ABlockGivenBackOnAnotherThreadJoinsThatThreadsCache) {
    void* block = nullptr;
    const size_t size = cache::rounded(2000);
    on_fresh_thread([&] {
        block = cache::take(size);
        EXPECT_EQ(cache::cached_bytes(), 0u);
    });
    on_fresh_thread([&] {
        cache::give(block, size);
        EXPECT_EQ(cache::cached_bytes(), size);
        // Taken again here, it is the same block.
        EXPECT_EQ(cache::take(size), block);
        EXPECT_EQ(cache::cached_bytes(), 0u);
        cache::give(block, size);
    });
}

// Decoded messages take their blocks from the cache: after the first
// message, a stream of them (each released before the next) is served by
// one block, and the cache ends holding what the stream used.
TEST(BlockCache, DecodedMessagesReuseTheirBlocks) {
    on_fresh_thread([] {
        // {"command":"route","GUID":<36 characters>}
        std::string body = "\x82\xa7" "command" "\xa5" "route" "\xa4" "GUID" "\xd9\x24";
        body += std::string(36, 'A');
        lumo_object_t first = lumo::wire::decode(body.data(), body.size(), 64, nullptr);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(cache::cached_bytes(), 0u);
        lumo_release(first);
        const size_t after_one = cache::cached_bytes();
        EXPECT_GT(after_one, 0u);
        for (int i = 0; i < 1000; ++i) {
            lumo_object_t m = lumo::wire::decode(body.data(), body.size(), 64, nullptr);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(cache::cached_bytes(), 0u) << "message " << i << " took a block from the heap";
            lumo_release(m);
            EXPECT_EQ(cache::cached_bytes(), after_one);
        }
    });
}

}  // namespace
