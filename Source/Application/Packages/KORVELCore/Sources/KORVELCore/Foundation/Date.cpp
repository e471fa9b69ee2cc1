/*
 * Converts between stored times and ISO 8601 text in UTC. Formatting splits a count of seconds
 * into days and time of day and turns the days into a calendar date; parsing reads digits at fixed
 * positions, checks ranges and runs the calendar step in reverse. Two parsers share those helpers:
 * one takes fractions and offsets, the other a single exact form.
 */
#include "KORVELCore/Foundation/Date.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "KORVELCore/Foundation/DateMilliseconds.h"
#include "KORVELCore/Foundation/DateStrictISO8601.h"

namespace korvel {

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian), and back.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end.
    y -= m <= 2;
    // Division truncates toward zero, so the shift by 399 makes negative years round down and
    // keeps `yoe` within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year; adding -3 to the unsigned month wraps round to a plain
    // subtraction. 1 January gives 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years hold 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01. For
    // 1970-01-01 the sum is 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Removes the leap days gathered so far before dividing by 365, so the last day of a leap year
    // is not counted into the next.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month index with March as 0; indexes 10 and 11 are January and February, which the last step
    // moves into the following civil year.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// Accepts digits only, with no sign or space, and leaves `out` untouched on failure.
bool readDigits(std::string_view text, std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) return false;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}

// `whole` seconds since 1970 as "YYYY-MM-DDTHH:MM:SS", then `fraction` and "Z".
std::string formatUTC(std::int64_t whole, const char* fraction) {
    std::int64_t days = whole / 86400;
    std::int64_t seconds = whole % 86400;
    // Borrows a day for times before 1970: -1 becomes second 86399 of day -1, printed as
    // 1969-12-31T23:59:59.
    if (seconds < 0) {
        seconds += 86400;
        days -= 1;
    }
    std::int64_t year;
    unsigned month, day;
    civilFromDays(days, year, month, day);
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lld%sZ", static_cast<long long>(year), month,
                  day, static_cast<long long>(seconds / 3600), static_cast<long long>((seconds / 60) % 60),
                  static_cast<long long>(seconds % 60), fraction);
    return buffer;
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, since it indexes the table.
int daysInMonth(int year, int month) {
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

}  // namespace

Date Date::now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return fromUnixTime(std::chrono::duration<double>(since).count());
}

// Floor, unlike a plain cast, rounds times before 1970 to the earlier second as well: -0.5 gives
// 23:59:59.
std::string Date::iso8601() const { return formatUTC(static_cast<std::int64_t>(std::floor(unixTime())), ""); }

std::string iso8601WithMilliseconds(Date date) {
    // Whole seconds and the fraction are taken from the stored value before the epoch offset
    // (a whole number) is added, so the fraction keeps its precision. A fraction within a
    // microsecond below the next millisecond counts as that millisecond: a decimal time such as
    // 59.001 is stored a few hundred nanoseconds short of it.
    const double whole = std::floor(date.timeIntervalSinceReferenceDate);
    const double fraction = date.timeIntervalSinceReferenceDate - whole;
    // The clamp keeps a fraction such as 0.9999999 at 999, because a value of 1000 would need a
    // carry into the seconds.
    const int milliseconds = static_cast<int>(std::clamp(std::floor(fraction * 1000 + 1e-3), 0.0, 999.0));
    char text[16];
    std::snprintf(text, sizeof text, ".%03d", milliseconds);
    return formatUTC(static_cast<std::int64_t>(whole) + static_cast<std::int64_t>(Date::unixEpochOffset), text);
}

std::optional<Date> Date::parseISO8601(std::string_view text) {
    int year, month, day, hour, minute, second;
    // The length test comes first so that the fixed positions up to index 18 exist; each field is
    // set before the range checks read it.
    if (text.size() < 20 || !readDigits(text, 0, 4, year) || text[4] != '-' || !readDigits(text, 5, 2, month) ||
        text[7] != '-' || !readDigits(text, 8, 2, day) || text[10] != 'T' || !readDigits(text, 11, 2, hour) ||
        text[13] != ':' || !readDigits(text, 14, 2, minute) || text[16] != ':' || !readDigits(text, 17, 2, second)) {
        return std::nullopt;
    }
    // Second 60 is let through for leap seconds, and the arithmetic below turns 23:59:60 into
    // 00:00:00 of the next day.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::size_t at = 19;
    double fraction = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        double scale = 0.1;
        const std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fraction += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        // A point must be followed by at least one digit; there is no upper limit on their number.
        if (at == start) return std::nullopt;
    }
    int offsetSeconds = 0;
    if (at < text.size() && text[at] == 'Z') {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int offsetHours, offsetMinutes;
        if (!readDigits(text, at + 1, 2, offsetHours) || at + 3 >= text.size() || text[at + 3] != ':' ||
            !readDigits(text, at + 4, 2, offsetMinutes)) {
            return std::nullopt;
        }
        // The offset is subtracted further down to reach UTC: 12:00:00+02:00 becomes 10:00:00.
        offsetSeconds = (offsetHours * 3600 + offsetMinutes * 60) * (text[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    // Text left over after the zone refuses the whole input.
    if (at != text.size()) return std::nullopt;
    const std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const double unix = static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds) + fraction;
    return fromUnixTime(unix);
}

// Takes exactly 20 characters ending in "Z", with no fraction and no numeric offset.
std::optional<Date> parseStrictISO8601(std::string_view text) {
    int year, month, day, hour, minute, second;
    if (text.size() != 20 || !readDigits(text, 0, 4, year) || text[4] != '-' || !readDigits(text, 5, 2, month) ||
        text[7] != '-' || !readDigits(text, 8, 2, day) || text[10] != 'T' || !readDigits(text, 11, 2, hour) ||
        text[13] != ':' || !readDigits(text, 14, 2, minute) || text[16] != ':' || !readDigits(text, 17, 2, second) ||
        text[19] != 'Z') {
        return std::nullopt;
    }
    // The month is tested before `daysInMonth` uses it as an index. Unlike `parseISO8601`, this
    // refuses second 60 and checks the real month length, so 2023-02-29 fails and 2024-02-29
    // passes.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    const std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    return Date::fromUnixTime(static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second));
}

}  // namespace korvel
