#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// How prominently an announcement is offered. Declared in rising order, which is also the order
// of `allAnnouncementPriorities`.
enum class AnnouncementPriority { low, normal, high };

inline constexpr std::array<AnnouncementPriority, 3> allAnnouncementPriorities{
    AnnouncementPriority::low, AnnouncementPriority::normal, AnnouncementPriority::high};

template <>
struct EnumCoding<AnnouncementPriority> {
    static constexpr std::array<std::pair<AnnouncementPriority, std::string_view>, 3> cases{{
        {AnnouncementPriority::low, "low"},
        {AnnouncementPriority::normal, "normal"},
        {AnnouncementPriority::high, "high"},
    }};
};

// The case whose document value is exactly `text` (letter case counts), or none.
constexpr std::optional<AnnouncementPriority> announcementPriority(std::string_view text) {
    return enumFromRaw<AnnouncementPriority>(text);
}

}  // namespace korvel
