#pragma once

#include <optional>
#include <string>
#include <vector>

#include "KORVELAnnouncements/AnnouncementIdentity.h"
#include "KORVELAnnouncements/AnnouncementLink.h"
#include "KORVELAnnouncements/AnnouncementMedia.h"
#include "KORVELAnnouncements/AnnouncementPriority.h"
#include "KORVELCore/Foundation/Date.h"

namespace korvel {

// One announcement of a decoded feed. After decoding: `expiresAt`, when present, is later than
// `publishedAt`; `minimumAppVersion` is the text as written and parses as an `AppVersion`; empty
// `channels` or `editions` address every channel or edition; `title` and `message` are never
// empty (absent instead); at most one of `image` and `video`; at least one of title, message,
// image and video.
struct AnnouncementItem {
    AnnouncementIdentity identity;
    Date publishedAt;
    std::optional<Date> expiresAt;
    std::optional<std::string> minimumAppVersion;
    std::vector<std::string> channels;
    std::vector<std::string> editions;
    AnnouncementPriority priority = AnnouncementPriority::normal;
    std::optional<std::string> title;
    std::optional<std::string> message;
    std::optional<AnnouncementMedia> image;
    std::optional<AnnouncementMedia> video;
    std::optional<AnnouncementLink> link;

    // What lists and selections identify the item by: its identity's storage key.
    std::string id() const { return identity.storageKey(); }

    friend bool operator==(const AnnouncementItem&, const AnnouncementItem&) = default;
};

}  // namespace korvel
