#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "KORVELAnnouncements/AnnouncementMediaFetching.h"

namespace korvel {

class HTTPTransferEngine;

// Downloads one media file over the application's libcurl engine: https only, a fresh
// connection, "User-Agent: KORVEL-Announcements/1" and no Accept, no cookies, .netrc,
// credentials, redirects or content encoding; idle limit `timeout`, whole exchange 2 × `timeout`;
// the body is held to `maximumBytes` (1 … 50 MiB). Immutable; any task.
class URLSessionMediaFetcher final : public AnnouncementMediaFetching {
public:
    struct Options {
        // Certificates trusted instead of the system's (tests with their own CA).
        std::optional<std::filesystem::path> caFile;
    };

    static constexpr std::int64_t largestMedia = 52428800;

    explicit URLSessionMediaFetcher(std::chrono::duration<double> timeout, Options options = {});
    ~URLSessionMediaFetcher() override;

    // Throws AnnouncementMediaError, CancellationError, and HTTPTransferError for a failure of
    // the body stream after the head.
    Task<AnnouncementMediaFetchResult> fetch(std::string url, std::int64_t maximumBytes) override;

private:
    const std::chrono::milliseconds timeout_;
    const Options options_;
    std::shared_ptr<HTTPTransferEngine> engine_;
};

}  // namespace korvel
