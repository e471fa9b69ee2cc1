#pragma once

#include <optional>
#include <string>

#include "KORVELAnnouncements/AnnouncementIdentity.h"
#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// What the client knows about one announcement revision: when it was published and first
// received, when it was first and last shown, and when the user read or hid it ("suppressed").
struct AnnouncementRecord {
    AnnouncementIdentity identity;
    Date publishedAt;
    Date firstReceivedAt;
    std::optional<Date> firstShownAt;
    std::optional<Date> lastShownAt;
    std::optional<Date> readAt;
    std::optional<Date> suppressedAt;

    // The identity's storage key.
    std::string id() const { return identity.storageKey(); }
    bool isRead() const { return readAt.has_value(); }
    bool isSuppressed() const { return suppressedAt.has_value(); }

    friend bool operator==(const AnnouncementRecord&, const AnnouncementRecord&) = default;
};

// Keys "identity", "publishedAt", "firstReceivedAt" (required), "firstShownAt", "lastShownAt",
// "readAt", "suppressedAt" (left out when absent); dates in whole UTC seconds, read strictly.
JSON toJSON(const AnnouncementRecord& record);
void fromJSON(const JSON& json, AnnouncementRecord& record);

}  // namespace korvel
