#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "KORVELAnnouncements/AnnouncementFeedEndpoint.h"
#include "KORVELAnnouncements/AnnouncementFolderAccess.h"
#include "KORVELAnnouncements/AnnouncementHistory.h"
#include "KORVELAnnouncements/AnnouncementLoadedState.h"
#include "KORVELAnnouncements/AnnouncementMedia.h"
#include "KORVELAnnouncements/AnnouncementMediaFetching.h"
#include "KORVELAnnouncements/AnnouncementPersistentState.h"
#include "KORVELAnnouncements/AnnouncementVerifier.h"
#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/Async/SharedTask.h"
#include "KORVELPlatform/Async/Strand.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel {

// Owns the announcements folder: "NewsState.json" (the last accepted signed feed with the
// history) and the "MediaCache" subfolder. An actor: every call runs on the storage's own strand.
// `load`, `save` and `reset` each run as one job without a suspension, so they never interleave
// with one another. Loading verifies everything again and refuses an inconsistent file without
// touching it; saves are ordered by the caller's sequence numbers, so an overtaken save never
// replaces a newer state; the older "AnnouncementHistory.json" and "LastVerifiedFeed.json" are
// migrated once, while no state file exists, and never deleted.
//
// The media cache keeps files whose length and SHA-256 match the signed feed, at most 200 MiB and
// 256 files, the oldest written evicted first. Media calls suspend while a download runs, and
// other calls run in between: every request carries the caller's media epoch, and a request whose
// epoch was overtaken by `clearMedia`, `stop` or `reset` fails with CancellationError. One
// download runs per epoch and media item, whatever the number of callers; the fetch runs on the
// executor, off the strand.
//
// Errors are `AnnouncementClientError` unless stated otherwise. The executor must outlive the
// storage and every task it returns; the storage must outlive its tasks.
class AnnouncementStateStorage final {
public:
    static constexpr std::int64_t maximumStateBytes = 4194304;
    static constexpr std::int64_t maximumLegacyFeedBytes = 524288;
    static constexpr std::size_t maximumRecords = 4096;
    static constexpr std::size_t maximumMigratedRecords = 2000;
    static constexpr std::size_t maximumETagBytes = 512;
    static constexpr std::size_t maximumRecordIDBytes = 120;
    static constexpr std::int64_t maximumCacheBytes = 209715200;
    static constexpr std::size_t maximumCacheFiles = 256;

    struct Options {
        // For tests: the folder access's write and read hooks.
        AnnouncementFolderAccess::Hooks folderHooks;
        // The time a migration receives the legacy feed's items at; `Date::now()` when empty.
        std::function<Date()> now;
    };

    // Derives `cache()` and `stateFile()`; touches nothing on disk. The strand runs on `executor`.
    AnnouncementStateStorage(Executor& executor, std::filesystem::path directory, AnnouncementVerifier verifier,
                             AnnouncementFeedEndpoint endpoint, std::shared_ptr<AnnouncementMediaFetching> mediaFetcher,
                             Options options = {});
    AnnouncementStateStorage(const AnnouncementStateStorage&) = delete;
    AnnouncementStateStorage& operator=(const AnnouncementStateStorage&) = delete;

    const std::filesystem::path& directory() const { return directory_; }
    const std::filesystem::path& cache() const { return cache_; }
    const std::filesystem::path& stateFile() const { return stateFile_; }

    // The stored state, checked again in full; the empty state when neither the folder nor any
    // file exists (nothing is created then). Without "NewsState.json" the older files are
    // migrated and saved with sequence 0, their own errors passed on. A state file that cannot be
    // read, decoded or verified, or that breaks a consistency rule, is `invalidCache` and stays
    // exactly as it was.
    Task<AnnouncementLoadedState> load();
    // Writes `state` unless `sequence` is lower than that of the last successful save
    // (`cancelled`, nothing written). A history that fails validation is `invalidCache`; an
    // encoding over 4 MiB is `oversized`; write errors pass on as the folder access gives them.
    Task<void> save(AnnouncementPersistentState state, std::int64_t sequence);
    // Deletes the whole folder and returns the storage to its initial state. A failing folder
    // check or removal passes its error on and leaves the sequence as it was.
    Task<void> reset(std::int64_t epoch);

    // The cache file of `media`, checked against its length and digest: the cached copy when it
    // still matches, else one shared download that is checked and written into the cache. Throws
    // CancellationError when the storage was stopped, `expectedEpoch` is not the current epoch
    // (before or after the wait) or the caller was cancelled; `networkDisabled` when a download
    // would be needed and `allowsNetwork` is false; `invalidResponse` for a response that does
    // not match the media; `invalidCache` for a link or non-folder on the way or an entry of the
    // cache that is not a regular file; the fetcher's errors unchanged to every waiter.
    Task<std::filesystem::path> verifiedMedia(AnnouncementMedia media, std::int64_t expectedEpoch, bool allowsNetwork);
    // Voids the running downloads and deletes "MediaCache", unless the storage is stopped or
    // `epoch` is lower than the current one (then nothing happens).
    Task<void> clearMedia(std::int64_t epoch);
    // Voids the running downloads and refuses every media request until `reset`. Never fails.
    Task<void> stop(std::int64_t epoch);

private:
    // One download shared by every request for the same key.
    struct MediaDownload {
        UUID id;
        SharedTask<std::string> task;
        std::stop_source cancel;
        std::unordered_set<UUID> waiters;
    };

    Task<std::filesystem::path> verifiedMediaOnStrand(AnnouncementMedia media, std::int64_t expectedEpoch, bool allowsNetwork);
    // The fetched bytes, checked for host, type and length.
    Task<std::string> download(AnnouncementMedia media);
    void releaseWaiter(const std::string& key, const UUID& downloadID, const UUID& waiter);
    // Evicts the oldest files until the cache, without `retaining` and with `reserving` more
    // bytes, fits into the bounds.
    void pruneCache(std::int64_t reserving, const std::filesystem::path& retaining);
    void voidDownloads(std::int64_t epoch);
    std::filesystem::path cacheFile(const AnnouncementMedia& media) const;

    AnnouncementLoadedState loadNow();
    AnnouncementLoadedState migrateLegacyState();
    void saveNow(const AnnouncementPersistentState& state, std::int64_t sequence);
    void resetNow(std::int64_t epoch);
    // `invalidCache` unless the history is one this storage may keep.
    static void validateHistory(const AnnouncementHistory& history);
    Date now() const;

    AnnouncementVerifier verifier_;
    AnnouncementFeedEndpoint endpoint_;
    std::shared_ptr<AnnouncementMediaFetching> mediaFetcher_;
    std::filesystem::path directory_;
    std::filesystem::path cache_;
    std::filesystem::path stateFile_;
    AnnouncementFolderAccess folders_;
    std::function<Date()> now_;
    Executor& executor_;
    Strand strand_;

    // Only touched on `strand_`.
    std::int64_t lastSequence_ = 0;
    std::int64_t mediaEpoch_ = 0;
    bool stopped_ = false;
    std::unordered_map<std::string, MediaDownload> downloads_;
};

}  // namespace korvel
