// SPDX-License-Identifier: Apache-2.0
// Decoding msgpack into Lumo values through msgpack's visitor interface:
// objects are built on an explicit stack as the parser reports them, and
// every limit is checked at the moment its item is seen, so a hostile frame
// is refused before it can cost more than its own bytes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory_resource>
#include <msgpack.hpp>
#include <string_view>
#include <vector>

#include "codec/wire_codec.h"
#include "object/array_object.h"
#include "object/dictionary_object.h"
#include "object/object_arena.h"
#include "lumo/lumo_ref.h"
#include "object/scalar_objects.h"
#include "object/text_utf8.h"

namespace lumo::wire {

namespace {

using namespace lumo::detail;

constexpr const char* truncated_reason = "truncated: the value needs more bytes than there are";
// Entries reserved up front for a container, whatever its header claims: a
// hostile header may claim 2^32 entries with no body behind it, and only up
// to max_depth containers are open at once, so this bounds what a frame can
// make the decoder set aside before its bytes arrive.
constexpr uint32_t max_reserved_entries = 16;
// Stack frames kept inside the visitor: messages rarely nest deeper, and
// deeper ones spill to the heap.
constexpr size_t reserved_stack_frames = 8;

// With `Locate`, every item's offset is tracked so that a refusal can say
// where its value starts. That costs a little on every item of every body,
// so the first pass does without, and only a body refused for one of its
// values is parsed again, locating (the same item fails first).
template <bool Locate>
class decode_visitor {
public:
    decode_visitor(const char* data, uint32_t max_depth, object_arena* arena)
        : data_(reinterpret_cast<const unsigned char*>(data)), max_depth_(max_depth), arena_(arena) {}

    // The decoded value, once parsing has succeeded.
    lumo_ref take_root() { return std::move(root_); }
    bool complete() const { return root_ != nullptr && stack_.empty(); }
    const std::string& why() const { return why_; }
    bool failed() const { return !why_.empty(); }
    // Whether the refusal is of one value, whose offset a locating pass
    // would add.
    bool refused_a_value() const { return refused_a_value_; }

    bool visit_nil() { return place(lumo_ref(shared_null()), step(0)); }
    bool visit_boolean(bool v) { return place(lumo_ref(shared_bool(v)), step(0)); }
    // Every msgpack unsigned form is taken; what does not fit int64 (only
    // cf can hold such a value) is the platform's uint64, as if it had come
    // as the uint64 ext.
    bool visit_positive_integer(uint64_t v) {
        const size_t at = step(0);
        if (v > static_cast<uint64_t>(INT64_MAX)) return place(make<uint64_object>(v), at);
        return place(make<int64_object>(static_cast<int64_t>(v)), at);
    }
    bool visit_negative_integer(int64_t v) { return place(make<int64_object>(v), step(0)); }
    bool visit_float32(float v) { return place(make<double_object>(static_cast<double>(v)), step(0)); }
    bool visit_float64(double v) { return place(make<double_object>(v), step(0)); }
    bool visit_str(const char* v, uint32_t size);
    bool visit_bin(const char* v, uint32_t size) { return place(make<data_object>(v, size), step(size)); }
    bool visit_ext(const char* v, uint32_t size);

    // The claimed count is only trusted up to max_reserved_entries.
    bool start_array(uint32_t claimed) {
        const size_t at = step(0);
        auto* array = arena_->make<array_object>();
        if (!open(array, at)) return false;
        array->values.reserve(std::min(claimed, max_reserved_entries));
        return true;
    }
    bool start_array_item() { return true; }
    bool end_array_item() { return true; }
    bool end_array() { return close(); }
    bool start_map(uint32_t claimed) {
        const size_t at = step(0);
        auto* dictionary = arena_->make<dictionary_object>(&dictionary_type, arena_);
        if (!open(dictionary, at)) return false;
        dictionary->reserve(std::min(claimed, max_reserved_entries));
        return true;
    }
    bool start_map_key() {
        stack_.back().expecting_key = true;
        return true;
    }
    bool end_map_key() { return true; }
    bool start_map_value() {
        stack_.back().expecting_key = false;
        return true;
    }
    bool end_map_value() { return true; }
    bool end_map() { return close(); }

    void parse_error(size_t, size_t error_offset) {
        if (!failed()) why_ = "malformed at byte " + std::to_string(error_offset);
    }
    void insufficient_bytes(size_t, size_t) {
        if (!failed()) why_ = truncated_reason;
    }

