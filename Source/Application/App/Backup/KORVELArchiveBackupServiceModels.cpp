// Model backups: an installed model staged as hard links beside its installation, proved against
// the curated catalogue and stored uncompressed; and the proof that an installed model equals one.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>

#include "Backup/KORVELArchiveBackupService.h"
#include "Backup/KORVELBackupPathPolicy.h"
#include "Backup/RemovedOnExit.h"
#include "Foundation/KORVELBackupError.h"
#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELCore/Stores/ManagedModelLifecycle.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/CheckedArithmetic.h"
#include "KORVELPlatform/PathContainment.h"

namespace korvel {

namespace {

constexpr std::string_view modelPayloadRootName = "KORVEL-Model-Backup";
// Relative to the payload root. The Model prefix must agree with the staging folder, the catalogue
// keys and the prefix that verifyInstalledModel strips.
constexpr std::string_view installationRecordPath = "Model/KORVELInstallation.json";

std::uint64_t added(std::uint64_t a, std::uint64_t b) {
    const auto sum = checkedAdd(a, b);
    if (!sum) throw KORVELBackupError::limitExceeded("Byte count");
    return *sum;
}

struct stat lstatOrThrow(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) throw FileError("read", path, errno);
    return status;
}

ManagedModelInstallationRecord decodeInstallationRecord(const std::string& text) {
    const ScopedDateCodingForm dates(DateCodingForm::iso8601);
    return decodeJSONText<ManagedModelInstallationRecord>(text);
}

}  // namespace

// Lists the tree without reading file contents and adds up two figures: the payload for file
// bytes, and the overhead as an allowance beside them. Links and special files refuse the whole
// installation rather than being skipped.
KORVELArchiveBackupService::ModelScan KORVELArchiveBackupService::scanModelFiles(const std::filesystem::path& directory,
                                                                                 const std::stop_token& stop) const {
    const struct stat top = lstatOrThrow(directory);
    if (S_ISLNK(top.st_mode) || !S_ISDIR(top.st_mode)) throw KORVELBackupError::unsupportedEntry(directory.filename().string());
    std::error_code error;
    std::filesystem::recursive_directory_iterator items(directory, error);
    if (error) throw KORVELBackupError::invalidManifest("Model installation cannot be enumerated.");
    // This guard keeps the subtraction below from wrapping to a huge unsigned limit. An entryCount
    // of 10 allows seven items, and one of 3 allows none.
    if (limits().entryCount < 3) throw KORVELBackupError::limitExceeded("Backup entry count");

    ModelScan scan;
    scan.overheadBytes = added(limits().jsonBytes, 8192);
    // Model files are stored uncompressed, so their bytes count against the archive limit as well
    // as the expanded one, and the smaller decides. A total equal to it passes.
    const std::uint64_t byteLimit = std::min(limits().archiveBytes, limits().expandedBytes);
    const auto entryLimit = static_cast<std::uint64_t>(limits().entryCount) - 3;
    // A failed increment can put the iterator at its end, which stops the loop before the test
    // inside it runs. The test after the loop is what keeps a partial listing from being taken for
    // a complete one.
    for (const std::filesystem::recursive_directory_iterator end; items != end; items.increment(error)) {
        if (error) break;
        checkCancellation(stop);
        if (scan.files.size() >= entryLimit) throw KORVELBackupError::limitExceeded("Backup entry count");
        const std::filesystem::path path = items->path();
        const std::string relative = path.lexically_relative(directory).generic_string();
        KORVELBackupPathPolicy::validate(relative);
        const struct stat status = lstatOrThrow(path);
        ModelBackupFile file{path, relative, false, 0};
        if (S_ISLNK(status.st_mode)) {
            throw KORVELBackupError::unsupportedEntry(relative);
        } else if (S_ISDIR(status.st_mode)) {
            file.isDirectory = true;
        } else if (S_ISREG(status.st_mode) && status.st_size >= 0) {
            file.byteCount = static_cast<std::uint64_t>(status.st_size);
            if (file.byteCount > limits().memberBytes) throw KORVELBackupError::limitExceeded("Backup member");
        } else {
            throw KORVELBackupError::unsupportedEntry(relative);
        }
        scan.payloadBytes = added(scan.payloadBytes, file.byteCount);
        if (scan.payloadBytes > byteLimit) throw KORVELBackupError::limitExceeded("Byte count");
        // The allowance grows with each entry, directories included: a 20-byte relative path adds
        // 512 + 40 = 552. With jsonBytes at 1000, two such entries give 1000 + 8192 + 1104 =
        // 10296.
        scan.overheadBytes = added(scan.overheadBytes, added(512, 2 * static_cast<std::uint64_t>(relative.size())));
        scan.files.push_back(std::move(file));
    }
    if (error) throw std::filesystem::filesystem_error("The model installation could not be listed", directory, error);
    return scan;
}

