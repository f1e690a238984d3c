// SPDX-License-Identifier: Apache-2.0
#include "log/log_line.h"

#include <unistd.h>

#include <charconv>
#include <chrono>

#include "object/escaped_text.h"

namespace lumo::log_detail {

namespace {

void append_padded(std::string& out, int64_t value, int width) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    for (auto length = result.ptr - digits; length < width; ++length) out += '0';
    out.append(digits, result.ptr);
}

// The proleptic Gregorian date of a day counted from 1970-01-01.
struct civil_date {
    int64_t year;
    int month;
    int day;
};

civil_date date_from_days(int64_t days) {
    days += 719468;  // from 0000-03-01, so that leap days end each cycle year
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t day_of_era = days - era * 146097;
    const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t month_index = (5 * day_of_year + 2) / 153;  // 0 = March
    const int day = static_cast<int>(day_of_year - (153 * month_index + 2) / 5 + 1);
    const int month = static_cast<int>(month_index < 10 ? month_index + 3 : month_index - 9);
    const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

void append_or_null(std::string& out, const char* text) {
    append_escaped(out, text == nullptr ? std::string_view("(null)") : std::string_view(text));
}

}  // namespace

void append_utc_timestamp(std::string& out, int64_t unix_seconds, int milliseconds) {
    constexpr int64_t seconds_per_day = 86400;
    int64_t days = unix_seconds / seconds_per_day;
    int64_t second_of_day = unix_seconds % seconds_per_day;
    if (second_of_day < 0) {
        second_of_day += seconds_per_day;
        --days;
    }
    const civil_date date = date_from_days(days);
    append_padded(out, date.year, 4);
    out += '-';
    append_padded(out, date.month, 2);
    out += '-';
    append_padded(out, date.day, 2);
    out += 'T';
    append_padded(out, second_of_day / 3600, 2);
    out += ':';
    append_padded(out, second_of_day / 60 % 60, 2);
    out += ':';
    append_padded(out, second_of_day % 60, 2);
    out += '.';
    append_padded(out, milliseconds, 3);
    out += 'Z';
}

namespace {

// The sink, the category and the level or kind, and the ": " before the
// message: what both layouts share.
void append_fields(std::string& out, const line_fields& fields) {
    switch (fields.sink) {
        case lumo_log_sink::pello:
            out += "pello ";
            append_or_null(out, fields.category);
            if (fields.warning) {
                out += ' ';
                append_or_null(out, fields.subcategory);
            } else {
                out += '/';
                append_or_null(out, fields.subcategory);
                out += " level ";
                append_padded(out, fields.level, 1);
            }
            break;
        case lumo_log_sink::orv:
            out += "orv ";
            if (fields.warning) {
                out += "warning";
            } else {
                append_or_null(out, fields.category);
            }
            break;
        case lumo_log_sink::lumo:
            out += "lumo warning";
            break;
    }
    out += ": ";
}

}  // namespace

void append_line_prefix(std::string& out, const line_fields& fields) {
    using namespace std::chrono;
    const int64_t now_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    int64_t seconds = now_ms / 1000;
    int64_t millis = now_ms % 1000;
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    append_utc_timestamp(out, seconds, static_cast<int>(millis));
    out += " [";
    append_padded(out, static_cast<int64_t>(getpid()), 1);
    out += "] ";
    append_fields(out, fields);
}

int journal_priority(const line_fields& fields) {
    if (fields.warning) return 4;
    // Pello's level 0 is the ordinary event; anything finer is detail.
    if (fields.sink == lumo_log_sink::pello && fields.level > 0) return 7;
    return 6;
}

void append_journal_prefix(std::string& out, const line_fields& fields) {
    out += '<';
    append_padded(out, journal_priority(fields), 1);
    out += '>';
    append_fields(out, fields);
}

void append_escaped(std::string& out, std::string_view text) {
    lumo::detail::append_escaped_text(out, text.data(), text.size(), lumo::detail::text_quoting::bare);
}

namespace {

// A line break of a multi-line object description (lumo_copy_description):
// followed by the indentation of the next entry, or by the closing bracket
// of the outermost container. The description's own texts escape every
// control character, so these are the only raw breaks in it.
bool description_break(std::string_view text, size_t at) {
    if (text[at] != '\n' || at + 1 >= text.size()) return false;
    const char next = text[at + 1];
    return next == '\t' || next == '}' || next == ']';
}

}  // namespace

void escape_control_characters(std::string& line, size_t from) {
    // Printable ASCII is all that escapes to itself.
    size_t first = from;
    while (first < line.size() && static_cast<unsigned char>(line[first]) >= 0x20 &&
           static_cast<unsigned char>(line[first]) < 0x7F) {
        ++first;
    }
    if (first == line.size()) return;  // the usual case: nothing to rewrite
    const std::string tail = line.substr(first);
    line.resize(first);
    // A description's breaks fold into one space with their indentation,
    // so that it reads on one line; every other control character is
    // escaped.
    size_t plain_from = 0;
    for (size_t i = 0; i < tail.size(); ++i) {
        if (!description_break(tail, i)) continue;
        append_escaped(line, std::string_view(tail).substr(plain_from, i - plain_from));
        line += ' ';
        while (i + 1 < tail.size() && tail[i + 1] == '\t') ++i;
        plain_from = i + 1;
    }
    append_escaped(line, std::string_view(tail).substr(plain_from));
}

}  // namespace lumo::log_detail
