#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "KORVELAnnouncements/AnnouncementFeedEndpoint.h"
#include "KORVELAnnouncements/AnnouncementFeedFetching.h"

namespace korvel {

class HTTPTransferEngine;

// The one network request of a feed check: a conditional GET of the feed document over the
// application's libcurl engine, https only, on a fresh connection, with exactly the headers
// "User-Agent: KORVEL-Announcements/1" and "Accept: application/json" (and If-None-Match); no
// cookies, .netrc, credentials, redirects or content encoding. Idle limit `timeout`, whole
// exchange 2 × `timeout`; the body is held to `maximumBytes`. Announcements are not Client
// requests: no Private Mode gate. Immutable; any task.
class AnnouncementTransport final : public AnnouncementFeedFetching {
public:
    struct Options {
        // Certificates trusted instead of the system's (tests with their own CA).
        std::optional<std::filesystem::path> caFile;
    };

    AnnouncementTransport(AnnouncementFeedEndpoint endpoint, std::chrono::duration<double> timeout, std::int64_t maximumBytes, Options options = {});
    ~AnnouncementTransport() override;

    // Throws AnnouncementTransportError, CancellationError, and HTTPTransferError for a failure
    // of the body stream after the head.
    Task<AnnouncementFetchResult> fetchFeed(std::optional<std::string> ifNoneMatch) override;

    const AnnouncementFeedEndpoint& endpoint() const { return endpoint_; }

private:
    const AnnouncementFeedEndpoint endpoint_;
    const std::chrono::milliseconds timeout_;
    const std::int64_t maximumBytes_;
    const Options options_;
    std::shared_ptr<HTTPTransferEngine> engine_;
};

}  // namespace korvel