// Recreates the scanned tree at destination and returns a record for each file, with paths
// relative to recordRoot; directories get no record. Content is hashed at the staged path, so the
// records describe the tree that is archived.
std::vector<KORVELBackupFileRecord> KORVELArchiveBackupService::stageModelFiles(const ModelScan& scan, const std::filesystem::path& destination,
                                                                                const std::filesystem::path& recordRoot,
                                                                                KORVELMaintenanceOperation operation,
                                                                                const KORVELMaintenanceContext& context) const {
    std::vector<KORVELBackupFileRecord> records;
    std::uint64_t hashedBefore = 0;
    for (const ModelBackupFile& entry : scan.files) {
        context.checkCancellation();
        const std::filesystem::path target = destination / entry.relativePath;
        if (entry.isDirectory) {
            createFolders(target, 0700);
            continue;
        }
        createFolders(target.parent_path(), 0700);
        // There is no fallback to copying: createModelBackup checks this volume for the overhead
        // alone, and a copy would need the payload's size as well. A link across volumes fails and
        // ends the backup.
        if (::link(entry.url.c_str(), target.c_str()) != 0) {
            // errno is saved first because building the message could change it.
            const int failure = errno;
            throw KORVELBackupError::modelStagingUnavailable(std::system_category().message(failure));
        }
        const struct stat status = lstatOrThrow(target);
        // The scan's size is the reference, so a file scanned at 100 bytes and found at 120 is
        // refused. The same comparison follows the hashing, for a change in between.
        if (!S_ISREG(status.st_mode) || status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) != entry.byteCount) {
            throw KORVELBackupError::integrityFailure(entry.relativePath);
        }
        const auto hashing = [&](std::uint64_t hashed) {
            KORVELMaintenanceProgress progress = phaseReport(operation, "Hashing model files", entry.relativePath);
            // Progress counts over the whole model. With files of 100 and 50 bytes, 30 hashed
            // bytes of the second report as 130 of 150; the min keeps a growing file from
            // exceeding its share.
            const auto done = checkedAdd(hashedBefore, std::min(hashed, entry.byteCount));
            progress.completed = done ? *done : scan.payloadBytes;
            progress.total = scan.payloadBytes;
            progress.unit = KORVELMaintenanceProgressUnit::bytes;
            context.send(progress);
        };
        KORVELBackupFileRecord record = fileRecord(target, recordRoot, hashing, context.stopToken);
        if (record.byteCount != entry.byteCount) throw KORVELBackupError::integrityFailure(entry.relativePath);
        records.push_back(std::move(record));
        hashedBefore = added(hashedBefore, entry.byteCount);
    }
    return records;
}

