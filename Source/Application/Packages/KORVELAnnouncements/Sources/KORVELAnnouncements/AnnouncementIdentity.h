#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// Which announcement an item is: its identifier and its revision. One identifier at two
// revisions is two announcements.
struct AnnouncementIdentity {
    std::string id;
    std::int64_t revision = 0;

    // "<id>#<revision in decimal>": the key of history records, list rows and selections.
    std::string storageKey() const;

    friend bool operator==(const AnnouncementIdentity&, const AnnouncementIdentity&) = default;
};

// Stored as {"id": string, "revision": integer}.
JSON toJSON(const AnnouncementIdentity& identity);
void fromJSON(const JSON& json, AnnouncementIdentity& identity);

}  // namespace korvel

template <>
struct std::hash<korvel::AnnouncementIdentity> {
    std::size_t operator()(const korvel::AnnouncementIdentity& identity) const noexcept;
};
