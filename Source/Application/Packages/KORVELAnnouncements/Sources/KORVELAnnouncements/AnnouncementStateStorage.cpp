/*
 * Keeps the last accepted signed feed with its history in one state file, and the feed's media in
 * a size-bounded cache folder. Loading, saving and resetting hop onto the strand and run a plain
 * method to its end. A media request is a coroutine there that suspends on a shared download, so
 * it has to check the epoch and the stop flag again once it resumes. Clearing, stopping and
 * resetting void the table of running downloads. Media, cached or fetched, is handed out only
 * after its length and SHA-256 match.
 */
#include "KORVELAnnouncements/AnnouncementStateStorage.h"

#include <cerrno>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "KORVELAnnouncements/AnnouncementClientError.h"
#include "KORVELAnnouncements/AnnouncementDigest.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/Async/CancellationHandler.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/FileManager.h"
#include "KORVELPlatform/SHA256.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

constexpr const char* stateFileName = "NewsState.json";
constexpr const char* cacheFolderName = "MediaCache";
constexpr const char* legacyHistoryName = "AnnouncementHistory.json";
constexpr const char* legacyFeedName = "LastVerifiedFeed.json";

// Explicit ASCII ranges keep the answer independent of the locale and refuse the bytes of
// multi-byte UTF-8 characters.
bool isIdentifierCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

std::string lowercasedASCII(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The type of a Content-Type: its first non-empty piece before ";", without the spaces and tabs
// around it (line breaks stay and so never match), lower-cased. None when every piece is empty.
std::optional<std::string> mediaTypeOf(std::string_view contentType) {
    // For ";image/png;q=1" the empty first piece is skipped and the result is "image/png". For "
    // ;image/png" the blank first piece already counts as non-empty, so the result is an empty
    // type, which is a value and not none.
    std::optional<std::string_view> first;
    for (;;) {
        const std::size_t semicolon = contentType.find(';');
        const std::string_view piece = contentType.substr(0, semicolon);
        if (!piece.empty()) {
            first = piece;
            break;
        }
        if (semicolon == std::string_view::npos) break;
        contentType.remove_prefix(semicolon + 1);
    }
    if (!first) return std::nullopt;
    constexpr std::string_view blanks = " \t";
    std::string_view type = *first;
    const std::size_t start = type.find_first_not_of(blanks);
    type = start == std::string_view::npos ? std::string_view() : type.substr(start, type.find_last_not_of(blanks) - start + 1);
    return lowercasedASCII(std::string(type));
}

// The download key: one download per epoch and media item as the signed feed describes it.
std::string downloadKey(std::int64_t epoch, const AnnouncementMedia& media) {
    // Items with one digest but another type or length need separate downloads, because download()
    // checks both against the item it was given. The path is not part of the key, so items that
    // differ only there share one fetch.
    return std::to_string(epoch) + ":" + media.sha256 + ":" + media.mimeType + ":" + std::to_string(media.byteLength);
}

// Waits for the shared download without answering to the caller's cancellation: a cancelled
// waiter still waits for the download's end.
Task<std::string> untilFinished(SharedTask<std::string> task) { co_return co_await task; }

// Size and time come from the same lstat call, so eviction sorts and sums one snapshot instead of
// asking the disk again.
struct CacheEntry {
    fs::path path;
    std::int64_t size = 0;
    struct timespec modified {};
};

// Nanoseconds only decide within the same second: 10 s and 900 ns is older than 11 s and 0 ns.
// Equal times give false both ways, as sorting requires of its comparison.
bool olderThan(const CacheEntry& a, const CacheEntry& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
    return a.modified.tv_nsec < b.modified.tv_nsec;
}

// `invalidCache` unless `path` is a real folder.
void requireRealFolder(const fs::path& path) {
    // lstat does not follow links, so a link to a folder is refused, and so is a missing path.
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) throw AnnouncementClientError::invalidCache();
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
    // Assigned in the body because both paths derive from folders_, which the class declares after
    // them and which is therefore initialised later.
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
    // lstat sees a dangling link as present, so it is not mistaken for a missing state file. Only
    // ENOENT may start the migration: after any other failure a state file may well exist, and
    // migrating would write over it.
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
            // Each of these four values describes a feed, so one of them without the feed is a
            // contradiction.
            if (state.highestRevision || state.canonicalDigest || history.lastFeedRevision || history.lastETag) {
                throw AnnouncementClientError::invalidCache();
            }
            // history refers into state and must not be used after this move.
            return {std::move(state), std::nullopt};
        }
        AnnouncementManifest manifest = verifier_.decodeAndVerify(*state.signedFeed);
        // An empty optional never equals a value, so a missing revision or digest beside a feed
        // fails just as a differing one does. A feed of revision 7 loads only with 7 in both
        // highestRevision and lastFeedRevision.
        if (state.highestRevision != manifest.feedRevision) throw AnnouncementClientError::invalidCache();
        if (state.canonicalDigest != AnnouncementDigest::canonical(*state.signedFeed)) throw AnnouncementClientError::invalidCache();
        if (history.lastFeedRevision != state.highestRevision) throw AnnouncementClientError::invalidCache();
        // Checked in this direction only: a record whose item has left the feed is accepted.
        for (const auto& item : manifest.items) {
            if (history.record(item.identity) == nullptr) throw AnnouncementClientError::invalidCache();
        }
        return {std::move(state), std::move(manifest)};
    } catch (...) {
        throw AnnouncementClientError::invalidCache();
    }
}