void KORVELArchiveBackupService::preflightModelBackups(const std::vector<KORVELModelInstallation>& installations,
                                                       const std::filesystem::path& destination) {
    if (installations.empty()) return;
    struct stat status {};
    if (::stat(destination.c_str(), &status) != 0) throw FileError("read", destination, errno);
    if (!S_ISDIR(status.st_mode) || ::access(destination.c_str(), W_OK) != 0) {
        throw KORVELBackupError::commandFailed("Choose a writable backup folder.");
    }
    // Both sides go through resolvedLocation before they are compared, because two different
    // spellings can name the same folder.
    const std::filesystem::path destinationPath = resolvedLocation(destination);
    std::uint64_t total = 0;
    for (const auto& [model, directory] : installations) {
        if (isAtOrInside(destinationPath, resolvedLocation(directory))) throw KORVELBackupError::unsafeBackupDestination();
        const ModelScan scan = scanModelFiles(directory, {});
        // All the archives go to one folder, so their needs are summed. Two models of 60 bytes
        // each fit alone into 100, but together they need 120, even before headroom.
        total = added(total, added(scan.payloadBytes, scan.overheadBytes));
    }
    requireAvailableSpace(total, destination, true);
}

void KORVELArchiveBackupService::createModelBackup(const CuratedModel& model, const std::filesystem::path& installationDirectory,
                                                   const std::filesystem::path& at, const KORVELMaintenanceContext& context) try {
    constexpr KORVELMaintenanceOperation operation = KORVELMaintenanceOperation::modelBackup;
    context.send(phaseReport(operation, "Scanning model", model.displayName));
    // The revision is dereferenced further down for the comparison and the manifest, so this test
    // must stay ahead of both.
    if (!model.revision) throw KORVELBackupError::invalidManifest("Model revision is unavailable.");
    const std::filesystem::path archivePath = resolvedLocation(at.parent_path()) / at.filename();
    if (isAtOrInside(archivePath, resolvedLocation(installationDirectory))) throw KORVELBackupError::unsafeBackupDestination();
    ensureNewDestination(at);

    const ModelScan scan = scanModelFiles(installationDirectory, context.stopToken);
    requireAvailableSpace(added(scan.payloadBytes, scan.overheadBytes), at.parent_path(), true);
    const std::filesystem::path modelsFolder = installationDirectory.parent_path();
    try {
        // Links make no second copy of the model, so its own volume needs room for the overhead
        // alone. Passing false matters: a shortage is then reported as insufficientSpace, the case
        // the handler turns into advice about the model's volume.
        requireAvailableSpace(scan.overheadBytes, modelsFolder, false);
    } catch (const KORVELBackupError& error) {
        if (error.kind() != KORVELBackupError::Case::insufficientSpace) throw;
        throw KORVELBackupError::modelStagingUnavailable("Free space on the model installation volume, then try again.");
    }

    // Hidden and beside the installations, on the model's own volume, so the files are linked
    // rather than copied.
    const std::filesystem::path staging = makeTemporaryDirectory(".KORVEL-Model-Backup", modelsFolder);
    // Removing the staged tree drops the extra links, while the installed names still hold the
    // files. The guard must exist before staging starts, so that a failure midway is covered too.
    const RemovedOnExit removeStaging(fileManager(), staging);
    const std::filesystem::path payloadRoot = staging / modelPayloadRootName;
    createFolders(payloadRoot / "Model", 0700);
    std::vector<KORVELBackupFileRecord> records = stageModelFiles(scan, payloadRoot / "Model", payloadRoot, operation, context);
    reach("model staged " + model.id);
    validateModelPayloadRecords(records, model);

    // The record is read from the staged tree, after the inventory check has proved that it is
    // listed there. That check does not judge its content; the comparison below does.
    const ManagedModelInstallationRecord installed =
        decodeInstallationRecord(readBoundedJSON(payloadRoot / installationRecordPath, context.stopToken));
    context.checkCancellation();
    if (installed.schemaVersion != 1 || installed.modelID != model.id || installed.repository != model.repository ||
        installed.revision != *model.revision) {
        throw KORVELBackupError::invalidManifest("The managed model installation record does not match the catalogue.");
    }

    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.relativePath < b.relativePath; });
    KORVELModelBackupManifest manifest;
    manifest.createdAt = Date::now();
    manifest.modelID = model.id;
    manifest.repository = model.repository;
    manifest.revision = *model.revision;
    manifest.files = std::move(records);
    writeJSON(manifest, payloadRoot / "manifest.json");
    createVerifiedZip(payloadRoot, manifest.files, at, operation, true, model.displayName, context);
} catch (const KORVELBackupError& error) {
    throw error.forBackup();
}

