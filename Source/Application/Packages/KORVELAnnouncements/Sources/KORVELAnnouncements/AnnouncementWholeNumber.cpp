/*
 * Reads a JSON number as a signed 64-bit integer or gives none, trying the unsigned, signed and
 * floating representations in turn.
 */
#include "KORVELAnnouncements/AnnouncementWholeNumber.h"

#include <cmath>
#include <limits>

namespace korvel {

std::optional<std::int64_t> announcementWholeNumber(const JSON& value) {
    // Unsigned must be tested first: is_number_integer is also true for unsigned values, and
    // reading 2^63 as signed there would give a negative number.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 2^63 is exactly representable; every double below it and at least -2^63 converts exactly.
        constexpr double limit = 9223372036854775808.0;
        if (!std::isfinite(number) || std::trunc(number) != number || number < -limit || number >= limit) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

}  // namespace korvel
