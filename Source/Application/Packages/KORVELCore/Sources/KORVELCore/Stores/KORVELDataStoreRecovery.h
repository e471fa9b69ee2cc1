#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Sessions/KORVELNotebookFolder.h"
#include "KORVELCore/Sessions/KORVELProject.h"
#include "KORVELCore/Sessions/KORVELSession.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

struct KORVELDataRestoreScope;

// The whole data store as plain records: what a backup stores and a restore installs. Lists keep
// the store's order, and nothing checks that ids are unique or that references resolve.
struct KORVELDataStoreSnapshot {
    std::vector<KORVELSession> sessions;
    std::vector<KORVELProject> projects;
    std::vector<KORVELNotebookFolder> folders;

    // The records whose ids the scope names, in their existing order; duplicates of a named id are
    // all kept. Kept Sessions keep their Notebook and Folder ids even when those are not kept.
    KORVELDataStoreSnapshot limited(const KORVELDataRestoreScope& scope) const;
    // Whether both hold the same records of each kind as sets: order and repetitions do not
    // matter, every field does.
    bool hasSameRecords(const KORVELDataStoreSnapshot& other) const;

    friend bool operator==(const KORVELDataStoreSnapshot&, const KORVELDataStoreSnapshot&) = default;
};

// Which records of a snapshot a restore may touch.
struct KORVELDataRestoreScope {
    std::set<UUID> sessionIDs;
    std::set<UUID> projectIDs;
    std::set<UUID> folderIDs;

    KORVELDataRestoreScope() = default;
    KORVELDataRestoreScope(std::set<UUID> sessionIDs, std::set<UUID> projectIDs, std::set<UUID> folderIDs)
        : sessionIDs(std::move(sessionIDs)), projectIDs(std::move(projectIDs)), folderIDs(std::move(folderIDs)) {}
    // Covers every record of `snapshot`.
    explicit KORVELDataRestoreScope(const KORVELDataStoreSnapshot& snapshot);

    friend bool operator==(const KORVELDataRestoreScope&, const KORVELDataRestoreScope&) = default;
};

// What could still be read from a damaged store. Read-only and never encoded.
class KORVELDataStoreRecoveryReport final {
public:
    KORVELDataStoreRecoveryReport(KORVELDataStoreSnapshot healthy, std::int64_t unreadableRecordCount,
                                  std::optional<std::filesystem::path> storeURL)
        : healthy_(std::move(healthy)), unreadableRecordCount_(unreadableRecordCount), storeURL_(std::move(storeURL)) {}

    const KORVELDataStoreSnapshot& healthy() const { return healthy_; }
    std::int64_t unreadableRecordCount() const { return unreadableRecordCount_; }
    const std::optional<std::filesystem::path>& storeURL() const { return storeURL_; }

private:
    KORVELDataStoreSnapshot healthy_;
    std::int64_t unreadableRecordCount_;
    std::optional<std::filesystem::path> storeURL_;
};

// All three keys required. Each id set is written as an array in ascending id order; a repeated
// id in an array reads as one member.
JSON toJSON(const KORVELDataStoreSnapshot& snapshot);
void fromJSON(const JSON& json, KORVELDataStoreSnapshot& out);
JSON toJSON(const KORVELDataRestoreScope& scope);
void fromJSON(const JSON& json, KORVELDataRestoreScope& out);

}  // namespace korvel
