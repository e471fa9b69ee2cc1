#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Attachments/AttachmentImportService.h"
#include "Backup/KORVELBackupService.h"
#include "Backup/KORVELRecoverableDataRestore.h"

namespace korvel::test {

// The shared state of FakeBackupService instances: a log of calls and a hook that runs at named
// points ("createDataBackup", "createModelBackup <id>", "validateDataBackup", …) and may throw or
// block. Archives are small JSON files, so tests can read what was written.
struct FakeBackupEngine {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::function<void(const std::string& point)> hook;
    // Where extraction folders go.
    std::filesystem::path temporaryRoot;
    // The free space every volume reports; none: unreadable.
    std::optional<std::uint64_t> availableBytes = 1ULL << 40;
    // A data backup then succeeds without writing its archive.
    bool skipsDataArchive = false;

    void reach(const std::string& point);
    std::vector<std::string> callLog();
    // Extraction folders still present under `temporaryRoot`.
    std::vector<std::filesystem::path> leftoverExtractions() const;
};

// Makes FakeBackupService instances over `engine`.
KORVELBackupServiceFactory fakeBackupFactory(std::shared_ptr<FakeBackupEngine> engine);

// An engine that writes and reads JSON "archives" on real files.
class FakeBackupService final : public KORVELBackupService {
public:
    explicit FakeBackupService(std::shared_ptr<FakeBackupEngine> engine) : engine_(std::move(engine)) {}

    void createDataBackup(const std::filesystem::path& at, const KORVELBackupSelection& selection, const std::vector<KORVELProject>& notebooks,
                          const std::vector<KORVELNotebookFolder>& folders, const std::vector<KORVELSession>& sessions,
                          const KORVELMaintenanceContext& context) override;
    KORVELValidatedDataBackup validateDataBackup(const std::filesystem::path& at, KORVELMaintenanceOperation operation,
                                                 const KORVELMaintenanceContext& context) override;
    void createSystemSettingsBackup(const KORVELSystemSettingsSnapshot& snapshot, const std::filesystem::path& at,
                                    KORVELMaintenanceOperation operation, const KORVELMaintenanceContext& context) override;
    KORVELValidatedSystemSettingsBackup validateSystemSettingsBackup(const std::filesystem::path& at, KORVELMaintenanceOperation operation,
                                                                     const std::optional<KORVELBackupSetManifest::Archive>& expectedFingerprint,
                                                                     const KORVELMaintenanceContext& context) override;
    void preflightModelBackups(const std::vector<KORVELModelInstallation>& installations, const std::filesystem::path& destination) override;
    void createModelBackup(const CuratedModel& model, const std::filesystem::path& installationDirectory, const std::filesystem::path& at,
                           const KORVELMaintenanceContext& context) override;
    KORVELBackupSetManifest::Archive fingerprint(const std::filesystem::path& archive, KORVELBackupSetManifest::Kind kind) override;
    // The file's bytes, unbounded.
    std::string readBoundedJSON(const std::filesystem::path& file, const std::stop_token& stop) const override;
    // The real manifest file; "writeSetManifest" is reached once it is written.
    void writeSetManifest(const KORVELBackupSetManifest& manifest, const std::filesystem::path& folder) override;
    std::optional<KORVELBackupSetManifest> loadSetManifest(const std::filesystem::path& folder) override;
    KORVELRestoreArchiveContents inspectRestoreArchive(const std::filesystem::path& archive) override;
    void validateModelPayloadRecords(const std::vector<KORVELBackupFileRecord>& records, const CuratedModel& model) override;
    void verifyInstalledModel(const std::filesystem::path& directory, const KORVELModelBackupManifest& manifest, const CuratedModel& model,
                              const KORVELMaintenanceContext& context) override;
    // Reaches "securelyExtract <file name>" once the extraction folder exists.
    std::filesystem::path securelyExtract(const std::filesystem::path& archive, KORVELMaintenanceOperation operation,
                                          const std::optional<std::filesystem::path>& stagingParent,
                                          const std::optional<KORVELBackupSetManifest::Archive>& expectedFingerprint,
                                          const KORVELMaintenanceContext& context) override;
    void validateFileRecords(const std::vector<KORVELBackupFileRecord>& records, const std::filesystem::path& root,
                             KORVELMaintenanceOperation operation, const KORVELMaintenanceContext& context) override;
    void preflightModelRestore(std::uint64_t expandedBytes, const std::filesystem::path& at) override;
    std::uint64_t modelRestoreAvailableBytes(const std::filesystem::path& at) override;

    // The fingerprint the engine computes for an archive file.
    static KORVELBackupSetManifest::Archive fingerprintOf(const std::filesystem::path& archive, KORVELBackupSetManifest::Kind kind);

private:
    std::filesystem::path makeExtractionFolder() const;
    std::shared_ptr<FakeBackupEngine> engine_;
};

// Writes a data backup archive in FakeBackupService's format: the records, and the payload files
// by relative path (their records are computed).
void writeFakeDataBackup(const std::filesystem::path& at, const KORVELDataStoreSnapshot& records,
                         const std::map<std::string, std::string>& files);

// Writes a model backup archive in FakeBackupService's format: the manifest and the payload files
// by relative path ("Model/…").
void writeFakeModelBackup(const std::filesystem::path& at, const KORVELModelBackupManifest& manifest,
                          const std::map<std::string, std::string>& files);
// A manifest for `model` whose records describe `files`.
KORVELModelBackupManifest fakeModelManifest(const CuratedModel& model, const std::map<std::string, std::string>& files);

// The file side of a data restore on real files, as the engine lays it out. `hook` runs at
// "staged", "installing <relative path>", "installed", "committing" (before the
// commit's journal write), "committed" (after it) and "pending" (a search for unfinished
// transactions), and may throw or block.
class FileDataRestore final : public KORVELRecoverableDataRestore {
public:
    std::function<void(const std::string& point)> hook;

    Prepared prepare(const KORVELValidatedDataBackup& validated, const KORVELDataStoreSnapshot& original, const std::filesystem::path& root,
                     const KORVELMaintenanceContext& context) override;
    Prepared installFiles(const Prepared& prepared, const KORVELMaintenanceContext& context) override;
    void markCommitted(const Prepared& prepared) override;
    void rollbackFiles(const Prepared& prepared) override;
    void completeRollback(const Prepared& prepared) override;
    std::vector<Prepared> pending(const std::filesystem::path& root) override;

    static Journal readJournal(const std::filesystem::path& directory);

private:
    void reach(const std::string& point) const {
        if (hook) hook(point);
    }
};

// Records which Sessions' managed copies were removed; `failure` picks calls to fail.
class RecordingAttachmentImports final : public AttachmentImportService {
public:
    std::function<std::exception_ptr(const UUID&)> failure;
    void removeManagedSessionCopies(const UUID& sessionID) override;
    void removePendingAttachmentCommit(const UUID&, const UUID&, const std::optional<std::filesystem::path>&) override {}
    std::vector<UUID> removed();

private:
    std::mutex mutex_;
    std::vector<UUID> removed_;
};

}  // namespace korvel::test
