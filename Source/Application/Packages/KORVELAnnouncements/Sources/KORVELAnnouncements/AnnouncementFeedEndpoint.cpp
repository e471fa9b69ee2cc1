/*
 * Builds the feed and media addresses from one base URL fixed at compile time, with a placeholder
 * base when none was set. Both go through announcementURLAppendingPath, and mediaURL then parses
 * its result again and compares the host with that of the base before handing it out.
 */
#include "KORVELAnnouncements/AnnouncementFeedEndpoint.h"

#include <algorithm>
#include <string_view>

#include "KORVELAnnouncements/AnnouncementURL.h"

#ifndef KORVEL_ANNOUNCEMENTS_BASE_URL
#define KORVEL_ANNOUNCEMENTS_BASE_URL ""
#endif

namespace korvel {

namespace {

constexpr const char* unconfiguredBaseURL = "https://feed.invalid";

}  // namespace

std::string announcementURLAppendingPath(const std::string& base, std::string_view relativePath) {
    // The path ends at the first "?" or "#" after the authority.
    const std::size_t schemeEnd = base.find("://");
    const std::size_t authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const std::size_t pathEnd = std::min(base.find_first_of("?#", authorityStart), base.size());
    std::string url = base.substr(0, pathEnd);
    if (url.empty() || url.back() != '/') url += '/';
    url += relativePath;
    url += base.substr(pathEnd);
    return url;
}

const AnnouncementFeedEndpoint& AnnouncementFeedEndpoint::active() {
    static const AnnouncementFeedEndpoint endpoint{isConfigured() ? std::string(KORVEL_ANNOUNCEMENTS_BASE_URL) : std::string(unconfiguredBaseURL),
                                                   "/feed-v1.json", "/media/"};
    return endpoint;
}

bool AnnouncementFeedEndpoint::isConfigured() { return std::string_view(KORVEL_ANNOUNCEMENTS_BASE_URL).size() > 0; }

std::string AnnouncementFeedEndpoint::feedURL() const {
    // Drops the leading "/" so the path lands below the base's own path; the empty test matters
    // because substr(1) on an empty view throws.
    return announcementURLAppendingPath(baseURL, std::string_view(feedPath).substr(feedPath.empty() ? 0 : 1));
}

std::string AnnouncementFeedEndpoint::host() const {
    const auto url = AnnouncementURL::parse(baseURL);
    return url ? url->host : std::string();
}

std::optional<std::string> AnnouncementFeedEndpoint::mediaURL(const AnnouncementMedia& media) const {
    if (!media.path.starts_with(mediaPathPrefix)) return std::nullopt;
    if (media.path.find("..") != std::string::npos) return std::nullopt;
    const std::string candidate = announcementURLAppendingPath(baseURL, std::string_view(media.path).substr(media.path.empty() ? 0 : 1));
    const auto url = AnnouncementURL::parse(candidate);
    // An empty host is refused on its own, since host() is also empty for a base that does not
    // parse and the two would compare equal.
    if (!url || url->host.empty() || url->host != host()) return std::nullopt;
    if (url->scheme != "https") return std::nullopt;
    return candidate;
}

}  // namespace korvel