// Writing the new state file is the last step, so an error before it leaves no such file and the
// next load starts the migration again. Once the file exists, loadNow no longer comes here.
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
        // A history that has seen revision 9 refuses a feed of revision 8, while 9 or higher is
        // accepted.
        if (state.history.lastFeedRevision && manifest.feedRevision < *state.history.lastFeedRevision) {
            throw AnnouncementClientError::invalidCache();
        }
        state.highestRevision = manifest.feedRevision;
        // The digest has to be taken before the next line moves the bytes away.
        state.canonicalDigest = AnnouncementDigest::canonical(bytes);
        state.signedFeed = std::move(bytes);
        // The next load demands a record for each feed item and a lastFeedRevision equal to
        // highestRevision, so the history has to meet both once this step is done.
        state.history.reconcile(manifest, now());
        migrated.manifest = std::move(manifest);
    }
    std::unordered_set<std::string> feedKeys;
    if (migrated.manifest) {
        for (const auto& item : migrated.manifest->items) feedKeys.insert(item.identity.storageKey());
    }
    // The limit of 2000 lies below the 4096 records validateHistory accepts, which leaves room for
    // new ones. Without a feed the key set is empty.
    state.history.prune(feedKeys, maximumMigratedRecords);
    saveNow(state, 0);
    return migrated;
}

void AnnouncementStateStorage::saveNow(const AnnouncementPersistentState& state, std::int64_t sequence) {
    // After a save with sequence 5, another 5 or a 6 is accepted and a 4 is refused.
    if (sequence < lastSequence_) throw AnnouncementClientError::cancelled();
    validateHistory(state.history);
    const std::string bytes = announcementStateFileBytes(state);
    // The same limit bounds the read in loadNow, so a file written here is not too long to be
    // loaded again.
    if (bytes.size() > static_cast<std::size_t>(maximumStateBytes)) throw AnnouncementClientError::oversized();
    folders_.atomicWrite(bytes, stateFile_);
    // Advanced only after the write succeeded, so a failed save can be repeated with its own
    // number.
    lastSequence_ = sequence;
}

void AnnouncementStateStorage::resetNow(std::int64_t epoch) {
    // Voided before the folder goes: a waiter of a lower epoch that resumes later then fails its
    // epoch check instead of writing a file into the deleted folder.
    voidDownloads(epoch);
    folders_.requireDirectoryOrMissing(folders_.storageRoot());
    folders_.requireDirectoryOrMissing(folders_.storageFolder());
    if (folders_.exists(folders_.storageFolder())) FileManager().removeItem(folders_.storageFolder());
    // Reached only when the removal succeeded. After an error above, a stopped storage stays
    // stopped, although its downloads are already voided and the epoch may have risen.
    lastSequence_ = 0;
    stopped_ = false;
}

void AnnouncementStateStorage::voidDownloads(std::int64_t epoch) {
    // The epoch never moves backwards: at 5, a call with 3 leaves it at 5 but still voids the
    // downloads.
    mediaEpoch_ = std::max(mediaEpoch_, epoch);
    // The waiters keep their own copy of the task, so dropping the entries does not pull it from
    // under them. Their later releaseWaiter finds no entry and does nothing.
    for (auto& [key, entry] : downloads_) entry.cancel.request_stop();
    downloads_.clear();
}

fs::path AnnouncementStateStorage::cacheFile(const AnnouncementMedia& media) const {
    const std::string_view path = media.path;
    // The folder part is cut off first, so a dot in a folder name is not taken for the extension.
    // "media/v1.2/Banner.PNG" gives the digest followed by ".png"; a name without a dot gives the
    // digest followed by a bare ".".
    const std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    const std::size_t dot = name.rfind('.');
    const std::string extension = dot == std::string_view::npos ? std::string() : lowercasedASCII(std::string(name.substr(dot + 1)));
    return cache_ / (media.sha256 + "." + extension);
}

Task<fs::path> AnnouncementStateStorage::verifiedMedia(AnnouncementMedia media, std::int64_t expectedEpoch, bool allowsNetwork) {
    return verifiedMediaOnStrand(std::move(media), expectedEpoch, allowsNetwork).on(strand_);
}