// Matches records against the catalogue by elimination: each match leaves the map, and anything
// left over is refused. A catalogue of three files needs four records. The extra one is the
// installation record, whose size and digest are not compared here, so callers have to check its
// content themselves.
void KORVELArchiveBackupService::validateModelPayloadRecords(const std::vector<KORVELBackupFileRecord>& records, const CuratedModel& model) {
    const auto inventory = [] { return KORVELBackupError::invalidManifest("The model file inventory does not match the controlled catalogue."); };
    if (records.size() != model.files.size() + 1) throw inventory();
    std::map<std::string, const KORVELBackupFileRecord*, std::less<>> byPath;
    for (const KORVELBackupFileRecord& record : records) {
        if (!byPath.emplace(record.relativePath, &record).second) throw KORVELBackupError::invalidManifest("Duplicate model file record.");
    }
    const auto record = byPath.find(installationRecordPath);
    if (record == byPath.end()) throw KORVELBackupError::invalidManifest("The managed model installation record is missing.");
    byPath.erase(record);
    for (const CuratedModelFile& file : model.files) {
        const std::string key = "Model/" + file.path;
        const auto found = byPath.find(key);
        // The catalogue digest is lowercased and the record's is taken as it stands, so records
        // must hold lowercase hex. The negative size is tested first because the cast would turn
        // it into a huge count.
        if (file.sizeBytes < 0 || found == byPath.end() || found->second->byteCount != static_cast<std::uint64_t>(file.sizeBytes) ||
            found->second->sha256 != unicode::lowercased(file.sha256)) {
            throw KORVELBackupError::integrityFailure(key);
        }
        byPath.erase(found);
    }
    if (!byPath.empty()) throw inventory();
}

// The manifest is proved against the catalogue first, because the later steps treat it as the
// reference. The scan's result is discarded; it runs for its refusals of links, special files and
// exceeded limits before contents are hashed.
void KORVELArchiveBackupService::verifyInstalledModel(const std::filesystem::path& directory, const KORVELModelBackupManifest& manifest,
                                                      const CuratedModel& model, const KORVELMaintenanceContext& context) {
    validateModelPayloadRecords(manifest.files, model);
    (void)scanModelFiles(directory, context.stopToken);
    const std::filesystem::path recordFile = directory / std::string(ManagedModelInstallationRecord::fileName);
    const ManagedModelInstallationRecord installed = decodeInstallationRecord(readBoundedJSON(recordFile, context.stopToken));
    context.checkCancellation();
    if (installed.schemaVersion != 1 || installed.modelID != manifest.modelID || installed.repository != manifest.repository ||
        installed.revision != manifest.revision) {
        throw KORVELBackupError::integrityFailure(std::string(ManagedModelInstallationRecord::fileName));
    }
    // The installation record is compared field by field above, not by digest: a reinstall
    // rewrites its date.
    std::vector<KORVELBackupFileRecord> expected;
    for (const KORVELBackupFileRecord& record : manifest.files) {
        if (record.relativePath == installationRecordPath) continue;
        KORVELBackupFileRecord local = record;
        // The path changes from payload form to installation form, Model/weights.bin becoming
        // weights.bin. The cut relies on validateModelPayloadRecords having shown that every path
        // left here starts with Model/.
        local.relativePath = record.relativePath.substr(std::string_view("Model/").size());
        expected.push_back(std::move(local));
    }
    // The installation record joins the list with the digest it has now, not the one in the
    // backup, so a rewritten date does not fail it.
    expected.push_back(fileRecord(recordFile, directory, {}, context.stopToken));
    validateFileRecords(expected, directory, KORVELMaintenanceOperation::modelRestore, context);
}

}  // namespace korvel
