// SPDX-License-Identifier: Apache-2.0
// Decoding a message: every message, a request or a reply, is read with
// this one decoder and built whole.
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
// Internal linkage, so the compiler may inline a step used once into its one
// caller and needs no copy of it for anyone else.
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

class decoder {
public:
    // `copy`: the arena's copy of the body, with one spare byte past it.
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

private:
    // An open container. A map counts its keys and values as items.
    // No initialisers: the frames kept inside the decoder are left as they
    // are until used, rather than written at every decode.
    struct frame {
        lumo_object_t container;
        uint64_t remaining;
        size_t at;  // where it starts in the body
        // A map's key waiting for its value.
        const char* key;
        uint32_t key_size;
        bool is_map;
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
    LUMO_DECODE_STEP bool in_key_position() { return depth_ != 0 && top().is_map && top().remaining % 2 == 0; }
    // Opens a container: its frame on top.
    LUMO_DECODE_STEP void push(lumo_object_t container, uint64_t items, size_t at, bool is_map);
    void spill();

    // Measured: the item step apart from the loop that calls it is cheaper.
    bool item() { return item_inline(); }
    template <class T, class... A>
    LUMO_DECODE_STEP T* make(A&&... args) {
        return arena_->make<T>(std::forward<A>(args)...);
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
    lumo_object_t root_ = nullptr;  // owns everything placed
    bool done_ = false;             // the root value is complete
    std::string why_;

    frame inline_[inline_frames];
    frame* frames_ = inline_;
    std::vector<frame> spilled_;
    size_t depth_ = 0;
};

bool decoder::run() {
    while (!done_) {
        if (!item()) return false;
    }
    // One value per body: what follows it is not ours to skip.
    if (at_ != end_) return fail("trailing bytes after the value");
    return true;
}

LUMO_DECODE_STEP void decoder::push(lumo_object_t container, uint64_t items, size_t at, bool is_map) {
    if ((depth_ == inline_frames && frames_ == inline_) || (frames_ != inline_ && depth_ == spilled_.size())) spill();
    frame& f = frames_[depth_++];
    f.container = container;
    f.remaining = items;
    f.at = at;
    f.key = nullptr;
    f.key_size = 0;
    f.is_map = is_map;
}

void decoder::spill() {
    if (frames_ == inline_) {
        spilled_.assign(inline_, inline_ + inline_frames);
        spilled_.resize(std::min<size_t>(max_depth_, inline_frames * 4));
    } else {
        spilled_.resize(std::min<size_t>(max_depth_, spilled_.size() * 2));
    }
    frames_ = spilled_.data();
}

template <class T, class... A>
LUMO_DECODE_STEP bool decoder::scalar(const unsigned char* item, A&&... args) {
    if (in_key_position()) return fail_at("a map key is not a string", item);
    place(make<T>(std::forward<A>(args)...));
    close_finished();
    return true;
}

LUMO_DECODE_STEP bool decoder::scalar_shared(const unsigned char* item, lumo_object_t shared) {
    if (in_key_position()) return fail_at("a map key is not a string", item);
    place(shared);
    close_finished();
    return true;
}

LUMO_DECODE_STEP bool decoder::text(const unsigned char* item, uint32_t size) {
    if (!have(size)) return truncated();
    const char* chars = reinterpret_cast<const char*>(at_);
    at_ += size;
    // The UTF-8 check refuses NUL too; only a refusal needs to know which.
    if (!is_utf8_text(chars, size)) {
        if (std::memchr(chars, 0, size) != nullptr) return fail_at("a key or string holds a NUL byte", item);
        return fail_at("a key or string is not UTF-8", item);
    }
    char* kept = in_copy(at_ - size);
    kept[size] = '\0';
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

bool decoder::ext(const unsigned char* item, uint32_t size) {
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

bool decoder::open(const unsigned char* item, uint32_t count, bool is_map) {
    if (in_key_position()) return fail_at("a map key is not a string", item);
    if (depth_ >= max_depth_) return fail_at("nesting deeper than " + std::to_string(max_depth_), item);
    const uint64_t items = is_map ? uint64_t{count} * 2 : count;
    const size_t at = static_cast<size_t>(item - begin_);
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
    push(container, items, at, is_map);
    close_finished();
    return true;
}

LUMO_DECODE_STEP void decoder::place(lumo_object_t value) {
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

LUMO_DECODE_STEP void decoder::close_finished() {
    while (depth_ != 0 && top().remaining == 0) {
        const frame& f = top();
        if (f.is_map) {
            // Every key went through the text check.
            static_cast<dictionary_object*>(f.container)->finish_decoded();
        }
        --depth_;
    }
    // The root is done only once it is closed too.
    done_ = root_ != nullptr && depth_ == 0;
}

LUMO_DECODE_STEP bool decoder::item_inline() {
    if (!have(1)) return truncated();
    const unsigned char* const item = at_;
    const unsigned char m = *at_++;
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

lumo_object_t decode_body(const char* data, size_t length, uint32_t max_depth, std::string* why) {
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
        decoder d(data, length, max_depth, arena, copy);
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
}  // namespace lumo::wire::reading

#undef LUMO_DECODE_STEP

namespace lumo::wire {

lumo_object_t decode(const char* data, size_t length, uint32_t max_depth, std::string* why) {
    return reading::decode_body(data, length, max_depth, why);
}

}  // namespace lumo::wire