    bool fail(std::string reason) {
        if (!failed()) why_ = std::move(reason);
        return false;
    }
    // A refusal of the value that starts at byte `at` of the body.
    bool fail_at(const std::string& reason, size_t at) {
        if (failed()) return false;
        refused_a_value_ = true;
        if constexpr (Locate) return fail(reason + " at byte " + std::to_string(at));
        return fail(reason);
    }

private:
    struct frame {
        lumo_ref container;
        size_t at = 0;  // where the container starts in the body
        bool expecting_key = false;
        // Points into the input, which outlives the parse; the dictionary
        // makes the one copy of it.
        std::string_view key;
    };

    // Every object of the message goes in the message's arena.
    template <class T, class... A>
    lumo_ref make(A&&... args) {
        return lumo_ref::adopt(arena_->make<T>(std::forward<A>(args)...));
    }
    bool in_key_position() const { return !stack_.empty() && stack_.back().expecting_key; }
    // The parser reports the items of the body in the order they lie in it,
    // so each starts where the one before ended: `step` returns the offset
    // of the item being reported and moves past its header (and, for str,
    // bin and ext, its `payload` bytes), so that a refusal can say where.
    size_t step(uint32_t payload) {
        if constexpr (!Locate) return payload;  // unused
        const size_t at = next_;
        next_ += header_bytes(data_[at]) + payload;
        return at;
    }
    static size_t header_bytes(unsigned char marker);
    bool open(lumo_object_t container, size_t at);
    bool close();
    bool place(lumo_ref value, size_t at);

