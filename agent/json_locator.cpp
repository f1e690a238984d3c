// SPDX-License-Identifier: Apache-2.0
#include "json_locator.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <vector>

namespace velk::agent {

size_t located_json::line_of(const std::string& pointer) const {
    auto found = lines.find(pointer);
    return found == lines.end() ? 0 : found->second;
}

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

using dom_builder = nlohmann::detail::json_sax_dom_parser<json>;

// Builds the value with nlohmann's own DOM builder while recording, for the
// JSON pointer of each value, the line it starts on.
class locating_handler {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    locating_handler(std::string_view text, const char** cursor, located_json& out, json_text_error& error)
        : text_(text), lines_(text), cursor_(cursor), out_(out), error_(error), builder_(out.value, false) {}

    bool null() { return scalar([&] { return builder_.null(); }); }
    bool boolean(bool value) { return scalar([&] { return builder_.boolean(value); }); }
    bool number_integer(number_integer_t value) { return scalar([&] { return builder_.number_integer(value); }); }
    bool number_unsigned(number_unsigned_t value) {
        return scalar([&] { return builder_.number_unsigned(value); });
    }
    bool number_float(number_float_t value, const string_t& text) {
        return scalar([&] { return builder_.number_float(value, text); });
    }
    bool string(string_t& value) { return scalar([&] { return builder_.string(value); }); }
    bool binary(binary_t& value) { return scalar([&] { return builder_.binary(value); }); }

    bool start_object(std::size_t size) {
        if (!open_container(false)) return false;
        return builder_.start_object(size);
    }
    bool key(string_t& key) {
        frame& top = frames_.back();
        if (!top.keys.insert(key).second) {
            fail_here("the key \"" + key + "\" is given twice in one object");
            return false;
        }
        top.key = key;
        return builder_.key(key);
    }
    bool end_object() {
        frames_.pop_back();
        const bool ok = builder_.end_object();
        value_done();
        return ok;
    }
    bool start_array(std::size_t size) {
        if (!open_container(true)) return false;
        return builder_.start_array(size);
    }
    bool end_array() {
        frames_.pop_back();
        const bool ok = builder_.end_array();
        value_done();
        return ok;
    }

    bool parse_error(std::size_t position, const std::string& /*last_token*/, const nlohmann::json::exception& ex) {
        // The parser counts characters read; the offending one is the last.
        lines_.locate(position == 0 ? 0 : position - 1, error_.line, error_.column);
        error_.problem = strip_location(ex.what());
        return false;
    }

private:
    struct frame {
        bool is_array = false;
        size_t index = 0;
        std::string key;
        std::set<std::string> keys;
    };

    // The offset of the last character the parser has read: the end of the
    // token just seen (or, after a number, the character that ended it).
    size_t last_read_offset() const {
        const size_t read = static_cast<size_t>(*cursor_ - text_.data());
        return read == 0 ? 0 : read - 1;
    }

    std::string current_pointer() const {
        std::string pointer;
        for (const frame& f : frames_) {
            pointer += '/';
            pointer += f.is_array ? std::to_string(f.index) : json_pointer_token(f.key);
        }
        return pointer;
    }

    void record_value() {
        size_t line = 0, column = 0;
        lines_.locate(last_read_offset(), line, column);
        out_.lines.emplace(current_pointer(), line);
    }

    template <class Build>
    bool scalar(Build build) {
        record_value();
        const bool ok = build();
        value_done();
        return ok;
    }

    bool open_container(bool is_array) {
        record_value();
        if (frames_.size() >= static_cast<size_t>(max_json_depth)) {
            fail_here("nested deeper than " + std::to_string(max_json_depth) + " levels");
            return false;
        }
        frames_.push_back(frame{is_array, 0, {}, {}});
        return true;
    }

    void value_done() {
        if (!frames_.empty() && frames_.back().is_array) ++frames_.back().index;
    }

    void fail_here(std::string problem) {
        lines_.locate(last_read_offset(), error_.line, error_.column);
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
    const line_index lines_;
    const char** cursor_;
    located_json& out_;
    json_text_error& error_;
    dom_builder builder_;
    std::vector<frame> frames_;
};

}  // namespace

bool parse_located_json(std::string_view text, located_json& out, json_text_error& error) {
    out = located_json{};
    error = json_text_error{};
    const char* cursor = text.data();
    locating_handler handler(text, &cursor, out, error);
    bool ok = false;
    try {
        ok = json::sax_parse(reading_iterator(text.data(), &cursor), reading_iterator(text.data() + text.size(), &cursor),
                             &handler, nlohmann::json::input_format_t::json, true, true);
    } catch (const nlohmann::json::exception& ex) {
        error.problem = ex.what();
        ok = false;
    }
    if (!ok && error.problem.empty()) error.problem = "not valid JSON";
    return ok;
}

}  // namespace velk::agent
