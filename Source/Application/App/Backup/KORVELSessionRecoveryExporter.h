#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Backup/KORVELBackupFileRecord.h"
#include "Backup/KORVELSessionRecoveryExport.h"
#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// The recovery export on real files. It writes one new folder "KORVEL-Recovery-<UUID>" (0700)
// inside the destination, which must exist and must not lie inside the storage root (the store
// file's folder's parent), compared with links resolved:
//
//   Original/Database/<store file>[-wal|-shm]   the store file and the sidecars that exist
//   Original/Sessions/…, Original/RestoreTransactions/…   every regular file found there
//   ReadableRecords.json, UnsavedEdits.json (only when given)   the snapshots
//   RecoveryManifest.json   every file above with its size and SHA-256, in the order written
//
// Copies are streamed into new 0600 files, and each one is proved: the source before, the copy
// and the source after must agree, otherwise nothing is kept (sourceChanged). A link or anything
// but a file or folder below "Sessions" or "RestoreTransactions" is refused the same way. The JSON
// files are pretty-printed with sorted keys and dates in seconds since 2001. Nothing under the
// storage root is changed; on any failure the export folder is removed again.
class KORVELSessionRecoveryExporter final : public KORVELSessionRecoveryExport {
public:
    // Told "copied <path in the export>" after each copy and before the source is read again.
    // Tests change a file there; production passes none.
    using StepObserver = std::function<void(std::string_view)>;

    static constexpr std::string_view noticePrefix =
        "Recovery export; not an automatically restorable backup. Original database sidecars, managed attachments and pending "
        "restore journals are preserved where present. ";

    // "RecoveryManifest.json".
    struct Manifest {
        std::int64_t schemaVersion = 1;
        std::string kind = "KORVEL_SESSION_RECOVERY";
        Date createdAt;
        std::int64_t readableSessionCount = 0;
        std::string notice;
        std::vector<KORVELBackupFileRecord> files;

        friend bool operator==(const Manifest&, const Manifest&) = default;
    };

    explicit KORVELSessionRecoveryExporter(StepObserver observer = {}) : observer_(std::move(observer)) {}

    // Throws KORVELBackupError::invalidManifest for a destination inside the storage root,
    // FileError (ENOENT for a missing destination or when neither the store file nor a sidecar
    // exists), KORVELRestoreRecoveryError, CancellationError.
    std::filesystem::path exportRecovery(const std::filesystem::path& storeURL, const KORVELDataStoreSnapshot& healthy,
                                         const std::optional<KORVELDataStoreSnapshot>& unsaved, const std::string& reason,
                                         const std::filesystem::path& destination, const std::stop_token& stop) override;

private:
    StepObserver observer_;
};

// All six keys required.
JSON toJSON(const KORVELSessionRecoveryExporter::Manifest& manifest);
void fromJSON(const JSON& json, KORVELSessionRecoveryExporter::Manifest& out);

}  // namespace korvel
