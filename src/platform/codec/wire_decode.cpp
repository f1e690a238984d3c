// SPDX-License-Identifier: Apache-2.0
// Decoding msgpack into Lumo values through msgpack's visitor interface:
// objects are built on an explicit stack as the parser reports them, and
// every limit is checked at the moment its item is seen, so a hostile frame
// is refused before it can cost more than its own bytes.
#include <algorithm>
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
#include "object/object_ref.h"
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

class decode_visitor {
public:
    decode_visitor(uint32_t max_depth, object_arena* arena) : max_depth_(max_depth), arena_(arena) {}

    // The decoded value, once parsing has succeeded.
    object_ref take_root() { return std::move(root_); }
    bool complete() const { return root_ != nullptr && stack_.empty(); }
    const std::string& why() const { return why_; }
    bool failed() const { return !why_.empty(); }

    bool visit_nil() { return place(object_ref(shared_null())); }
    bool visit_boolean(bool v) { return place(object_ref(shared_bool(v))); }
    bool visit_positive_integer(uint64_t v) {
        if (v > static_cast<uint64_t>(INT64_MAX)) return fail("an integer above INT64_MAX must be sent as uint64");
        return place(make<int64_object>(static_cast<int64_t>(v)));
    }
    bool visit_negative_integer(int64_t v) { return place(make<int64_object>(v)); }
    bool visit_float32(float v) { return place(make<double_object>(static_cast<double>(v))); }
    bool visit_float64(double v) { return place(make<double_object>(v)); }
    bool visit_str(const char* v, uint32_t size);
    bool visit_bin(const char* v, uint32_t size) { return place(make<data_object>(v, size)); }
    bool visit_ext(const char* v, uint32_t size);

    // The claimed count is only trusted up to max_reserved_entries.
    bool start_array(uint32_t claimed) {
        auto* array = arena_->make<array_object>();
        if (!open(array)) return false;
        array->values.reserve(std::min(claimed, max_reserved_entries));
        return true;
    }
    bool start_array_item() { return true; }
    bool end_array_item() { return true; }
    bool end_array() { return close(); }
    bool start_map(uint32_t claimed) {
        auto* dictionary = arena_->make<dictionary_object>(&dictionary_type, arena_);
        if (!open(dictionary)) return false;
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

private:
    struct frame {
        object_ref container;
        bool expecting_key = false;
        // Points into the input, which outlives the parse; the dictionary
        // makes the one copy of it.
        std::string_view key;
    };

    // Every object of the message goes in the message's arena.
    template <class T, class... A>
    object_ref make(A&&... args) {
        return adopt(arena_->make<T>(std::forward<A>(args)...));
    }
    bool in_key_position() const { return !stack_.empty() && stack_.back().expecting_key; }
    bool open(lumo_object_t container);
    bool close();
    bool place(object_ref value);

    const uint32_t max_depth_;
    object_arena* const arena_;
    // Declared before the stack, which allocates from it.
    alignas(frame) std::byte inline_frames_[reserved_stack_frames * sizeof(frame)];
    std::pmr::monotonic_buffer_resource frame_memory_{inline_frames_, sizeof inline_frames_};
    std::pmr::vector<frame> stack_{&frame_memory_};
    object_ref root_;
    std::string why_;
};

bool decode_visitor::visit_str(const char* v, uint32_t size) {
    // The UTF-8 check refuses NUL too; only a refusal needs to know which.
    if (!is_utf8_text(v, size)) {
        if (std::memchr(v, 0, size) != nullptr) return fail("a key or string holds a NUL byte");
        return fail("a key or string is not UTF-8");
    }
    if (in_key_position()) {
        frame& top = stack_.back();
        top.key = std::string_view(v, size);
        // A key is followed by its value, never by another key.
        top.expecting_key = false;
        return true;
    }
    return place(make<string_object>(std::string_view(v, size), true, arena_));
}

bool decode_visitor::visit_ext(const char* v, uint32_t size) {
    // `v` starts with the ext type byte; `size` counts it.
    if (size < 1) return fail("malformed ext");
    const auto ext_type = static_cast<signed char>(v[0]);
    if (ext_type != 1) return fail("unknown ext type " + std::to_string(ext_type));
    if (size != 9) return fail("a uint64 ext must hold exactly 8 bytes");
    uint64_t value = 0;
    for (uint32_t i = 1; i < 9; ++i) value = (value << 8) | static_cast<unsigned char>(v[i]);
    return place(make<uint64_object>(value));
}

bool decode_visitor::open(lumo_object_t container) {
    object_ref owned = adopt(container);
    if (in_key_position()) return fail("a map key is not a string");
    if (stack_.size() >= max_depth_) return fail("nesting deeper than " + std::to_string(max_depth_));
    if (stack_.capacity() == 0) stack_.reserve(reserved_stack_frames);
    stack_.push_back(frame{std::move(owned), false, {}});
    return true;
}

bool decode_visitor::close() {
    object_ref done = std::move(stack_.back().container);
    stack_.pop_back();
    // Every key went through visit_str's check.
    if (done->type == &dictionary_type) static_cast<dictionary_object*>(done.get())->set_keys_checked();
    return place(std::move(done));
}

bool decode_visitor::place(object_ref value) {
    if (stack_.empty()) {
        if (root_ != nullptr) return fail("more than one value");
        root_ = std::move(value);
        return true;
    }
    frame& top = stack_.back();
    if (top.expecting_key) return fail("a map key is not a string");
    if (top.container->type == &array_type) {
        static_cast<array_object*>(top.container.get())->append_adopting(value.release());
    } else {
        static_cast<dictionary_object*>(top.container.get())->set_adopting(top.key, value.release(), arena_);
    }
    return true;
}

}  // namespace

lumo_object_t decode(const char* data, size_t length, uint32_t max_depth, std::string* why) {
    std::string reason;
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
        decode_visitor visitor(max_depth, arena);
        size_t offset = 0;
        const bool parsed = data != nullptr && msgpack::parse(data, length, offset, visitor);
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
    if (why != nullptr) *why = reason;
    return nullptr;
}

}  // namespace lumo::wire