Task<void> AnnouncementStateStorage::clearMedia(std::int64_t epoch) {
    return runOn(strand_, [this, epoch] {
        // An epoch equal to the current one is let through: downloads and cache go, but requests
        // carrying that epoch stay valid afterwards.
        if (stopped_ || epoch < mediaEpoch_) return;
        voidDownloads(epoch);
        folders_.requireDirectoryOrMissing(folders_.storageRoot());
        folders_.requireDirectoryOrMissing(folders_.storageFolder());
        if (!folders_.exists(cache_)) return;
        requireRealFolder(cache_);
        FileManager().removeItem(cache_);
    });
}

Task<void> AnnouncementStateStorage::stop(std::int64_t epoch) {
    return runOn(strand_, [this, epoch] {
        // The flag is needed beside the epoch, because a stop with the current epoch would
        // otherwise leave requests of that epoch valid.
        stopped_ = true;
        voidDownloads(epoch);
    });
}

Task<fs::path> AnnouncementStateStorage::verifiedMediaOnStrand(AnnouncementMedia media, std::int64_t expectedEpoch, bool allowsNetwork) {
    const std::stop_token caller = co_await currentStopToken();
    // The match is exact, so a request with a higher epoch than the storage has reached fails too.
    // Until a call raises it, only 0 is accepted.
    if (stopped_ || expectedEpoch != mediaEpoch_) throw CancellationError();
    folders_.requireDirectoryOrMissing(folders_.storageRoot());
    folders_.requireDirectoryOrMissing(folders_.storageFolder());
    folders_.requireDirectoryOrMissing(cache_);
    const fs::path file = cacheFile(media);
    if (folders_.exists(file)) {
        bool matches = false;
        try {
            // Only an AnnouncementClientError counts as a cache miss; any other exception ends the
            // request.
            const AnnouncementFolderAccess::Digest cached = folders_.boundedDigest(file, media.byteLength);
            matches = cached.byteCount == media.byteLength && cached.sha256 == media.sha256;
        } catch (const AnnouncementClientError&) {
            // Unreadable or changed: downloaded again and replaced, never deleted here.
        }
        if (matches) {
            checkCancellation(caller);
            co_return file;
        }
    }
    // Tested after the cache, so a matching cached file is returned even when the network is not
    // allowed.
    if (!allowsNetwork) throw AnnouncementClientError::networkDisabled();

    const std::string key = downloadKey(expectedEpoch, media);
    const UUID waiter = UUID::random();
    // Nothing suspends between this lookup and the insertion of the waiter, so no other request on
    // the strand can start the same download in between.
    auto found = downloads_.find(key);
    if (found == downloads_.end()) {
        std::stop_source cancel;
        // The download listens to its own stop source and not to the first caller's token, so that
        // caller can leave without ending it for the others.
        SharedTask<std::string> task(strand_, download(media), cancel.get_token());
        found = downloads_.emplace(key, MediaDownload{UUID::random(), task, cancel, {}}).first;
        task.start();
    }
    // Registered before the wait begins; otherwise another waiter's departure could find the set
    // empty and stop the download. The id and task are copied because the entry may be gone, and
    // the iterator invalid, after the suspension.
    found->second.waiters.insert(waiter);
    const UUID downloadID = found->second.id;
    const SharedTask<std::string> task = found->second.task;

    // A cancelled caller leaves the table through a job of its own; the download goes on while
    // others wait for it. The awaited task is a named local and the error is carried out of the
    // catch block: g++ 12 frees the frame's temporaries twice around a co_await inside a try.
    std::function<void()> leave = [this, key, downloadID, waiter] {
        strand_.post([this, key, downloadID, waiter] { releaseWaiter(key, downloadID, waiter); });
    };
    Task<std::string> waiting = withCancellationHandler(untilFinished(task).withStopToken(std::stop_token()), std::move(leave));
    std::optional<std::string> bytes;
    std::exception_ptr failure;
    try {
        bytes = co_await std::move(waiting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The leave job may have released this waiter already; releasing it twice is harmless.
        releaseWaiter(key, downloadID, waiter);
        std::rethrow_exception(failure);
    }
    try {
        checkCancellation(caller);
        // The storage may have been stopped or cleared during the wait, so the check from the
        // start is repeated before anything is written.
        if (stopped_ || expectedEpoch != mediaEpoch_) throw CancellationError();
        if (static_cast<std::int64_t>(bytes->size()) != media.byteLength || SHA256::hex(*bytes) != media.sha256) {
            throw AnnouncementClientError::invalidResponse();
        }
        // Room is made before the write, so the new file does not take the cache over its bounds.
        // Each waiter checks and writes for itself; only the fetch is shared.
        pruneCache(static_cast<std::int64_t>(bytes->size()), file);
        folders_.atomicWrite(*bytes, file);
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs after success and failure alike, since a waiter left in the set would keep the entry in
    // the table.
    releaseWaiter(key, downloadID, waiter);
    if (failure) std::rethrow_exception(failure);
    co_return file;
}

Task<std::string> AnnouncementStateStorage::download(AnnouncementMedia media) {
    const std::optional<std::string> url = endpoint_.mediaURL(media);
    if (!url) throw AnnouncementClientError::invalidResponse();
    Task<AnnouncementMediaFetchResult> fetch = mediaFetcher_->fetch(*url, media.byteLength).on(executor_);
    AnnouncementMediaFetchResult fetched = co_await std::move(fetch);
    const std::optional<std::string> type = mediaTypeOf(fetched.contentType);
    if (!type) throw AnnouncementClientError::invalidResponse();
    // A missing host is refused like a foreign one, and the comparison is exact.
    if (!fetched.finalHost || *fetched.finalHost != endpoint_.host()) throw AnnouncementClientError::invalidResponse();
    // Both sides are lower-cased and parameters are already cut off, so "Image/PNG; q=1" matches
    // "image/png". The digest is left to the waiters.
    if (*type != lowercasedASCII(media.mimeType)) throw AnnouncementClientError::invalidResponse();
    if (static_cast<std::int64_t>(fetched.data.size()) != media.byteLength) throw AnnouncementClientError::invalidResponse();
    co_return std::move(fetched.data);
}

void AnnouncementStateStorage::releaseWaiter(const std::string& key, const UUID& downloadID, const UUID& waiter) {
    const auto found = downloads_.find(key);
    // A waiter of a replaced or removed download never touches a newer entry under its key.
    if (found == downloads_.end() || found->second.id != downloadID) return;
    found->second.waiters.erase(waiter);
    if (!found->second.waiters.empty()) return;
    // The last waiter takes the entry along, even after a finished download. A later request then
    // looks at the cache file first and starts a fresh download if it has to.
    found->second.cancel.request_stop();
    downloads_.erase(found);
}

void AnnouncementStateStorage::pruneCache(std::int64_t reserving, const fs::path& retaining) {
    folders_.requireDirectoryOrMissing(folders_.storageRoot());
    folders_.requireDirectoryOrMissing(folders_.storageFolder());
    if (!folders_.exists(cache_)) return;
    requireRealFolder(cache_);
    std::vector<CacheEntry> entries;
    for (const auto& item : fs::directory_iterator(cache_)) {
        struct stat status {};
        if (::lstat(item.path().c_str(), &status) != 0) throw FileError("examined", item.path(), errno);
        // Entries are collected before any is removed, so a link or subfolder ends the call with
        // the cache unchanged.
        if (!S_ISREG(status.st_mode)) throw AnnouncementClientError::invalidCache();
        entries.push_back({item.path(), static_cast<std::int64_t>(status.st_size), status.st_mtim});
    }
    std::stable_sort(entries.begin(), entries.end(), olderThan);
    std::int64_t total = 0;
    std::size_t count = 0;
    for (const auto& entry : entries) {
        // The file about to be written replaces this one, so its old size and place do not count.
        if (entry.path == retaining) continue;
        total += entry.size;
        ++count;
    }
    for (const auto& entry : entries) {
        if (entry.path == retaining) continue;
        // With 256 other files the oldest goes, and the new file brings 255 back to 256. With
        // 200000000 bytes present and 20000000 reserved, removing an oldest file of 15000000
        // leaves 205000000, which is within 209715200.
        if (total + reserving <= maximumCacheBytes && count <= maximumCacheFiles - 1) break;
        FileManager().removeItem(entry.path);
        total -= entry.size;
        --count;
    }
}

void AnnouncementStateStorage::validateHistory(const AnnouncementHistory& history) {
    if (history.schemaVersion != AnnouncementHistory::currentSchemaVersion || history.records.size() > maximumRecords) {
        throw AnnouncementClientError::invalidCache();
    }
    if (const auto& tag = history.lastETag) {
        // An entity tag is a single header value, which cannot contain a line break.
        if (tag->size() > maximumETagBytes || tag->find_first_of("\r\n") != std::string::npos) throw AnnouncementClientError::invalidCache();
    }
    for (const auto& [key, record] : history.records) {
        const std::string& id = record.identity.id;
        // Records are looked up by storageKey, so a record under another key would be missed or
        // mistaken for a different one. The id "spring.news-2" passes and "spring/2" does not;
        // emptiness needs its own test because all_of accepts an empty range.
        if (key != record.identity.storageKey() || record.identity.revision < 1 || id.empty() || id.size() > maximumRecordIDBytes ||
            !std::all_of(id.begin(), id.end(), isIdentifierCharacter)) {
            throw AnnouncementClientError::invalidCache();
        }
    }
}

}  // namespace korvel
