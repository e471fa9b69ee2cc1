#pragma once

#include <optional>
#include <string>

#include "KORVELAnnouncements/AnnouncementIneligibility.h"
#include "KORVELAnnouncements/AnnouncementItem.h"
#include "KORVELAnnouncements/AnnouncementRecord.h"

namespace korvel {

// One row of the announcement history as the coordinator builds it: the item, its record (none
// when the history holds none) and why it cannot be presented now (none when it can).
struct AnnouncementHistoryRow {
    AnnouncementItem item;
    std::optional<AnnouncementRecord> record;
    std::optional<AnnouncementIneligibility> ineligibility;

    // The item's storage key: what lists and selections identify the row by.
    std::string id() const { return item.id(); }

    friend bool operator==(const AnnouncementHistoryRow&, const AnnouncementHistoryRow&) = default;
};

}  // namespace korvel
