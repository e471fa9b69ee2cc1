#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// A dotted numeric version ("1.4", "2.0.11"): 1 to 4 non-negative components. Versions compare
// component by component with a missing component read as 0, so 1.2 equals 1.2.0 while each
// describes itself with its own number of components. Pure value; any thread.
struct AppVersion {
    std::vector<std::int64_t> components;

    static constexpr std::size_t maximumComponents = 4;

    // None for an empty text or piece, more than four pieces, anything but ASCII digits in a piece
    // (no sign, no space) or a piece too large for a signed 64-bit integer. Leading zeros are read
    // and dropped ("01.2" is 1.2).
    static std::optional<AppVersion> parse(std::string_view text);
    // The version "0", which stands in for a text that does not parse.
    static AppVersion zero() { return AppVersion{{0}}; }

    // The components in decimal joined by ".".
    std::string description() const;

    friend std::strong_ordering operator<=>(const AppVersion& a, const AppVersion& b);
    friend bool operator==(const AppVersion& a, const AppVersion& b) { return (a <=> b) == 0; }
};

}  // namespace korvel
