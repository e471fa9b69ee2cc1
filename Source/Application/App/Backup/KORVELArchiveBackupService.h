#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "Backup/KORVELBackupRecords.h"
#include "Backup/KORVELBackupManifests.h"
#include "Backup/KORVELBackupService.h"
#include "Backup/KORVELBoundedBackupArchive.h"
#include "Backup/KORVELMaintenanceProgress.h"
#include "KORVELCore/Attachments/KORVELAcceptedAttachment.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/FileManager.h"

namespace korvel {

// Which free-capacity figure of a volume to read.
enum class KORVELVolumeCapacityKey {
    available,
    // What the system would still grant a user-requested write; on Linux the same figure as
    // `available`.
    availableForImportantUsage,
};

// The backup engine on real files: archives are written by /usr/bin/zip and read back by the
// engine's own ZIP reader. One is made for each maintenance operation and dropped when it ends;
// it keeps no state between calls and its settings are fixed at construction.
//
// Every member is synchronous and blocks; run it on the maintenance operation's background
// task, never on the main thread. `readCapacity` may be called from any thread.
class KORVELArchiveBackupService final : public KORVELBackupService {
public:
    // One free-capacity value of the volume holding the path; absent when the system has none.
    // May throw.
    using CapacityReader = std::function<std::optional<std::int64_t>(const std::filesystem::path&, KORVELVolumeCapacityKey)>;
    // Told the name of each step an operation reaches. Tests stop or fail there; production
    // passes none.
    using StepObserver = std::function<void(std::string_view)>;

    struct Options {
        // The storage root itself; absent: KORVELStoragePaths::root().
        std::optional<std::filesystem::path> applicationSupportRootOverride;
        KORVELBackupLimits limits;
        // The parent of working folders made without one; absent: "Temporary" under the storage
        // root, on the same volume as the data so payloads can be hard-linked and renamed.
        std::optional<std::filesystem::path> temporaryRootOverride;
        // Absent: the volume's available bytes, for both keys.
        CapacityReader readCapacity;
        StepObserver stepObserver;
    };

    explicit KORVELArchiveBackupService(Options options = {}, FileManager& fileManager = FileManager::defaultManager());

    FileManager& fileManager() const { return fileManager_; }
    const KORVELBackupLimits& limits() const { return options_.limits; }
    std::filesystem::path storageRoot() const;
    std::filesystem::path temporaryRoot() const;
    std::optional<std::int64_t> readCapacity(const std::filesystem::path& path, KORVELVolumeCapacityKey key) const;

    // The temporary root this process's engines use when nothing overrides it.
    static std::filesystem::path defaultTemporaryRoot();
    // The default `readCapacity`: availableVolumeBytes of the path (capped at the largest signed
    // 64-bit value) for either key.
    static std::optional<std::int64_t> systemCapacity(const std::filesystem::path& path, KORVELVolumeCapacityKey key);

    // A new empty folder "<prefix>-<UUID in upper case>" with mode 0700 in `parent` (absent: the
    // temporary root), its missing parents made 0700 too. The caller owns and removes it.
    // Throws FileError.
    std::filesystem::path makeTemporaryDirectory(std::string_view prefix, const std::optional<std::filesystem::path>& parent = std::nullopt) const;
    // Refuses, with destinationExists and the path, any item already at `file` (a dangling link
    // included); otherwise makes its parent folder when missing, a FileError naming that folder
    // when it cannot.
    void ensureNewDestination(const std::filesystem::path& file) const;
    // The lower-case hex SHA-256 of a file, read in 1 MiB blocks. `progress` gets the bytes hashed
    // so far at most once per 32 MiB and once more at the end when that count was not yet
    // reported; never for an empty file. Throws FileError, limitExceeded "Byte count" past
    // `limits().memberBytes`, and CancellationError, tested before every read.
    std::string sha256(const std::filesystem::path& file, const std::function<void(std::uint64_t)>& progress,
                       const std::stop_token& stop) const;
    // Writes a record atomically as pretty JSON with sorted keys and ISO-8601 dates in whole
    // seconds. Throws FileError.
    template <class T>
    void writeJSON(const T& record, const std::filesystem::path& file) const {
        JSON json;
        {
            const ScopedDateCodingForm dates(DateCodingForm::iso8601);
            json = toJSON(record);
        }
        writeJSONValue(json, file);
    }

    // Tells the step observer, when there is one, that `step` was reached.
    void reach(std::string_view step) const;
    bool hasStepObserver() const { return static_cast<bool>(options_.stepObserver); }

