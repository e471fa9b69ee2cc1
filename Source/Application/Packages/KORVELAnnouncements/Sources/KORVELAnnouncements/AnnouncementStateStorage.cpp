#include "KORVELAnnouncements/AnnouncementStateStorage.h"

#include <cerrno>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "KORVELAnnouncements/AnnouncementClientError.h"
#include "KORVELAnnouncements/AnnouncementDigest.h"
#include "KORVELPlatform/FileManager.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

constexpr const char* stateFileName = "NewsState.json";
constexpr const char* cacheFolderName = "MediaCache";
constexpr const char* legacyHistoryName = "AnnouncementHistory.json";
constexpr const char* legacyFeedName = "LastVerifiedFeed.json";

bool isIdentifierCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// Keeps every key of `feed`'s items, then the most recently received records, up to `limit`
// records in all. Equal dates keep the map's order.
void pruneToNewest(AnnouncementHistory& history, const AnnouncementManifest* feed, std::size_t limit) {
    std::unordered_set<std::string> kept;
    if (feed != nullptr) {
        for (const auto& item : feed->items) kept.insert(item.identity.storageKey());
    }
    std::vector<const AnnouncementRecord*> byReceipt;
    byReceipt.reserve(history.records.size());
    for (const auto& [key, record] : history.records) byReceipt.push_back(&record);
    std::stable_sort(byReceipt.begin(), byReceipt.end(),
                     [](const AnnouncementRecord* a, const AnnouncementRecord* b) { return a->firstReceivedAt > b->firstReceivedAt; });
    // Records sit under their own storage key: the history was validated before.
    for (const AnnouncementRecord* record : byReceipt) {
        if (kept.size() >= limit) break;
        kept.insert(record->id());
    }
    std::erase_if(history.records, [&](const auto& entry) { return !kept.contains(entry.first); });
}

}  // namespace

AnnouncementStateStorage::AnnouncementStateStorage(Executor& executor, fs::path directory, AnnouncementVerifier verifier,
                                                   AnnouncementFeedEndpoint endpoint,
                                                   std::shared_ptr<AnnouncementMediaFetching> mediaFetcher, Options options)
    : verifier_(std::move(verifier)),
      endpoint_(std::move(endpoint)),
      mediaFetcher_(std::move(mediaFetcher)),
      directory_(std::move(directory)),
      folders_(AnnouncementFolderAccess::overStorageFolder(directory_, std::move(options.folderHooks))),
      now_(std::move(options.now)),
      executor_(executor),
      strand_(executor) {
    cache_ = folders_.storageFolder() / cacheFolderName;
    stateFile_ = folders_.storageFolder() / stateFileName;
}

Date AnnouncementStateStorage::now() const { return now_ ? now_() : Date::now(); }

Task<AnnouncementLoadedState> AnnouncementStateStorage::load() {
    return runOn(strand_, [this] { return loadNow(); });
}

Task<void> AnnouncementStateStorage::save(AnnouncementPersistentState state, std::int64_t sequence) {
    return runOn(strand_, [this, state = std::move(state), sequence] { saveNow(state, sequence); });
}

Task<void> AnnouncementStateStorage::reset(std::int64_t epoch) {
    return runOn(strand_, [this, epoch] { resetNow(epoch); });
}

AnnouncementLoadedState AnnouncementStateStorage::loadNow() {
    folders_.requireDirectoryOrMissing(folders_.storageRoot());
    folders_.requireDirectoryOrMissing(folders_.storageFolder());
    struct stat status {};
    if (::lstat(stateFile_.c_str(), &status) != 0) {
        if (errno == ENOENT) return migrateLegacyState();
        throw AnnouncementClientError::invalidCache();
    }
    // From here on every failure, whatever its cause, is the one answer: the file is not usable
    // and stays as it is.
    try {
        const std::string bytes = folders_.boundedRead(stateFile_, maximumStateBytes);
        AnnouncementPersistentState state = announcementStateFromFileBytes(bytes);
        if (state.schemaVersion != AnnouncementPersistentState::currentSchemaVersion) throw AnnouncementClientError::invalidCache();
        validateHistory(state.history);
        const AnnouncementHistory& history = state.history;
        if (!state.signedFeed) {
            if (state.highestRevision || state.canonicalDigest || history.lastFeedRevision || history.lastETag) {
                throw AnnouncementClientError::invalidCache();
            }
            return {std::move(state), std::nullopt};
        }
        AnnouncementManifest manifest = verifier_.decodeAndVerify(*state.signedFeed);
        if (state.highestRevision != manifest.feedRevision) throw AnnouncementClientError::invalidCache();
        if (state.canonicalDigest != AnnouncementDigest::canonical(*state.signedFeed)) throw AnnouncementClientError::invalidCache();
        if (history.lastFeedRevision != state.highestRevision) throw AnnouncementClientError::invalidCache();
        for (const auto& item : manifest.items) {
            if (history.record(item.identity) == nullptr) throw AnnouncementClientError::invalidCache();
        }
        return {std::move(state), std::move(manifest)};
    } catch (...) {
        throw AnnouncementClientError::invalidCache();
    }
}

