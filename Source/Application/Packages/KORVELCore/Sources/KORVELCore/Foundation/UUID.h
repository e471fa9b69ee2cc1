#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// A 128-bit identifier. Written as 36-character hyphenated text with upper-case hexadecimal
// digits (in JSON and in managed paths); read in either case.
struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    // A random (version 4, RFC 4122 variant) identifier from the kernel's random source.
    static UUID random();
    // Reads the 8-4-4-4-12 hyphenated form in either letter case; anything else gives nothing.
    static std::optional<UUID> parse(std::string_view text);

    std::string uuidString() const;

    friend bool operator==(const UUID&, const UUID&) = default;
    friend auto operator<=>(const UUID&, const UUID&) = default;
};

}  // namespace korvel

template <>
struct std::hash<korvel::UUID> {
    std::size_t operator()(const korvel::UUID& id) const noexcept;
};