    // ---- Reading archives and manifests ----
    // A manifest or settings file whole. Throws limitExceeded "Manifest or settings JSON" above
    // `limits().jsonBytes` before reading, integrityFailure with the file name when the bytes
    // read differ from the size, FileError, CancellationError.
    std::string readBoundedJSON(const std::filesystem::path& file, const std::stop_token& stop) const override;
    // The same with `bound` in place of `jsonBytes`.
    std::string readBoundedJSON(const std::filesystem::path& file, const std::stop_token& stop, std::uint64_t bound) const;
    // The bound of the manifest of a payload whose root folder is `rootName`: `dataManifestBytes`
    // for a data backup, `jsonBytes` for the others.
    std::uint64_t manifestBytesLimit(std::string_view rootName) const;
    // readBoundedJSON decoded with ISO-8601 dates; decoding errors pass through.
    template <class T>
    T readJSON(const std::filesystem::path& file, const std::stop_token& stop) const {
        return readJSON<T>(file, stop, limits().jsonBytes);
    }
    template <class T>
    T readJSON(const std::filesystem::path& file, const std::stop_token& stop, std::uint64_t bound) const {
        const std::string text = readBoundedJSON(file, stop, bound);
        T value = [&] {
            const ScopedDateCodingForm dates(DateCodingForm::iso8601);
            return decodeUntrustedJSON<T>(text);
        }();
        checkCancellation(stop);
        return value;
    }
    // Calls `read` with a bounded reader over `archive` and returns its result; the file is
    // closed on every path. Refuses, before opening anything, a passed deadline
    // (`operationSeconds` 0) and anything but a regular file (a link, a FIFO: unsupportedArchive
    // "Select a regular ZIP file."); an open failure is "Cannot open the regular ZIP file.".
    template <class F>
    auto withArchive(const std::filesystem::path& archive, const std::stop_token& stop, F&& read) const {
        OpenedArchive opened(*this, archive, stop);
        return read(opened.reader());
    }

    // `file`'s path below `root`, both resolved through links, after the path rules; unsafePath
    // with the file's path when it is not below the root (the root itself included).
    std::string relativePath(const std::filesystem::path& file, const std::filesystem::path& root) const;

    // ---- Free space ----
    // Requires `bytes` plus `limits().freeSpaceHeadroom` free on the volume of `at`. A backup
    // asks the important-usage figure first (a failure or 0 falls back on the plain one) and
    // fails with insufficientBackupSpace; a restore asks only the plain figure and fails with
    // insufficientSpace, as does an unreadable figure.
    void requireAvailableSpace(std::uint64_t bytes, const std::filesystem::path& at, bool forBackup) const;

    // ---- Data backups and the verified archive writer ----
    // The root folder of every data backup member.
    static constexpr std::string_view dataPayloadRootName = "KORVEL-Data-Backup";
    // The first rule a data manifest breaks, as invalidManifest: an empty scope, content outside
    // the selection, a Folder of a Notebook not in the backup, attachment paths that repeat or
    // differ from `files`. Schema and kind are checked by the reader, not here.
    static void validateDataManifestSemantics(const KORVELDataBackupManifest& manifest);
    // The managed copy of an attachment: "Sessions/<S>/Attachments/<A>/<file name>" under the
    // storage root.
    std::filesystem::path managedAttachmentFile(const UUID& sessionID, const KORVELAcceptedAttachment& attachment) const;
    // Archives the folder `payloadRoot` (whose "manifest.json" is written) into a hidden staging
    // folder beside `at` with /usr/bin/zip, proves every member against `records` plus the
    // manifest's own record, makes it 0600, flushes it, and gives it its name with a rename that
    // never replaces (destinationExists) before flushing the folder. `store`: members stored
    // uncompressed and "Writing model archive" reported while the archive grows. The staging
    // folder is removed on every path. Steps reached: "archiver started <pid>", "written archive
    // verified", "archive synced", "archive renamed".
    void createVerifiedZip(const std::filesystem::path& payloadRoot, const std::vector<KORVELBackupFileRecord>& records,
                           const std::filesystem::path& at, KORVELMaintenanceOperation operation, bool store,
                           const std::optional<std::string>& detail, const KORVELMaintenanceContext& context) const;
    // Streams every member of the written archive once and compares it with the records
    // (manifest included): the same file set and expanded total, folders only below `rootName`,
    // each file's size and SHA-256. Reports "Verifying written archive" in bytes.
    void verifyArchiveInPlace(const std::filesystem::path& archive, std::string_view rootName,
                              const std::vector<KORVELBackupFileRecord>& records, std::uint64_t payloadBytes,
                              KORVELMaintenanceOperation operation, const KORVELMaintenanceContext& context) const;
    // Makes `destination`'s folders, then a hard link to `source`, or a streamed 0600 copy when
    // the link fails. Throws FileError.
    static void linkOrCopy(const std::filesystem::path& source, const std::filesystem::path& destination);
    // The record of a payload file: its path below `root` (path rules applied), size and
    // SHA-256. integrityFailure with the path when its size cannot be read.
    KORVELBackupFileRecord fileRecord(const std::filesystem::path& file, const std::filesystem::path& root,
                                      const std::function<void(std::uint64_t)>& progress, const std::stop_token& stop) const;

