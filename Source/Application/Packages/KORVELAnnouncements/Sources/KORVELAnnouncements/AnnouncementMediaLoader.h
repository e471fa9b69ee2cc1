#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "KORVELAnnouncements/AnnouncementFeedEndpoint.h"
#include "KORVELAnnouncements/AnnouncementMedia.h"
#include "KORVELAnnouncements/AnnouncementMediaError.h"
#include "KORVELAnnouncements/AnnouncementMediaFetching.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel {

// A self-contained verified media loader: resolves a media path against the endpoint, downloads
// it through `fetcher`, checks host, type, length and digest against the signed values, and keeps
// one file per media item directly in `cacheDirectory` (0700), named by the content address
// without "/media/" (0600). A file under a media name only ever changes by the rename of a
// verified download. Only the content-address form "/media/<64 lower-case hex>.<ext>" has a cache
// name; any other path is refused before the disk or the network is touched.
struct AnnouncementMediaLoader {
    AnnouncementFeedEndpoint endpoint;
    std::filesystem::path cacheDirectory;
    std::shared_ptr<AnnouncementMediaFetching> fetcher;

    // `applicationSupport` + "KORVELTessary/Announcements/MediaCache".
    static std::filesystem::path defaultCache(const std::filesystem::path& applicationSupport);

    // The cache entry of `media` when something exists there; no verification.
    std::optional<std::filesystem::path> cachedFile(const AnnouncementMedia& media) const;
    // The file of a verified copy: the cached one when it still verifies, else a fresh download.
    // Throws AnnouncementMediaError, the fetcher's errors and FileError unchanged.
    Task<std::filesystem::path> load(AnnouncementMedia media) const;
    // None when `bytes` have the declared length and SHA-256 digest.
    std::optional<AnnouncementMediaError> verify(std::string_view bytes, const AnnouncementMedia& media) const;
    // Removes the whole cache directory; nothing there is no error. Throws FileError.
    void clearCache() const;
};

}  // namespace korvel
