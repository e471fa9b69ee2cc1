#pragma once

#include <optional>
#include <string>

namespace korvel {

// The outcome of one feed request: the server confirmed the cached feed (`notModified`, `data`
// empty), or sent the full body (`feed`) with its cleaned entity tag. Compared by case and payload.
struct AnnouncementFetchResult {
    enum class Kind { notModified, feed };

    Kind kind = Kind::feed;
    std::string data;
    std::optional<std::string> etag;

    static AnnouncementFetchResult notModified(std::optional<std::string> etag) { return {Kind::notModified, {}, std::move(etag)}; }
    static AnnouncementFetchResult feed(std::string data, std::optional<std::string> etag) { return {Kind::feed, std::move(data), std::move(etag)}; }

    friend bool operator==(const AnnouncementFetchResult&, const AnnouncementFetchResult&) = default;
};

}  // namespace korvel
