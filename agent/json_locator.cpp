// SPDX-License-Identifier: Apache-2.0
#include "json_locator.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>
#include <vector>

namespace velk::agent {

line_index::line_index(std::string_view text) : size_(text.size()) {
    starts_.push_back(0);
    for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
        starts_.push_back(at + 1);
    }
}

void line_index::locate(size_t offset, size_t& line, size_t& column) const {
    offset = std::min(offset, size_);
    // The last line start at or before `offset`.
    const auto after = std::upper_bound(starts_.begin(), starts_.end(), offset);
    const size_t index = static_cast<size_t>(after - starts_.begin()) - 1;
    line = index + 1;
    column = offset - starts_[index] + 1;
}

namespace {

// Walks the text for the parser and publishes how far it has read, so that
// each parse event can be tied to a place in the text.
class reading_iterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    reading_iterator(const char* at, const char** cursor) : at_(at), cursor_(cursor) {}
    reference operator*() const { return *at_; }
    reading_iterator& operator++() {
        ++at_;
        *cursor_ = at_;
        return *this;
    }
    reading_iterator operator++(int) {
        reading_iterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const reading_iterator& other) const { return at_ == other.at_; }

private:
    const char* at_;
    const char** cursor_;
};

// Runs nlohmann's SAX parser over `text` with `handler`, which sees through
// `cursor` how far the text has been read.
template <class Handler>
bool sax_parse_text(std::string_view text, const char** cursor, Handler& handler) {
    *cursor = text.data();
    return json::sax_parse(reading_iterator(text.data(), cursor), reading_iterator(text.data() + text.size(), cursor),
                           &handler, nlohmann::json::input_format_t::json, true, true);
}

// The offset of the last character the parser has read: the end of the
// token just seen (or, after a number, the character that ended it).
size_t last_read_offset(std::string_view text, const char* cursor) {
    const size_t read = static_cast<size_t>(cursor - text.data());
    return read == 0 ? 0 : read - 1;
}

using entry_list = json::object_t::Container;  // an ordered map's entries, in order

// The keys of one object being built, to tell a key given twice: a look
// through the entries while they are few, an index of them (positions in
// the entries, hashed by their keys, so nothing is copied) past that.
class object_keys {
public:
    explicit object_keys(const entry_list& entries)
        : entries_(&entries), index_(0, by_key{&entries}, same_key{&entries}) {}

    // Whether `key` is not among the entries yet.
    bool is_new(const std::string& key) {
        const size_t count = entries_->size();
        if (count < kLookThrough) {
            for (const auto& entry : *entries_) {
                if (entry.first == key) return false;
            }
            return true;
        }
        if (index_.empty()) {
            for (size_t i = 0; i < count; ++i) index_.insert(i);
        }
        return index_.find(std::string_view(key)) == index_.end();
    }
    // The entry at the end was just added.
    void added() {
        if (!index_.empty()) index_.insert(entries_->size() - 1);
    }

private:
    static constexpr size_t kLookThrough = 16;

    struct by_key {
        using is_transparent = void;
        const entry_list* entries;
        size_t operator()(size_t at) const { return (*this)(std::string_view((*entries)[at].first)); }
        size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    struct same_key {
        using is_transparent = void;
        const entry_list* entries;
        std::string_view key(size_t at) const { return (*entries)[at].first; }
        bool operator()(size_t a, size_t b) const { return key(a) == key(b); }
        bool operator()(std::string_view a, size_t b) const { return a == key(b); }
        bool operator()(size_t a, std::string_view b) const { return key(a) == b; }
    };

    const entry_list* entries_;
    std::unordered_set<size_t, by_key, same_key> index_;
};

// Builds the value from the parse events. nlohmann's own builder inserts
// each key by searching the object's entries (an ordered map is a vector),
// which made an object of n entries cost n * n / 2 comparisons: here each
// entry is appended, after object_keys has refused a key given twice.
class dom_builder {
public:
    explicit dom_builder(json& root) : root_(root) {}

