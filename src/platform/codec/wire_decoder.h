// SPDX-License-Identifier: Apache-2.0
// The wire decoder itself, for the two files that compile it: one reader
// with three compile-time modes, each of which compiles only the steps it
// takes. wire_decode.cpp compiles the eager one (a message: the agent reads
// each request with it), wire_decode_deferring.cpp the other two (a reply,
// and the later build of its deferred maps). Apart, so that the compiler
// weighs the eager reader's inlining as if the others did not exist: in one
// file together, it kept the arena's bump, an entry's append and the
// reservation of a map's entries out of the eager reader's line, about 4%
// more instructions per message (measured with callgrind on bench_codec).
//
// Decoding msgpack into Lumo values in one pass over the body: each item is
// read, checked (its bytes there, its text UTF-8 without NUL, its place in
// the container allowed) and made into its object straight away, in the
// message's arena. Every limit is checked at the moment its item is seen,
// so a hostile body is refused before it can cost more than its own bytes.
//
// The arena keeps one copy of the body, and every key, string and data
// value of the message refers to its bytes there: nothing is copied per
// text. A text is NUL-terminated in the copy by overwriting the byte after
// it, which is the next item's first header byte (or the spare byte past
// the end): the decoder reads the original body, never the copy, and no
// text's bytes start before the header byte that precedes them.
//
// A map below the top level is checked in full but not built: it becomes a
// deferred dictionary (dictionary_object::defer) that knows where its
// entries stand in the copy, whose texts are left as they came. The first
// read of it builds its entries from there (build_deferred_entries), with
// this same decoder reading the copy itself: each text's NUL is then
// written only once the next item's header byte has been read, and the
// last one over the byte past the map (the header byte of what follows it,
// which nobody reads again: a deferred map keeps where its first entry
// starts, not its own header).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/wire_codec.h"
#include "contract/assert.h"
#include "object/array_object.h"
#include "object/dictionary_object.h"
#include "object/object_arena.h"
#include "object/scalar_objects.h"
#include "object/text_utf8.h"

