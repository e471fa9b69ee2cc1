#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "KORVELAnnouncements/AnnouncementMedia.h"

namespace korvel {

// The one HTTPS service of the feed: the document at `feedPath` and media files under
// `mediaPathPrefix`, both below `baseURL`. Compared field by field. Pure; any thread.
struct AnnouncementFeedEndpoint {
    std::string baseURL;
    std::string feedPath = "/feed-v1.json";
    std::string mediaPathPrefix = "/media/";

    // The built-in endpoint: the base URL the build configured, or "https://feed.invalid" (a name
    // that never resolves) when it configured none. Made once; never changes.
    static const AnnouncementFeedEndpoint& active();
    // False when the build configured no base URL: nothing is then ever sent.
    static bool isConfigured();

    // `baseURL` extended by `feedPath` without its leading "/", as a relative path below it.
    std::string feedURL() const;
    // The lower-cased host of `baseURL`; empty when it has none or does not parse.
    std::string host() const;
    // The download URL of `media`, or none when its path does not start with the prefix, holds
    // "..", or would leave this endpoint's host or https.
    std::optional<std::string> mediaURL(const AnnouncementMedia& media) const;

    friend bool operator==(const AnnouncementFeedEndpoint&, const AnnouncementFeedEndpoint&) = default;
};

// `base` with `relativePath` appended below its path (one "/" between them), before any query.
std::string announcementURLAppendingPath(const std::string& base, std::string_view relativePath);

}  // namespace korvel