    template <class Value>
    bool value(Value&& v) {
        (void)place(json(std::forward<Value>(v)));
        return true;
    }
    bool start(json::value_t kind) {
        json* container = place(json(kind));
        containers_.push_back(container);
        if (kind == json::value_t::object) objects_.emplace_back(container->get_ref<json::object_t&>());
        return true;
    }
    // False, with nothing added, for a key the object has already.
    bool key(const std::string& key) {
        object_keys& keys = objects_.back();
        if (!keys.is_new(key)) return false;
        entry_list& entries = containers_.back()->get_ref<json::object_t&>();
        entries.emplace_back(key, json());
        keys.added();
        slot_ = &entries.back().second;
        return true;
    }
    bool end() {
        if (containers_.back()->is_object()) objects_.pop_back();
        containers_.pop_back();
        return true;
    }

private:
    // Puts `v` where the next value goes (the root, the end of the array
    // open now, or the entry whose key came last) and returns where it is.
    // Containers below it do not grow while it is open, so the address
    // holds.
    json* place(json&& v) {
        if (containers_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        json* top = containers_.back();
        if (top->is_array()) {
            json::array_t& items = top->get_ref<json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }

    json& root_;
    std::vector<json*> containers_;
    std::vector<object_keys> objects_;  // one per object in containers_
    json* slot_ = nullptr;
};

// Builds the value (dom_builder), refusing keys given twice in one object
// and nesting past max_json_depth.
class checking_handler {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    checking_handler(std::string_view text, const char** cursor, located_json& out, json_text_error& error)
        : text_(text), cursor_(cursor), error_(error), builder_(out.value) {}

    bool null() { return builder_.value(nullptr); }
    bool boolean(bool value) { return builder_.value(value); }
    bool number_integer(number_integer_t value) { return builder_.value(value); }
    bool number_unsigned(number_unsigned_t value) { return builder_.value(value); }
    bool number_float(number_float_t value, const string_t&) { return builder_.value(value); }
    bool string(string_t& value) { return builder_.value(std::move(value)); }
    bool binary(binary_t& value) { return builder_.value(json::binary(std::move(value))); }

    bool start_object(std::size_t) { return open_container() && builder_.start(json::value_t::object); }
    bool key(string_t& key) {
        if (!builder_.key(key)) {
            fail_here("the key \"" + key + "\" is given twice in one object");
            return false;
        }
        return true;
    }
    bool end_object() {
        --depth_;
        return builder_.end();
    }
    bool start_array(std::size_t) { return open_container() && builder_.start(json::value_t::array); }
    bool end_array() {
        --depth_;
        return builder_.end();
    }

    bool parse_error(std::size_t position, const std::string& /*last_token*/, const nlohmann::json::exception& ex) {
        // The parser counts characters read; the offending one is the last.
        line_index(text_).locate(position == 0 ? 0 : position - 1, error_.line, error_.column);
        error_.problem = strip_location(ex.what());
        return false;
    }

private:
    bool open_container() {
        if (depth_ >= static_cast<size_t>(max_json_depth)) {
            fail_here("nested deeper than " + std::to_string(max_json_depth) + " levels");
            return false;
        }
        ++depth_;
        return true;
    }

    void fail_here(std::string problem) {
        line_index(text_).locate(last_read_offset(text_, *cursor_), error_.line, error_.column);
        error_.problem = std::move(problem);
    }

    // nlohmann's texts read "[json.exception.parse_error.101] parse error at
    // line 3, column 5: syntax error ..."; the place is given separately.
    static std::string strip_location(const std::string& what) {
        const size_t column = what.find(", column ");
        if (column != std::string::npos) {
            const size_t colon = what.find(": ", column);
            if (colon != std::string::npos) return what.substr(colon + 2);
        }
        const size_t bracket = what.find("] ");
        return bracket == std::string::npos ? what : what.substr(bracket + 2);
    }

    std::string_view text_;
    const char** cursor_;
    json_text_error& error_;
    dom_builder builder_;
    size_t depth_ = 0;
};

// Reads the text until the value at one JSON pointer starts, and notes
// where: the offset of the last character read when it was seen. Stops the
// parse there (the parse then reports failure, which is expected).
class pointer_finder {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    pointer_finder(std::string_view text, const char** cursor, const std::string& target)
        : text_(text), cursor_(cursor), target_(target),
          target_depth_(static_cast<size_t>(std::count(target.begin(), target.end(), '/'))) {}

    bool found() const { return found_; }
    size_t offset() const { return offset_; }

    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(number_integer_t) { return scalar(); }
    bool number_unsigned(number_unsigned_t) { return scalar(); }
    bool number_float(number_float_t, const string_t&) { return scalar(); }
    bool string(string_t&) { return scalar(); }
    bool binary(binary_t&) { return scalar(); }

    bool start_object(std::size_t) { return open_container(false); }
    bool key(string_t& key) {
        frames_.back().key = key;
        return true;
    }
    bool end_object() { return close_container(); }
    bool start_array(std::size_t) { return open_container(true); }
    bool end_array() { return close_container(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

private:
    struct frame {
        bool is_array = false;
        size_t index = 0;
        std::string key;
    };

    // Whether the value starting now is the one looked for; if so, stops.
    bool at_value() {
        if (frames_.size() != target_depth_) return true;
        std::string pointer;
        for (const frame& f : frames_) {
            pointer += '/';
            pointer += f.is_array ? std::to_string(f.index) : json_pointer_token(f.key);
        }
        if (pointer != target_) return true;
        found_ = true;
        offset_ = last_read_offset(text_, *cursor_);
        return false;
    }

    bool scalar() {
        if (!at_value()) return false;
        value_done();
        return true;
    }
    bool open_container(bool is_array) {
        if (!at_value()) return false;
        frames_.push_back(frame{is_array, 0, {}});
        return true;
    }
    bool close_container() {
        frames_.pop_back();
        value_done();
        return true;
    }
    void value_done() {
        if (!frames_.empty() && frames_.back().is_array) ++frames_.back().index;
    }

    std::string_view text_;
    const char** cursor_;
    const std::string& target_;
    const size_t target_depth_;
    std::vector<frame> frames_;
    bool found_ = false;
    size_t offset_ = 0;
};

}  // namespace

size_t located_json::line_of(const std::string& pointer) const {
    const char* cursor = nullptr;
    pointer_finder finder(text, &cursor, pointer);
    try {
        (void)sax_parse_text(text, &cursor, finder);
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    if (!finder.found()) return 0;
    size_t line = 0, column = 0;
    line_index(text).locate(finder.offset(), line, column);
    return line;
}

bool parse_located_json(std::string_view text, located_json& out, json_text_error& error) {
    out = located_json{};
    out.text = text;
    error = json_text_error{};
    const char* cursor = text.data();
    checking_handler handler(text, &cursor, out, error);
    bool ok = false;
    try {
        ok = sax_parse_text(text, &cursor, handler);
    } catch (const nlohmann::json::exception& ex) {
        error.problem = ex.what();
        ok = false;
    }
    if (!ok && error.problem.empty()) error.problem = "not valid JSON";
    return ok;
}

}  // namespace velk::agent
