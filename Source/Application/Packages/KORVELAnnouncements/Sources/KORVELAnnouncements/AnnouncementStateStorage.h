#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "KORVELAnnouncements/AnnouncementFeedEndpoint.h"
#include "KORVELAnnouncements/AnnouncementFolderAccess.h"
#include "KORVELAnnouncements/AnnouncementHistory.h"
#include "KORVELAnnouncements/AnnouncementLoadedState.h"
#include "KORVELAnnouncements/AnnouncementMediaFetching.h"
#include "KORVELAnnouncements/AnnouncementPersistentState.h"
#include "KORVELAnnouncements/AnnouncementVerifier.h"
#include "KORVELCore/Foundation/Date.h"
#include "KORVELPlatform/Async/Executor.h"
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

private:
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
};

}  // namespace korvel
