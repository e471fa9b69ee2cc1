#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Backup/KORVELBackupRecords.h"
#include "Backup/KORVELBackupSelection.h"
#include "Backup/KORVELBackupSetManifest.h"
#include "Backup/KORVELMaintenanceProgress.h"
#include "Backup/KORVELModelRestoreRecords.h"
#include "KORVELCore/Catalogue/CuratedModel.h"
#include "KORVELCore/Sessions/KORVELNotebookFolder.h"
#include "KORVELCore/Sessions/KORVELProject.h"
#include "KORVELCore/Sessions/KORVELSession.h"

namespace korvel {

// The backup and restore engine as maintenance operations use it: it writes, re-reads and
// verifies archives, and extracts and checks them. One is made for each operation and dropped
// when it ends.
//
// Every call is synchronous and blocks; call it only from the background task of a maintenance
// operation, never from the main thread. Progress goes to `context`, which the call also checks
// for cancellation. Failures are KORVELBackupError, file-system errors unchanged, or
// CancellationError.
class KORVELBackupService {
public:
    virtual ~KORVELBackupService() = default;

    // Reports "Preparing backup" first; refuses an empty selection (invalidSelection) and an
    // existing destination (destinationExists); verifies the managed attachments, then writes and
    // verifies the archive. The lists are complete; the engine filters them by the selection.
    virtual void createDataBackup(const std::filesystem::path& at, const KORVELBackupSelection& selection,
                                  const std::vector<KORVELProject>& notebooks, const std::vector<KORVELNotebookFolder>& folders,
                                  const std::vector<KORVELSession>& sessions, const KORVELMaintenanceContext& context) = 0;
    // Extracts the data backup into a new temporary folder and checks it against its manifest.
    virtual KORVELValidatedDataBackup validateDataBackup(const std::filesystem::path& at, KORVELMaintenanceOperation operation,
                                                         const KORVELMaintenanceContext& context) = 0;

    // Reports "Preparing System Settings backup" and "Compressing System Settings archive".
    virtual void createSystemSettingsBackup(const KORVELSystemSettingsSnapshot& snapshot, const std::filesystem::path& at,
                                            KORVELMaintenanceOperation operation, const KORVELMaintenanceContext& context) = 0;
    // Reports "Inspecting archive"; with an expected fingerprint, compares all four fields with
    // the opened archive's before extracting anything (integrityFailure with the file name);
    // reports "Extracting archive", extracts and checks the settings payload.
    virtual KORVELValidatedSystemSettingsBackup validateSystemSettingsBackup(const std::filesystem::path& at, KORVELMaintenanceOperation operation,
                                                                             const std::optional<KORVELBackupSetManifest::Archive>& expectedFingerprint,
                                                                             const KORVELMaintenanceContext& context) = 0;

    // Returns at once for no installations; otherwise checks that `destination` is a writable
    // folder outside every installation with room for all the models' files plus headroom.
    virtual void preflightModelBackups(const std::vector<KORVELModelInstallation>& installations,
                                       const std::filesystem::path& destination) = 0;
    // Writes one model backup archive at `at` (never over an existing file), re-reads and
    // verifies it.
    virtual void createModelBackup(const CuratedModel& model, const std::filesystem::path& installationDirectory,
                                   const std::filesystem::path& at, const KORVELMaintenanceContext& context) = 0;

    // A manifest or settings file of an extracted archive whole, within the engine's `jsonBytes`;
    // larger files, short reads and cancellation fail as the engine's reads do.
    virtual std::string readBoundedJSON(const std::filesystem::path& file, const std::stop_token& stop) const = 0;

    // ---- Backup sets ----
    // The archive's record in a set manifest: file name, `kind`, size and the SHA-256 of its inner
    // manifest member (invalidManifest when that member is missing, empty or oversized).
    virtual KORVELBackupSetManifest::Archive fingerprint(const std::filesystem::path& archive, KORVELBackupSetManifest::Kind kind) = 0;
    // KORVELBackupSetManifestFile::write and ::load through the engine.
    virtual void writeSetManifest(const KORVELBackupSetManifest& manifest, const std::filesystem::path& folder) = 0;
    virtual std::optional<KORVELBackupSetManifest> loadSetManifest(const std::filesystem::path& folder) = 0;

    // ---- Model restores ----
    // Classifies an archive as a model backup (with its manifest and expanded size), a System
    // Settings backup or something else; invalidManifest for an ambiguous inventory.
    virtual KORVELRestoreArchiveContents inspectRestoreArchive(const std::filesystem::path& archive) = 0;
    // No duplicate, the installation record present, the rest equal to the model's files.
    virtual void validateModelPayloadRecords(const std::vector<KORVELBackupFileRecord>& records, const CuratedModel& model) = 0;
    // Checks an installed model's files against a backup's manifest.
    virtual void verifyInstalledModel(const std::filesystem::path& directory, const KORVELModelBackupManifest& manifest,
                                      const CuratedModel& model, const KORVELMaintenanceContext& context) = 0;
    // Compares the expected fingerprint first, checks the space, then extracts into a new
    // "KORVEL-Backup-Restore" folder inside `stagingParent` and returns it.
    virtual std::filesystem::path securelyExtract(const std::filesystem::path& archive, KORVELMaintenanceOperation operation,
                                                  const std::optional<std::filesystem::path>& stagingParent,
                                                  const std::optional<KORVELBackupSetManifest::Archive>& expectedFingerprint,
                                                  const KORVELMaintenanceContext& context) = 0;
    // Each record names a safe path under `root` whose file has the recorded size and digest.
    virtual void validateFileRecords(const std::vector<KORVELBackupFileRecord>& records, const std::filesystem::path& root,
                                     KORVELMaintenanceOperation operation, const KORVELMaintenanceContext& context) = 0;
    // Refuses, with insufficientModelRestoreSpace, less free space at `at` than the bytes plus
    // the headroom; nothing for 0 bytes.
    virtual void preflightModelRestore(std::uint64_t expandedBytes, const std::filesystem::path& at) = 0;
    // The free space of the volume holding `at`; insufficientSpace when it cannot be read.
    virtual std::uint64_t modelRestoreAvailableBytes(const std::filesystem::path& at) = 0;
};

// Makes the engine for one operation.
using KORVELBackupServiceFactory = std::function<std::unique_ptr<KORVELBackupService>()>;

}  // namespace korvel