    // ---- KORVELBackupService ----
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
    // Reaches "set manifest written" once the file is written.
    void writeSetManifest(const KORVELBackupSetManifest& manifest, const std::filesystem::path& folder) override;
    std::optional<KORVELBackupSetManifest> loadSetManifest(const std::filesystem::path& folder) override;
    KORVELRestoreArchiveContents inspectRestoreArchive(const std::filesystem::path& archive) override;
    void validateModelPayloadRecords(const std::vector<KORVELBackupFileRecord>& records, const CuratedModel& model) override;
    void verifyInstalledModel(const std::filesystem::path& directory, const KORVELModelBackupManifest& manifest, const CuratedModel& model,
                              const KORVELMaintenanceContext& context) override;
    std::filesystem::path securelyExtract(const std::filesystem::path& archive, KORVELMaintenanceOperation operation,
                                          const std::optional<std::filesystem::path>& stagingParent,
                                          const std::optional<KORVELBackupSetManifest::Archive>& expectedFingerprint,
                                          const KORVELMaintenanceContext& context) override;
    void validateFileRecords(const std::vector<KORVELBackupFileRecord>& records, const std::filesystem::path& root,
                             KORVELMaintenanceOperation operation, const KORVELMaintenanceContext& context) override;
    void preflightModelRestore(std::uint64_t expandedBytes, const std::filesystem::path& at) override;
    std::uint64_t modelRestoreAvailableBytes(const std::filesystem::path& at) override;

private:
    // One entry below an installation directory, in enumeration order.
    struct ModelBackupFile {
        std::filesystem::path url;
        std::string relativePath;
        bool isDirectory = false;
        std::uint64_t byteCount = 0;
    };
    // The entries of an installation, the sum of the file sizes, and the room the staging folder
    // and the archive's own records need: jsonBytes + 8192, plus 512 + 2 × the path's UTF-8
    // bytes per entry.
    struct ModelScan {
        std::vector<ModelBackupFile> files;
        std::uint64_t payloadBytes = 0;
        std::uint64_t overheadBytes = 0;
    };
    // Refuses a directory that is a link or no folder, any link or special file inside it
    // (unsupportedEntry with the relative path), and the entry, member and byte limits.
    ModelScan scanModelFiles(const std::filesystem::path& directory, const std::stop_token& stop) const;
    // Hard-links every scanned file below `destination` (a refusal is modelStagingUnavailable
    // with the system's text), checks each link against the scan and returns the records,
    // relative to `recordRoot`, reporting "Hashing model files".
    std::vector<KORVELBackupFileRecord> stageModelFiles(const ModelScan& scan, const std::filesystem::path& destination,
                                                        const std::filesystem::path& recordRoot, KORVELMaintenanceOperation operation,
                                                        const KORVELMaintenanceContext& context) const;

    // An archive opened for the bounded reader for one `withArchive` call.
    class OpenedArchive {
    public:
        OpenedArchive(const KORVELArchiveBackupService& service, const std::filesystem::path& archive, const std::stop_token& stop);
        ~OpenedArchive();
        OpenedArchive(const OpenedArchive&) = delete;
        OpenedArchive& operator=(const OpenedArchive&) = delete;
        KORVELBoundedBackupArchive& reader() { return *reader_; }

    private:
        int descriptor_ = -1;
        std::optional<KORVELBoundedBackupArchive> reader_;
    };

    void writeJSONValue(const JSON& json, const std::filesystem::path& file) const;

    Options options_;
    FileManager& fileManager_;
};

}  // namespace korvel
