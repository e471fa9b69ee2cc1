#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "KORVELPlatform/Async/Task.h"

namespace korvel {

// What the server sent for one media file: the whole body, the Content-Type exactly as received
// (empty when absent) and the host of the response's URL (none when it had none).
struct AnnouncementMediaFetchResult {
    std::string data;
    std::string contentType;
    std::optional<std::string> finalHost;

    friend bool operator==(const AnnouncementMediaFetchResult&, const AnnouncementMediaFetchResult&) = default;
};

// Downloads one media file of at most `maximumBytes` bytes from an absolute https URL. It does
// not look at the type or the digest: the caller checks those against the signed feed.
class AnnouncementMediaFetching {
public:
    virtual ~AnnouncementMediaFetching() = default;
    virtual Task<AnnouncementMediaFetchResult> fetch(std::string url, std::int64_t maximumBytes) = 0;
};

}  // namespace korvel
