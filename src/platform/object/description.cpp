// SPDX-License-Identifier: Apache-2.0
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>
#include <vector>

#include "object/describe_text.h"
#include "object/escaped_text.h"

namespace lumo::detail {

// What one description has seen so far: the containers being described (to
// spot cycles), every container already shown, and the entries shown in
// total and in distinct containers (to bound repeats).
struct container_scope::context {
    // Used as a stack: only containers shown in full are pushed, and each scope's destructor pops
    // its own, so scopes must end in the reverse order of their creation.
    std::vector<const lumo_object*> open;
    std::unordered_set<const lumo_object*> shown;
    size_t distinct_entries = 0;
    size_t shown_entries = 0;
};

namespace {

// Points into the context owned by the outermost scope of the running description; null makes the
// next scope create one.
thread_local container_scope::context* current_context = nullptr;

}  // namespace

void append_quoted(std::string& out, const char* text, size_t length) {
    append_escaped_text(out, text, length, text_quoting::quoted);
}

// A negative level counts as 0, since the cast would turn it into a huge length.
void append_indent(std::string& out, int indent) { out.append(static_cast<size_t>(indent < 0 ? 0 : indent), '\t'); }

void append_count(std::string& out, size_t count, const char* one, const char* many) {
    out += std::to_string(count);
    out.push_back(' ');
    out += count == 1 ? one : many;
}

void describe_nested(std::string& out, const lumo_object* value, int indent) {
    if (value == nullptr) {
        out += "(null)";
    } else {
        value->describe(out, indent);
    }
}

container_scope::container_scope(const lumo_object* container, int indent, size_t entries) {
    if (current_context == nullptr) {
        owned_ = std::make_unique<context>();
        current_context = owned_.get();
    }
    try {
        decide(container, indent, entries);
    } catch (...) {
        // A constructor that throws gets no destructor call, yet owned_ still frees the context,
        // so the pointer must be cleared here or it would dangle.
        if (owned_ != nullptr) current_context = nullptr;
        throw;
    }
}

void container_scope::decide(const lumo_object* container, int indent, size_t entries) {
    context& seen = *current_context;
    // An open container is already in `shown`, so this test must come first or a cycle would pass
    // for a repeat and be followed again.
    for (const lumo_object* open : seen.open) {
        if (open == container) {
            view_ = container_view::cycle;
            return;
        }
    }
    // Returns before recording the container, so a later, shallower meeting still counts as its
    // first.
    if (indent >= max_described_depth) {
        view_ = container_view::too_deep;
        return;
    }
    // A first meeting is never refused. Example: an array of 20 places all holding one array of
    // 100 entries gives 120 distinct entries and a limit of 120 * 4 + 1024 = 1504. Fourteen
    // showings bring the total to 20 + 1400 = 1420; the fifteenth would reach 1520 and is elided.
    if (seen.shown.insert(container).second) {
        seen.distinct_entries += entries;
    } else if (seen.shown_entries + entries > seen.distinct_entries * repeat_factor + repeat_allowance) {
        view_ = container_view::shown_above;
        return;
    }
    seen.shown_entries += entries;
    seen.open.push_back(container);
}

container_scope::~container_scope() {
    if (view_ == container_view::full) current_context->open.pop_back();
    if (owned_ != nullptr) current_context = nullptr;
}

void container_scope::append_elided(std::string& out, char open, char close) const {
    out.push_back(' ');
    out.push_back(open);
    switch (view_) {
        case container_view::too_deep: out += " ... "; break;
        case container_view::cycle: out += " ... cycle "; break;
        case container_view::shown_above: out += " ... shown above "; break;
        case container_view::full: break;
    }
    out.push_back(close);
}

}  // namespace lumo::detail

namespace {

// Each description starts afresh, even one made from inside another's
// describe (a connection describing what it holds, say).
class fresh_description {
public:
    fresh_description() : saved_(lumo::detail::current_context) { lumo::detail::current_context = nullptr; }
    ~fresh_description() { lumo::detail::current_context = saved_; }
    fresh_description(const fresh_description&) = delete;
    fresh_description& operator=(const fresh_description&) = delete;

private:
    lumo::detail::container_scope::context* saved_;
};

}  // namespace

// The caller owns the returned text and releases it with free(). Null means that memory ran out; a
// null object still gives a text.
char* lumo_copy_description(lumo_object_t object) {
    try {
        fresh_description scope;
        std::string text;
        lumo::detail::describe_nested(text, object, 0);
        char* copy = static_cast<char*>(std::malloc(text.size() + 1));
        if (copy == nullptr) return nullptr;
        std::memcpy(copy, text.c_str(), text.size() + 1);
        return copy;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
