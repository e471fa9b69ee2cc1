/*
 * Parses an HTTP date by trying three fixed grammars in turn, each with a fresh Reader over the
 * full text. A grammar yields plain Fields only if it consumes everything up to the end; instant()
 * then checks the ranges and converts to a Date. The current time matters only to the form with a
 * two-digit year.
 */
#include "KORVELNetworking/HTTPDate.h"

#include <array>
#include <chrono>
#include <cmath>

namespace korvel {

namespace {

constexpr std::array<std::string_view, 7> shortDayNames{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> longDayNames{"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> monthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A left-to-right reader over one candidate text; every step fails without moving.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // The position moves only past text that matched, so it stays within the text and substr
    // cannot throw.
    bool literal(std::string_view expected) {
        if (!text_.substr(at_).starts_with(expected)) return false;
        at_ += expected.size();
        return true;
    }

    // Exactly `count` ASCII digits.
    bool digits(std::size_t count, int& out) {
        // The length is checked before any character is read, and `out` is written only on
        // success. For "18" the value goes 0, 1, 18.
        if (at_ + count > text_.size()) return false;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[at_ + i];
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        at_ += count;
        out = value;
        return true;
    }

    template <std::size_t N>
    bool oneOf(const std::array<std::string_view, N>& names, int& index) {
        // The first matching name wins, which is sound because no name in these tables is a prefix
        // of another. The index counts from 0.
        for (std::size_t i = 0; i < N; ++i) {
            if (literal(names[i])) {
                index = static_cast<int>(i);
                return true;
            }
        }
        return false;
    }

    bool atEnd() const { return at_ == text_.size(); }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

struct Fields {
    int year = 0;
    int month = 0;  // 1...12
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

bool readTime(Reader& reader, Fields& fields) {
    return reader.digits(2, fields.hour) && reader.literal(":") && reader.digits(2, fields.minute) && reader.literal(":") &&
           reader.digits(2, fields.second);
}

bool readMonth(Reader& reader, Fields& fields) {
    int index = 0;
    if (!reader.oneOf(monthNames, index)) return false;
    // The table counts from 0 and the calendar from 1: "Dec" is index 11 and becomes month 12.
    fields.month = index + 1;
    return true;
}

bool readZone(Reader& reader) { return reader.literal("GMT") || reader.literal("UTC"); }

std::optional<Fields> preferredForm(std::string_view text) {
    Reader reader(text);
    Fields fields;
    int dayName = 0;
    // A long day name fails here without harm: "Friday" matches "Fri", then the comma is not
    // found, and the next form starts again from the beginning.
    if (reader.oneOf(shortDayNames, dayName) && reader.literal(", ") && reader.digits(2, fields.day) && reader.literal(" ") &&
        readMonth(reader, fields) && reader.literal(" ") && reader.digits(4, fields.year) && reader.literal(" ") && readTime(reader, fields) &&
        reader.literal(" ") && readZone(reader) && reader.atEnd()) {
        return fields;
    }
    return std::nullopt;
}

int civilYear(Date date) {
    using namespace std::chrono;
    // Rounds down rather than towards zero, so a time before 1970 stays on its own day: -0.5
    // becomes -1, which is still in 1969.
    const auto seconds = static_cast<long long>(std::floor(date.unixTime()));
    const sys_days day = floor<days>(sys_seconds(std::chrono::seconds(seconds)));
    return static_cast<int>(year_month_day(day).year());
}

std::optional<Fields> obsoleteLongForm(std::string_view text, Date now) {
    Reader reader(text);
    Fields fields;
    int dayName = 0;
    int twoDigitYear = 0;
    if (!(reader.oneOf(longDayNames, dayName) && reader.literal(", ") && reader.digits(2, fields.day) && reader.literal("-") &&
          readMonth(reader, fields) && reader.literal("-") && reader.digits(2, twoDigitYear) && reader.literal(" ") && readTime(reader, fields) &&
          reader.literal(" ") && readZone(reader) && reader.atEnd())) {
        return std::nullopt;
    }
    const int nowYear = civilYear(now);
    // Takes the start of the current century and adds the two digits. The double remainder keeps
    // the subtracted part within 0...99 for negative years too.
    int year = nowYear - ((nowYear % 100) + 100) % 100 + twoDigitYear;
    // With the year 2026, "94" first gives 2094, which is past 2076 and becomes 1994, while "76"
    // stays 2076. The next line covers the other side: in 2080, "10" gives 2010 and becomes 2110.
    if (year > nowYear + 50) year -= 100;
    if (year <= nowYear - 50) year += 100;
    fields.year = year;
    return fields;
}

std::optional<Fields> cLibraryForm(std::string_view text) {
    Reader reader(text);
    Fields fields;
    int dayName = 0;
    if (!(reader.oneOf(shortDayNames, dayName) && reader.literal(" ") && readMonth(reader, fields) && reader.literal(" "))) return std::nullopt;
    // The day of the month: two digits, one digit, or a space and one digit.
    if (!reader.digits(2, fields.day) && !reader.digits(1, fields.day) && !(reader.literal(" ") && reader.digits(1, fields.day))) {
        return std::nullopt;
    }
    if (reader.literal(" ") && readTime(reader, fields) && reader.literal(" ") && reader.digits(4, fields.year) && reader.atEnd()) return fields;
    return std::nullopt;
}

// Turns checked fields into seconds since 1970, or none for a day that does not exist, such as 30
// February. Days are counted whole and the time is added on top.
std::optional<Date> instant(const Fields& fields) {
    using namespace std::chrono;
    const year_month_day date{std::chrono::year(fields.year), std::chrono::month(static_cast<unsigned>(fields.month)),
                              std::chrono::day(static_cast<unsigned>(fields.day))};
    // A leap second (:60) counts as the first second of the next minute.
    if (!date.ok() || fields.hour > 23 || fields.minute > 59 || fields.second > 60) return std::nullopt;
    const auto daysSinceEpoch = static_cast<double>(sys_days(date).time_since_epoch().count());
    // For 6 November 1994, 08:49:37, this is 9075 days * 86400 + 28800 + 2940 + 37 = 784111777.
    // With second 60, 23:59:60 comes to 86400 seconds, the next midnight.
    return Date::fromUnixTime(daysSinceEpoch * 86400.0 + fields.hour * 3600.0 + fields.minute * 60.0 + fields.second);
}

}  // namespace

std::optional<Date> parseHTTPDate(std::string_view text, Date now) {
    // The first form whose grammar fits decides: if its date is then out of range, the answer is
    // none and the other forms are not tried.
    if (auto fields = preferredForm(text)) return instant(*fields);
    if (auto fields = obsoleteLongForm(text, now)) return instant(*fields);
    if (auto fields = cLibraryForm(text)) return instant(*fields);
    return std::nullopt;
}

}  // namespace korvel
