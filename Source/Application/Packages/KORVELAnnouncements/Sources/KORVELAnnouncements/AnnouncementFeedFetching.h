#pragma once

#include <optional>
#include <string>

#include "KORVELAnnouncements/AnnouncementFetchResult.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel {

// Fetches the feed document, revalidating `ifNoneMatch` when given. The coordinator's only view of
// the network side, so that a test can put another fetcher in its place.
class AnnouncementFeedFetching {
public:
    virtual ~AnnouncementFeedFetching() = default;
    virtual Task<AnnouncementFetchResult> fetchFeed(std::optional<std::string> ifNoneMatch) = 0;
};

}  // namespace korvel
