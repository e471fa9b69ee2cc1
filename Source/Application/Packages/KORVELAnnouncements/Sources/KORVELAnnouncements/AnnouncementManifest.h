#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KORVELAnnouncements/AnnouncementItem.h"
#include "KORVELAnnouncements/AnnouncementSignature.h"
#include "KORVELCore/Foundation/Date.h"

namespace korvel {

// One decoded feed: its schema version (always 1), revision (at least 1), generation time, items
// in document order (no two with one identity), its signature when the document has one, and
// `rawData`, the document byte for byte as received. It has no serialised form of its own: what
// is verified and kept is `rawData`, so two documents that differ only in spacing give unequal
// manifests.
struct AnnouncementManifest {
    std::int64_t schemaVersion = 1;
    std::int64_t feedRevision = 0;
    Date generatedAt;
    std::vector<AnnouncementItem> items;
    std::optional<AnnouncementSignature> signature;
    std::string rawData;

    friend bool operator==(const AnnouncementManifest&, const AnnouncementManifest&) = default;
};

}  // namespace korvel
