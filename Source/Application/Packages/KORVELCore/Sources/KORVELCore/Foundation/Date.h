#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// A point in time: seconds since 2001-01-01T00:00:00Z as a double. Between the programs and in
// database payloads it is written as that number; writers that ask for it (see JSONCoding.h)
// write ISO-8601 text in whole seconds.
struct Date {
    double timeIntervalSinceReferenceDate = 0;

    static constexpr double unixEpochOffset = 978307200.0;  // 1970-01-01 to 2001-01-01

    static Date now();
    static Date fromUnixTime(double secondsSince1970) { return {secondsSince1970 - unixEpochOffset}; }
    double unixTime() const { return timeIntervalSinceReferenceDate + unixEpochOffset; }

    // "2025-03-01T09:30:00Z": whole seconds (fraction dropped toward the past), UTC.
    std::string iso8601() const;
    // Reads "YYYY-MM-DDTHH:MM:SSZ", an optional fraction, and "Z" or a "+HH:MM"/"-HH:MM" offset.
    static std::optional<Date> parseISO8601(std::string_view text);

    Date addingSeconds(double seconds) const { return {timeIntervalSinceReferenceDate + seconds}; }

    friend bool operator==(const Date&, const Date&) = default;
    friend auto operator<=>(const Date&, const Date&) = default;
};

}  // namespace korvel
