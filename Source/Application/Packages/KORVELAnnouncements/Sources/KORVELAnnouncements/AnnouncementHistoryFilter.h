#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "KORVELAnnouncements/AnnouncementHistoryRow.h"
#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// Which rows the history list shows. A row without a record counts as unread and never as
// hidden; a hidden (suppressed) row never counts as unread, read or not.
enum class AnnouncementHistoryFilter { all, unread, hidden };

inline constexpr std::array<AnnouncementHistoryFilter, 3> allAnnouncementHistoryFilters{
    AnnouncementHistoryFilter::all, AnnouncementHistoryFilter::unread, AnnouncementHistoryFilter::hidden};

template <>
struct EnumCoding<AnnouncementHistoryFilter> {
    static constexpr std::array<std::pair<AnnouncementHistoryFilter, std::string_view>, 3> cases{{
        {AnnouncementHistoryFilter::all, "All"},
        {AnnouncementHistoryFilter::unread, "Unread"},
        {AnnouncementHistoryFilter::hidden, "Hidden"},
    }};
};

// The filter whose raw value is exactly `text` (letter case counts), or none. The raw value is
// also the filter's identifier.
constexpr std::optional<AnnouncementHistoryFilter> announcementHistoryFilter(std::string_view text) {
    return enumFromRaw<AnnouncementHistoryFilter>(text);
}

// Whether `filter` shows `row`.
bool keeps(AnnouncementHistoryFilter filter, const AnnouncementHistoryRow& row);

}  // namespace korvel