AnnouncementLoadedState AnnouncementStateStorage::migrateLegacyState() {
    const fs::path legacyHistory = folders_.storageFolder() / legacyHistoryName;
    const fs::path legacyFeed = folders_.storageFolder() / legacyFeedName;
    const bool hasHistory = folders_.exists(legacyHistory);
    const bool hasFeed = folders_.exists(legacyFeed);
    if (!hasHistory && !hasFeed) return {};

    AnnouncementLoadedState migrated;
    AnnouncementPersistentState& state = migrated.state;
    if (hasHistory) {
        state.history = decodeJSONText<AnnouncementHistory>(folders_.boundedRead(legacyHistory, maximumStateBytes));
        validateHistory(state.history);
    }
    if (!hasFeed) {
        // Without the feed they belong to, a tag or a revision would make the next check skip it.
        state.history.lastETag.reset();
        state.history.lastFeedRevision.reset();
    } else {
        std::string bytes = folders_.boundedRead(legacyFeed, maximumLegacyFeedBytes);
        AnnouncementManifest manifest = verifier_.decodeAndVerify(bytes);
        if (state.history.lastFeedRevision && manifest.feedRevision < *state.history.lastFeedRevision) {
            throw AnnouncementClientError::invalidCache();
        }
        state.highestRevision = manifest.feedRevision;
        state.canonicalDigest = AnnouncementDigest::canonical(bytes);
        state.signedFeed = std::move(bytes);
        state.history.reconcile(manifest, now());
        migrated.manifest = std::move(manifest);
    }
    if (state.history.records.size() > maximumMigratedRecords) {
        pruneToNewest(state.history, migrated.manifest ? &*migrated.manifest : nullptr, maximumMigratedRecords);
    }
    saveNow(state, 0);
    return migrated;
}

void AnnouncementStateStorage::saveNow(const AnnouncementPersistentState& state, std::int64_t sequence) {
    if (sequence < lastSequence_) throw AnnouncementClientError::cancelled();
    validateHistory(state.history);
    const std::string bytes = announcementStateFileBytes(state);
    if (bytes.size() > static_cast<std::size_t>(maximumStateBytes)) throw AnnouncementClientError::oversized();
    folders_.atomicWrite(bytes, stateFile_);
    lastSequence_ = sequence;
}

void AnnouncementStateStorage::resetNow(std::int64_t epoch) {
    mediaEpoch_ = std::max(mediaEpoch_, epoch);
    folders_.requireDirectoryOrMissing(folders_.storageRoot());
    folders_.requireDirectoryOrMissing(folders_.storageFolder());
    if (folders_.exists(folders_.storageFolder())) FileManager().removeItem(folders_.storageFolder());
    lastSequence_ = 0;
    stopped_ = false;
}

void AnnouncementStateStorage::validateHistory(const AnnouncementHistory& history) {
    if (history.schemaVersion != AnnouncementHistory::currentSchemaVersion || history.records.size() > maximumRecords) {
        throw AnnouncementClientError::invalidCache();
    }
    if (const auto& tag = history.lastETag) {
        if (tag->size() > maximumETagBytes || tag->find_first_of("\r\n") != std::string::npos) throw AnnouncementClientError::invalidCache();
    }
    for (const auto& [key, record] : history.records) {
        const std::string& id = record.identity.id;
        if (key != record.identity.storageKey() || record.identity.revision < 1 || id.empty() || id.size() > maximumRecordIDBytes ||
            !std::all_of(id.begin(), id.end(), isIdentifierCharacter)) {
            throw AnnouncementClientError::invalidCache();
        }
    }
}

}  // namespace korvel