namespace lumo::wire::reading {
// Each file that includes this has its own copy of the reader (internal
// linkage), so the compiler may inline a step used once into its one caller
// and needs no copy of it for anyone else.
namespace {

using namespace lumo::detail;

constexpr const char* truncated_reason = "truncated: the value needs more bytes than there are";
// Entries reserved up front for a container, whatever its header claims: a
// hostile header may claim 2^32 entries with no body behind it, and only up
// to max_depth containers are open at once, so this bounds what a body can
// make the decoder set aside before its bytes arrive.
constexpr uint32_t max_reserved_entries = 16;
// Open containers kept inside the decoder: messages rarely nest deeper, and
// deeper ones spill to the heap.
constexpr size_t inline_frames = 16;

// The steps of every item, kept inside the item loop: the calls around
// them would cost a large share of a short message's decoding.
#define LUMO_DECODE_STEP inline __attribute__((always_inline))

inline uint16_t load16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t load32(const unsigned char* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline uint64_t load64(const unsigned char* p) { return uint64_t{load32(p)} << 32 | load32(p + 4); }

// How a decoder goes about a body: building everything (a message), or
// deferring the maps below the top level (a reply), or building a deferred
// map from the arena's copy (reading the copy itself). One reader for all
// three; each compiles only the steps it takes.
enum class decode_mode { eager, deferring, building };

template <decode_mode Mode>
class decoder {
public:
    // `copy`: the arena's copy of the body, with one spare byte past it (the
    // body itself when building).
    decoder(const char* data, size_t length, uint32_t max_depth, object_arena* arena, char* copy)
        : begin_(reinterpret_cast<const unsigned char*>(data)),
          at_(begin_),
          end_(begin_ + length),
          max_depth_(max_depth),
          arena_(arena),
          copy_(copy) {}
    ~decoder() { lumo_release(root_); }
    decoder(const decoder&) = delete;
    decoder& operator=(const decoder&) = delete;

    // Reads the one value of the body; false with why() set when it is
    // refused.
    bool run();
    lumo_object_t take_root() { return std::exchange(root_, nullptr); }
    std::string& why() { return why_; }

    // For a deferred map's build: the body is that map's `count` entries,
    // read into `into` (not owned: take_root before the decoder goes).
    void start_in_map(dictionary_object* into, uint32_t count);

private:
    // An open container. A map counts its keys and values as items.
    // No initialisers: the frames kept inside the decoder are left as they
    // are until used, rather than written at every decode.
    struct frame {
        lumo_object_t container;  // null inside a deferred map
        uint64_t remaining;
        size_t at;  // where it starts in the body
        // A map's key waiting for its value. For a deferred map, whose keys
        // are not kept: where its entries start in the body, and how many.
        const char* key;
        uint32_t key_size;
        bool is_map;
        // Inside a deferred map (the map itself too): checked, not built.
        bool skip;
        // The deferred map itself.
        bool deferred;
    };

    bool fail(std::string reason) {
        why_ = std::move(reason);
        return false;
    }
    // A refusal of the item that starts at `item`, naming its offset.
    bool fail_at(const std::string& reason, const unsigned char* item) {
        return fail(reason + " at byte " + std::to_string(item - begin_));
    }
    bool truncated() { return fail(truncated_reason); }
    // 64-bit, so that a length near 2^32 plus its type byte cannot wrap on
    // a 32-bit build.
    bool have(uint64_t n) const { return static_cast<uint64_t>(end_ - at_) >= n; }
    // Where the body's byte at `p` is in the arena's copy.
    char* in_copy(const unsigned char* p) const { return copy_ + (p - begin_); }

    frame& top() { return frames_[depth_ - 1]; }
    // Whether the next item is a map's key.
    bool in_key_position() { return depth_ != 0 && top().is_map && top().remaining % 2 == 0; }
    // Whether the next item lies inside a deferred map: checked only.
    LUMO_DECODE_STEP bool skipping() {
        if constexpr (Mode != decode_mode::deferring) {
            return false;
        } else {
            return depth_ != 0 && top().skip;
        }
    }
    // An item of a deferred map is done with: counted, nothing kept.
    LUMO_DECODE_STEP bool skipped() {
        --top().remaining;
        close_finished();
        return true;
    }
    // The NUL after a kept text: now, or once the next item's header byte
    // has been read when the decoder reads the copy itself.
    LUMO_DECODE_STEP void terminate(char* at) {
        if constexpr (nul_later_) {
            pending_nul_ = at;
        } else {
            *at = '\0';
        }
    }
    void write_pending_nul() {
        if (pending_nul_ != nullptr) *std::exchange(pending_nul_, nullptr) = '\0';
    }
    // Opens a container: its frame on top.
    LUMO_DECODE_STEP frame& push(lumo_object_t container, uint64_t items, size_t at, bool is_map, bool skip);
    void spill();

    bool item() { return item_inline(); }
    // An object in the arena: by its maker, or by a deferred map's builder.
    template <class T, class... A>
    LUMO_DECODE_STEP T* make(A&&... args) {
        if constexpr (Mode == decode_mode::building) {
            return arena_->make_later<T>(std::forward<A>(args)...);
        } else {
            return arena_->make<T>(std::forward<A>(args)...);
        }
    }
    LUMO_DECODE_STEP bool item_inline();
    LUMO_DECODE_STEP bool text(const unsigned char* item, uint32_t size);
    bool ext(const unsigned char* item, uint32_t size);
    bool open(const unsigned char* item, uint32_t count, bool is_map);
    // Places a finished scalar (or a container just opened) in the open
    // container, or as the root.
    LUMO_DECODE_STEP void place(lumo_object_t value);
    // Closes every container whose items are all read.
    LUMO_DECODE_STEP void close_finished();
    template <class T, class... A>
    LUMO_DECODE_STEP bool scalar(const unsigned char* item, A&&... args);
    // nil and the bools: the shared immortal ones.
    LUMO_DECODE_STEP bool scalar_shared(const unsigned char* item, lumo_object_t shared);

    const unsigned char* const begin_;
    const unsigned char* at_;
    const unsigned char* const end_;
    const uint32_t max_depth_;
    object_arena* const arena_;
    char* const copy_;
    static constexpr bool defer_maps_ = Mode == decode_mode::deferring;
    // Reading the copy itself (a deferred map's build): see terminate.
    static constexpr bool nul_later_ = Mode == decode_mode::building;
    char* pending_nul_ = nullptr;
    lumo_object_t root_ = nullptr;  // owns everything placed
    bool done_ = false;             // the root value is complete
    std::string why_;

    frame inline_[inline_frames];
    frame* frames_ = inline_;
    std::vector<frame> spilled_;
    size_t depth_ = 0;
};

template <decode_mode Mode>
bool decoder<Mode>::run() {
    while (!done_) {
        if constexpr (Mode == decode_mode::deferring) {
            // Measured: this reader is cheaper with its item step inside
            // the loop, the eager one with it apart.
            if (!item_inline()) return false;
        } else {
            if (!item()) return false;
        }
    }
    write_pending_nul();
    // One value per body: what follows it is not ours to skip.
    if (at_ != end_) return fail("trailing bytes after the value");
    return true;
}

template <decode_mode Mode>
void decoder<Mode>::start_in_map(dictionary_object* into, uint32_t count) {
    root_ = into;
    into->reserve(std::min(count, max_reserved_entries));
    push(into, uint64_t{count} * 2, 0, true, false);
    close_finished();
}

template <decode_mode Mode>
LUMO_DECODE_STEP typename decoder<Mode>::frame& decoder<Mode>::push(lumo_object_t container, uint64_t items, size_t at, bool is_map,
                                               bool skip) {
    if ((depth_ == inline_frames && frames_ == inline_) || (frames_ != inline_ && depth_ == spilled_.size())) spill();
    frame& f = frames_[depth_++];
    f.container = container;
    f.remaining = items;
    f.at = at;
    f.key = nullptr;
    f.key_size = 0;
    f.is_map = is_map;
    if constexpr (defer_maps_) {
        f.skip = skip;
        f.deferred = false;
    }
    return f;
}

template <decode_mode Mode>
void decoder<Mode>::spill() {
    if (frames_ == inline_) {
        spilled_.assign(inline_, inline_ + inline_frames);
        spilled_.resize(std::min<size_t>(max_depth_, inline_frames * 4));
    } else {
        spilled_.resize(std::min<size_t>(max_depth_, spilled_.size() * 2));
    }
    frames_ = spilled_.data();
}

template <decode_mode Mode>
template <class T, class... A>
LUMO_DECODE_STEP bool decoder<Mode>::scalar(const unsigned char* item, A&&... args) {
    if (in_key_position()) return fail_at("a map key is not a string", item);
    if (skipping()) return skipped();
    place(make<T>(std::forward<A>(args)...));
    close_finished();
    return true;
}

template <decode_mode Mode>
LUMO_DECODE_STEP bool decoder<Mode>::scalar_shared(const unsigned char* item, lumo_object_t shared) {
    if (in_key_position()) return fail_at("a map key is not a string", item);
    if (skipping()) return skipped();
    place(shared);
    close_finished();
    return true;
}

template <decode_mode Mode>
LUMO_DECODE_STEP bool decoder<Mode>::text(const unsigned char* item, uint32_t size) {
    if (!have(size)) return truncated();
    const char* chars = reinterpret_cast<const char*>(at_);
    at_ += size;
    // The UTF-8 check refuses NUL too; only a refusal needs to know which.
    if (!is_utf8_text(chars, size)) {
        if (std::memchr(chars, 0, size) != nullptr) return fail_at("a key or string holds a NUL byte", item);
        return fail_at("a key or string is not UTF-8", item);
    }
    // Inside a deferred map a text is only checked: its bytes stay as they
    // came until the map is built.
    if (skipping()) return skipped();
    char* kept = in_copy(at_ - size);
    terminate(kept + size);
    if (in_key_position()) {
        // The dictionary keeps it with the value that follows.
        frame& f = top();
        f.key = kept;
        f.key_size = size;
        --f.remaining;
        return true;
    }
    return scalar<string_object>(item, stored_text::borrowed, kept, size_t{size});
}

template <decode_mode Mode>
bool decoder<Mode>::ext(const unsigned char* item, uint32_t size) {
    // at_ is on the type byte, the `size` data bytes after it.
    const auto type = static_cast<signed char>(*at_);
    const unsigned char* data = at_ + 1;
    at_ += size_t{size} + 1;
    // Type -1 is msgpack's timestamp; the platform has no time type.
    if (type == -1) return fail_at("a timestamp (ext type -1) cannot be held", item);
    if (type != 1) return fail_at("unknown ext type " + std::to_string(type), item);
    if (size != 8) return fail_at("a uint64 ext must hold exactly 8 bytes, not " + std::to_string(size), item);
    return scalar<uint64_object>(item, load64(data));
}

template <decode_mode Mode>
bool decoder<Mode>::open(const unsigned char* item, uint32_t count, bool is_map) {
    if (in_key_position()) return fail_at("a map key is not a string", item);
    if (depth_ >= max_depth_) return fail_at("nesting deeper than " + std::to_string(max_depth_), item);
    const uint64_t items = is_map ? uint64_t{count} * 2 : count;
    const size_t at = static_cast<size_t>(item - begin_);
    if (skipping()) {
        // Inside a deferred map: counted as its parent's item, checked
        // through, built with it.
        --top().remaining;
        push(nullptr, items, at, is_map, true);
    } else if (is_map && defer_maps_ && depth_ != 0) {
        auto* dictionary = make<dictionary_object>(&dictionary_type, arena_);
        place(dictionary);
        frame& f = push(dictionary, items, at, true, true);
        f.deferred = true;
        f.key = reinterpret_cast<const char*>(at_);
        f.key_size = count;
    } else {
        lumo_object_t container;
        if (is_map) {
            auto* dictionary = make<dictionary_object>(&dictionary_type, arena_);
            container = dictionary;
            place(container);
            dictionary->reserve(std::min(count, max_reserved_entries));
        } else {
            auto* array = make<array_object>(arena_);
            container = array;
            place(container);
            array->values.reserve(std::min(count, max_reserved_entries));
        }
        push(container, items, at, is_map, false);
    }
    close_finished();
    return true;
}

template <decode_mode Mode>
LUMO_DECODE_STEP void decoder<Mode>::place(lumo_object_t value) {
    if (depth_ == 0) {
        root_ = value;
        return;
    }
    frame& f = top();
    --f.remaining;
    if (f.is_map) {
        static_cast<dictionary_object*>(f.container)->append_decoded(f.key, f.key_size, value);
    } else {
        static_cast<array_object*>(f.container)->append_adopting(value);
    }
}

template <decode_mode Mode>
LUMO_DECODE_STEP void decoder<Mode>::close_finished() {
    while (depth_ != 0 && top().remaining == 0) {
        const frame& f = top();
        if constexpr (defer_maps_) {
            if (f.deferred) {
                // Checked through: built when first read, from the copy.
                static_cast<dictionary_object*>(f.container)
                    ->defer(in_copy(reinterpret_cast<const unsigned char*>(f.key)), in_copy(at_), f.key_size);
            } else if (f.is_map && !f.skip) {
                static_cast<dictionary_object*>(f.container)->finish_decoded();
            }
        } else if (f.is_map) {
            // Every key went through the text check.
            static_cast<dictionary_object*>(f.container)->finish_decoded();
        }
        --depth_;
    }
    // The root is done only once it is closed too.
    done_ = root_ != nullptr && depth_ == 0;
}

template <decode_mode Mode>
LUMO_DECODE_STEP bool decoder<Mode>::item_inline() {
    if (!have(1)) return truncated();
    const unsigned char* const item = at_;
    const unsigned char m = *at_++;
    // Read: the text before it may be terminated over it now.
    if constexpr (nul_later_) write_pending_nul();
    // The fixed forms first: the lengths and small numbers in the marker.
    if (m <= 0x7f) return scalar<int64_object>(item, int64_t{m});
    if (m >= 0xe0) return scalar<int64_object>(item, int64_t{static_cast<int8_t>(m)});
    if (m <= 0x8f) return open(item, m & 0x0f, true);
    if (m <= 0x9f) return open(item, m & 0x0f, false);
    if (m <= 0xbf) return text(item, m & 0x1f);
    // The rest carry a value or a length in the 1 to 8 bytes after the marker.
    static constexpr unsigned char extra[0x20] = {
        0, 0, 0, 0,  // c0 nil, c1 reserved, c2 false, c3 true
        1, 2, 4,     // c4-c6 bin 8/16/32
        1, 2, 4,     // c7-c9 ext 8/16/32 (then the type byte)
        4, 8,        // ca float32, cb float64
        1, 2, 4, 8,  // cc-cf uint 8-64
        1, 2, 4, 8,  // d0-d3 int 8-64
        1, 1, 1, 1, 1,  // d4-d8 fixext 1-16: the type byte
        1, 2, 4,     // d9-db str 8/16/32
        2, 4,        // dc-dd array 16/32
        2, 4,        // de-df map 16/32
    };
    const size_t n = extra[m - 0xc0];
    if (!have(n)) return truncated();
    const unsigned char* p = at_;
    at_ += n;
    const auto length = [&]() -> uint32_t { return n == 1 ? p[0] : n == 2 ? load16(p) : load32(p); };
    switch (m) {
        case 0xc0:
            return scalar_shared(item, shared_null());
        case 0xc1:
            return fail("malformed at byte " + std::to_string(item - begin_));
        case 0xc2:
        case 0xc3:
            return scalar_shared(item, shared_bool(m == 0xc3));
        case 0xc4:
        case 0xc5:
        case 0xc6: {
            const uint32_t size = length();
            if (!have(size)) return truncated();
            const unsigned char* bytes = at_;
            at_ += size;
            return scalar<data_object>(item, stored_text::borrowed, reinterpret_cast<unsigned char*>(in_copy(bytes)),
                                       size_t{size});
        }
        case 0xc7:
        case 0xc8:
        case 0xc9: {
            // The length counts the data after the type byte.
            const uint32_t size = length();
            if (!have(uint64_t{size} + 1)) return truncated();
            return ext(item, size);
        }
        case 0xca: {
            const uint32_t bits = load32(p);
            float f;
            std::memcpy(&f, &bits, sizeof f);
            return scalar<double_object>(item, static_cast<double>(f));
        }
        case 0xcb: {
            const uint64_t bits = load64(p);
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return scalar<double_object>(item, d);
        }
        case 0xcc:
            return scalar<int64_object>(item, int64_t{p[0]});
        case 0xcd:
            return scalar<int64_object>(item, int64_t{load16(p)});
        case 0xce:
            return scalar<int64_object>(item, int64_t{load32(p)});
        case 0xcf: {
            // Only cf can hold a value past INT64_MAX: that one is the
            // platform's uint64, as if it had come as the uint64 ext.
            const uint64_t v = load64(p);
            if (v > static_cast<uint64_t>(INT64_MAX)) return scalar<uint64_object>(item, v);
            return scalar<int64_object>(item, static_cast<int64_t>(v));
        }
        case 0xd0:
            return scalar<int64_object>(item, int64_t{static_cast<int8_t>(p[0])});
        case 0xd1:
            return scalar<int64_object>(item, int64_t{static_cast<int16_t>(load16(p))});
        case 0xd2:
            return scalar<int64_object>(item, int64_t{static_cast<int32_t>(load32(p))});
        case 0xd3:
            return scalar<int64_object>(item, static_cast<int64_t>(load64(p)));
        case 0xd4:
        case 0xd5:
        case 0xd6:
        case 0xd7:
        case 0xd8: {
            // fixext 1, 2, 4, 8, 16: the type byte was the one extra byte.
            at_ = p;
            const uint32_t size = 1u << (m - 0xd4);
            if (!have(uint64_t{size} + 1)) return truncated();
            return ext(item, size);
        }
        case 0xd9:
        case 0xda:
        case 0xdb:
            return text(item, length());
        case 0xdc:
        case 0xdd:
            return open(item, length(), false);
        default:  // de, df
            return open(item, length(), true);
    }
}

template <decode_mode Mode>
lumo_object_t decode_as(const char* data, size_t length, uint32_t max_depth, std::string* why) {
    std::string reason;
    if (data == nullptr) {
        if (why != nullptr) *why = truncated_reason;
        return nullptr;
    }
    try {
        // A typical request or reply's objects and entries and the copy
        // of its body take about five times its bytes, and a small one a
        // few hundred bytes besides: one block for the whole message.
        object_arena* arena = object_arena::create(length * 5 + 64);
        // Goes after the decoder (declared later), so that objects a failed
        // decode leaves behind are gone when the arena's hold is.
        struct hold_guard {
            object_arena* arena;
            ~hold_guard() { arena->release_hold(); }
        } hold{arena};
        auto* copy = static_cast<char*>(arena->allocate_apart(length + 1));
        if (length != 0) std::memcpy(copy, data, length);
        decoder<Mode> d(data, length, max_depth, arena, copy);
        if (d.run()) {
            lumo_object_t root = d.take_root();
            arena->set_root(root);
            return root;
        }
        reason = std::move(d.why());
    } catch (const std::bad_alloc&) {
        reason = "out of memory while decoding";
    }
    if (why != nullptr) *why = std::move(reason);
    return nullptr;
}

}  // namespace

// A reply, its maps below the top level deferred (wire_decode_deferring.cpp).
lumo_object_t decode_deferring(const char* data, size_t length, uint32_t max_depth, std::string* why);
}  // namespace lumo::wire::reading

#undef LUMO_DECODE_STEP
