#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// A dotted numeric version ("1.4", "2.0.11"): one or more decimal components, nothing else.
struct AppVersion {
    std::vector<std::uint64_t> components;

    // None for an empty text, an empty component, a sign, a space or any other character, or a
    // component too large for 64 bits.
    static std::optional<AppVersion> parse(std::string_view text);
    // The version "0", which stands in for a text that does not parse.
    static AppVersion zero() { return AppVersion{{0}}; }
    std::string description() const;

    friend bool operator==(const AppVersion&, const AppVersion&) = default;
};

// Whom announcements are matched against: this build's version, its edition and its channel.
struct AnnouncementAudience {
    AppVersion appVersion = AppVersion::zero();
    std::string edition;
    std::string channel;

    friend bool operator==(const AnnouncementAudience&, const AnnouncementAudience&) = default;
};

}  // namespace korvel