    const unsigned char* const data_;
    size_t next_ = 0;  // the offset of the next item to be reported
    const uint32_t max_depth_;
    object_arena* const arena_;
    // Declared before the stack, which allocates from it.
    alignas(frame) std::byte inline_frames_[reserved_stack_frames * sizeof(frame)];
    std::pmr::monotonic_buffer_resource frame_memory_{inline_frames_, sizeof inline_frames_};
    std::pmr::vector<frame> stack_{&frame_memory_};
    lumo_ref root_;
    std::string why_;
    bool refused_a_value_ = false;
};

// Bytes each msgpack marker's header takes, with the value itself for the
// scalars. Fixed forms (positive and negative fixint, fixmap, fixarray,
// fixstr), nil, the bools and the fixext markers are one byte; the rest
// carry their value or length in the bytes after the marker. A table, as
// this runs once per item of every body.
constexpr std::array<uint8_t, 256> kHeaderBytes = [] {
    std::array<uint8_t, 256> sizes{};
    for (auto& size : sizes) size = 1;
    for (const int marker : {0xc4, 0xc7, 0xcc, 0xd0, 0xd9}) sizes[marker] = 2;  // 8-bit
    for (const int marker : {0xc5, 0xc8, 0xcd, 0xd1, 0xda, 0xdc, 0xde}) sizes[marker] = 3;  // 16-bit
    for (const int marker : {0xc6, 0xc9, 0xca, 0xce, 0xd2, 0xdb, 0xdd, 0xdf}) sizes[marker] = 5;  // 32-bit
    for (const int marker : {0xcb, 0xcf, 0xd3}) sizes[marker] = 9;  // 64-bit
    return sizes;
}();

template <bool Locate>
size_t decode_visitor<Locate>::header_bytes(unsigned char marker) {
    return kHeaderBytes[marker];
}

template <bool Locate>
bool decode_visitor<Locate>::visit_str(const char* v, uint32_t size) {
    const size_t at = step(size);
    // The UTF-8 check refuses NUL too; only a refusal needs to know which.
    if (!is_utf8_text(v, size)) {
        if (std::memchr(v, 0, size) != nullptr) return fail_at("a key or string holds a NUL byte", at);
        return fail_at("a key or string is not UTF-8", at);
    }
    if (in_key_position()) {
        frame& top = stack_.back();
        top.key = std::string_view(v, size);
        // A key is followed by its value, never by another key.
        top.expecting_key = false;
        return true;
    }
    return place(make<string_object>(std::string_view(v, size), true, arena_), at);
}

template <bool Locate>
bool decode_visitor<Locate>::visit_ext(const char* v, uint32_t size) {
    // `v` starts with the ext type byte; `size` counts it. The parser never
    // reports an ext without its type byte.
    const size_t at = step(size);
    if (size < 1) return fail_at("malformed ext", at);
    const auto ext_type = static_cast<signed char>(v[0]);
    // Type -1 is msgpack's timestamp; the platform has no time type.
    if (ext_type == -1) return fail_at("a timestamp (ext type -1) cannot be held", at);
    if (ext_type != 1) return fail_at("unknown ext type " + std::to_string(ext_type), at);
    if (size != 9) return fail_at("a uint64 ext must hold exactly 8 bytes, not " + std::to_string(size - 1), at);
    uint64_t value = 0;
    for (uint32_t i = 1; i < 9; ++i) value = (value << 8) | static_cast<unsigned char>(v[i]);
    return place(make<uint64_object>(value), at);
}

template <bool Locate>
bool decode_visitor<Locate>::open(lumo_object_t container, size_t at) {
    lumo_ref owned = lumo_ref::adopt(container);
    if (in_key_position()) return fail_at("a map key is not a string", at);
    if (stack_.size() >= max_depth_) return fail_at("nesting deeper than " + std::to_string(max_depth_), at);
    if (stack_.capacity() == 0) stack_.reserve(reserved_stack_frames);
    stack_.push_back(frame{std::move(owned), at, false, {}});
    return true;
}

template <bool Locate>
bool decode_visitor<Locate>::close() {
    lumo_ref done = std::move(stack_.back().container);
    const size_t at = stack_.back().at;
    stack_.pop_back();
    // Every key went through visit_str's check.
    if (done->type == &dictionary_type) static_cast<dictionary_object*>(done.get())->set_keys_checked();
    return place(std::move(done), at);
}

template <bool Locate>
bool decode_visitor<Locate>::place(lumo_ref value, size_t at) {
    if (stack_.empty()) {
        if (root_ != nullptr) return fail("more than one value");
        root_ = std::move(value);
        return true;
    }
    frame& top = stack_.back();
    if (top.expecting_key) return fail_at("a map key is not a string", at);
    if (top.container->type == &array_type) {
        static_cast<array_object*>(top.container.get())->append_adopting(value.release());
    } else {
        static_cast<dictionary_object*>(top.container.get())->set_adopting(top.key, value.release(), arena_);
    }
    return true;
}

// One pass over the body; null with `reason` set when it is refused.
template <bool Locate>
lumo_object_t decode_pass(const char* data, size_t length, uint32_t max_depth, std::string& reason,
                          bool& refused_a_value) {
    try {
        // A typical request or reply's objects, texts and entries take
        // about five times its bytes (a 315-byte reply: 1520 bytes on
        // x86-64): one block for the whole message.
        object_arena* arena = object_arena::create(length * 5 + 64);
        // Goes after the visitor (declared later), so that objects a
        // failed decode leaves behind are gone when the arena's hold is.
        struct hold_guard {
            object_arena* arena;
            ~hold_guard() { arena->release_hold(); }
        } hold{arena};
        decode_visitor<Locate> visitor(data, max_depth, arena);
        size_t offset = 0;
        const bool parsed = data != nullptr && msgpack::parse(data, length, offset, visitor);
        refused_a_value = visitor.refused_a_value();
        if (data == nullptr) {
            reason = truncated_reason;
        } else if (!parsed || visitor.failed() || !visitor.complete()) {
            reason = visitor.failed() ? visitor.why() : "malformed";
        } else if (offset != length) {
            // msgpack stops after one value and leaves the rest unread.
            reason = "trailing bytes after the value";
        } else {
            return visitor.take_root().release();
        }
    } catch (const msgpack::ext_size_overflow&) {
        // An ext32 header claiming 0xFFFFFFFF bytes: a 32-bit build's parser
        // throws where a 64-bit one reports the bytes missing. Same verdict.
        reason = truncated_reason;
    } catch (const std::bad_alloc&) {
        reason = "out of memory while decoding";
    } catch (const std::exception& e) {
        reason = std::string("malformed: ") + e.what();
    } catch (...) {
        reason = "malformed";
    }
    return nullptr;
}

}  // namespace

lumo_object_t decode(const char* data, size_t length, uint32_t max_depth, std::string* why) {
    std::string reason;
    bool refused_a_value = false;
    if (lumo_object_t value = decode_pass<false>(data, length, max_depth, reason, refused_a_value)) return value;
    if (refused_a_value && why != nullptr) {
        // The same bytes again, now saying where the refused value starts.
        reason.clear();
        decode_pass<true>(data, length, max_depth, reason, refused_a_value);
    }
    if (why != nullptr) *why = reason;
    return nullptr;
}

}  // namespace lumo::wire
