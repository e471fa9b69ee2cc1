#pragma once

#include <optional>
#include <string>

#include "KORVELAnnouncements/AnnouncementHistoryRow.h"
#include "KORVELAnnouncements/AnnouncementItem.h"

namespace korvel::test {

// 2026-12-18T12:00:00Z, and a day later.
inline Date announcementDay() { return *Date::parseISO8601("2026-12-18T12:00:00Z"); }

// An item "a.b" at revision 3, published on `announcementDay()`, with a title.
inline AnnouncementItem announcementItem(std::optional<std::string> title = std::string("Tessary 1.2 is here")) {
    AnnouncementItem item;
    item.identity = {"a.b", 3};
    item.publishedAt = announcementDay();
    item.title = std::move(title);
    return item;
}

inline AnnouncementRecord announcementRecord(const AnnouncementItem& item) {
    AnnouncementRecord record;
    record.identity = item.identity;
    record.publishedAt = item.publishedAt;
    record.firstReceivedAt = item.publishedAt;
    return record;
}

}  // namespace korvel::test
