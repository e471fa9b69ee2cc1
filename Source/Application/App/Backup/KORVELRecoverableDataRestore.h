#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Backup/KORVELBackupFileRecord.h"
#include "Backup/KORVELBackupRecords.h"
#include "Backup/KORVELMaintenanceProgress.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Stores/KORVELDataStoreRecovery.h"

namespace korvel {

// The file side of a journaled data restore. A transaction lives in
// "RestoreTransactions/<UUID>/" under the storage root: "journal.json", the verified
// replacement files under "New/" and the files they replace under "Original/". The journal
// records the scope and both record sets, so an interrupted restore can be undone at the next
// start.
//
// Blocking; call it from background tasks only. Failures are KORVELBackupError,
// KORVELRestoreRecoveryError, file-system errors or CancellationError.
class KORVELRecoverableDataRestore {
public:
    enum class Phase { staged, installing, committed };

    struct FileChange {
        std::string relativePath;
        KORVELBackupFileRecord replacement;
        std::optional<KORVELBackupFileRecord> original;

        friend bool operator==(const FileChange&, const FileChange&) = default;
    };

    struct Journal {
        std::int64_t schemaVersion = 1;
        UUID id;
        KORVELDataRestoreScope scope;
        KORVELDataStoreSnapshot original;
        KORVELDataStoreSnapshot replacement;
        std::vector<FileChange> files;
        Phase phase = Phase::staged;
    };

    struct Prepared {
        std::filesystem::path root;
        std::filesystem::path directory;
        Journal journal;
    };

    static constexpr std::string_view transactionsFolder = "RestoreTransactions";
    static constexpr std::string_view journalFilename = "journal.json";

    virtual ~KORVELRecoverableDataRestore() = default;

    // Stages the backup's files, verified, and preserves each managed file they will replace,
    // then writes the journal in phase `staged` with `original` limited to the backup's scope.
    // Reports "Staging and verifying attachments". A failure removes the transaction directory.
    virtual Prepared prepare(const KORVELValidatedDataBackup& validated, const KORVELDataStoreSnapshot& original,
                             const std::filesystem::path& root, const KORVELMaintenanceContext& context) = 0;
    // Journal phase `installing`; puts every staged file in place after confirming that the
    // destination is still the recorded original (sourceChanged otherwise). Reports "Installing
    // staged attachments".
    virtual Prepared installFiles(const Prepared& prepared, const KORVELMaintenanceContext& context) = 0;
    // Journal phase `committed`, then removes the transaction directory (a failed removal is
    // ignored).
    virtual void markCommitted(const Prepared& prepared) = 0;
    // Puts every preserved original back (or removes a file that had none), without
    // cancellation; a destination that is neither replacement nor original fails with
    // sourceChanged.
    virtual void rollbackFiles(const Prepared& prepared) = 0;
    // Removes the transaction directory.
    virtual void completeRollback(const Prepared& prepared) = 0;
    // The transactions under `root` that were not committed, oldest first.
    virtual std::vector<Prepared> pending(const std::filesystem::path& root) = 0;
};

template <>
struct EnumCoding<KORVELRecoverableDataRestore::Phase> {
    static constexpr std::array<std::pair<KORVELRecoverableDataRestore::Phase, std::string_view>, 3> cases{{
        {KORVELRecoverableDataRestore::Phase::staged, "staged"},
        {KORVELRecoverableDataRestore::Phase::installing, "installing"},
        {KORVELRecoverableDataRestore::Phase::committed, "committed"},
    }};
};

JSON toJSON(const KORVELRecoverableDataRestore::FileChange& change);
void fromJSON(const JSON& json, KORVELRecoverableDataRestore::FileChange& out);
JSON toJSON(const KORVELRecoverableDataRestore::Journal& journal);
void fromJSON(const JSON& json, KORVELRecoverableDataRestore::Journal& out);

}  // namespace korvel
