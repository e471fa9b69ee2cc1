// The verified archive writer: payload files, the archiver run, the proof of the written
// archive and its placement.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <vector>

#include "Backup/KORVELAbandonedWorkingFolders.h"
#include "Backup/KORVELArchiveBackupService.h"
#include "Backup/KORVELBackupCommand.h"
#include "Backup/KORVELBackupDestinationPolicy.h"
#include "Backup/RemovedOnExit.h"
#include "Foundation/KORVELBackupError.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/CheckedArithmetic.h"
#include "KORVELPlatform/NoReplaceMove.h"
#include "KORVELPlatform/SHA256.h"

namespace korvel {

namespace {

// Builds an archive with the system zip tool in a working folder, and moves it to its destination
// after reading it back and matching it to the file records. createVerifiedZip drives the
// sequence: bound the payload size, run the archiver, set permissions, verify, sync, move, sync
// the folder. verifyArchiveInPlace hashes members as they are read from the archive, so the bytes
// in the archive itself are compared with the recorded hashes. A failure before the move leaves
// nothing at the destination.
constexpr std::uint64_t verifiedReportStride = 32ULL << 20;
constexpr const char* archiverPath = "/usr/bin/zip";

// Falls back to EIO so that an error never carries the number 0, which means success. It must be
// called before another library call can change errno.
int lastError() { return errno != 0 ? errno : EIO; }

// The member path of every record, which must not repeat.
std::map<std::string, const KORVELBackupFileRecord*> expectedMembers(std::string_view rootName, const std::vector<KORVELBackupFileRecord>& records) {
    // The values point into records, so that vector must outlive the map and stay unchanged while
    // the map is used.
    std::map<std::string, const KORVELBackupFileRecord*> members;
    for (const KORVELBackupFileRecord& record : records) {
        if (!members.emplace(std::string(rootName) + "/" + record.relativePath, &record).second) {
            throw KORVELBackupError::invalidManifest("Duplicate file record.");
        }
    }
    return members;
}

KORVELMaintenanceProgress byteProgress(KORVELMaintenanceOperation operation, std::string phase, std::optional<std::string> detail,
                                       std::uint64_t completed, std::uint64_t total) {
    KORVELMaintenanceProgress progress;
    progress.operation = operation;
    progress.phase = std::move(phase);
    progress.detail = std::move(detail);
    progress.completed = completed;
    progress.total = total;
    progress.unit = KORVELMaintenanceProgressUnit::bytes;
    return progress;
}

}  // namespace

// A hard link costs no data copy, but shares its content and mode with the source, so writing
// through either name changes both. Any link failure, for example across volumes, leads to a real
// copy.
void KORVELArchiveBackupService::linkOrCopy(const std::filesystem::path& source, const std::filesystem::path& destination) {
    createFolders(destination.parent_path(), 0700);
    if (::link(source.c_str(), destination.c_str()) == 0) return;
    copyRegularFile(source, destination, 0600);
}

KORVELBackupFileRecord KORVELArchiveBackupService::fileRecord(const std::filesystem::path& file, const std::filesystem::path& root,
                                                              const std::function<void(std::uint64_t)>& progress,
                                                              const std::stop_token& stop) const {
    KORVELBackupFileRecord record;
    // relativePath throws for a file outside root, so such a file is neither measured nor hashed.
    record.relativePath = relativePath(file, root);
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) throw FileError("read", file, lastError());
    if (status.st_size < 0) throw KORVELBackupError::integrityFailure(record.relativePath);
    record.byteCount = static_cast<std::uint64_t>(status.st_size);
    record.sha256 = sha256(file, progress, stop);
    return record;
}

void KORVELArchiveBackupService::createVerifiedZip(const std::filesystem::path& payloadRoot, const std::vector<KORVELBackupFileRecord>& records,
                                                   const std::filesystem::path& at, KORVELMaintenanceOperation operation, bool store,
                                                   const std::optional<std::string>& detail, const KORVELMaintenanceContext& context) const {
    const std::stop_token& stop = context.stopToken;
    const std::string rootName = payloadRoot.filename().string();
    (void)readBoundedJSON(payloadRoot / "manifest.json", stop, manifestBytesLimit(rootName));
    std::vector<KORVELBackupFileRecord> all = records;
    // A manifest cannot hold its own hash, so its record is made here and added to the copy.
    // Verification then covers the manifest like any other member.
    all.push_back(fileRecord(payloadRoot / "manifest.json", payloadRoot, {}, stop));
    std::uint64_t payloadBytes = 0;
    for (const KORVELBackupFileRecord& record : all) {
        // checkedAdd gives no value on overflow, so a wrapped sum cannot slip under the limit. The
        // total is later compared with the expanded size of the archive.
        const auto sum = checkedAdd(payloadBytes, record.byteCount);
        if (!sum || *sum > limits().expandedBytes) throw KORVELBackupError::limitExceeded("Byte count");
        payloadBytes = *sum;
    }

    // Listed under the storage root before it exists, so a start-up after a crash finds it.
    const KORVELPendingFolderRecord stagingRecord = KORVELAbandonedWorkingFolders::archiveStagingRecord(storageRoot());
    // Working beside the destination keeps the final move within one folder tree, where it can be
    // a rename and not a copy.
    const KORVELRecordedWorkingFolder stagingFolder(stagingRecord, at.parent_path(), fileManager());
    const std::filesystem::path& staging = stagingFolder.path();
    const std::filesystem::path staged = staging / "Backup.zip";

    if (store) context.send(byteProgress(operation, "Writing model archive", detail, 0, payloadBytes));
    std::vector<std::string> arguments;
    if (store) arguments.emplace_back("-0");
    // The option -b takes the next argument as the folder for zip's temporary files, so it must
    // stay last in this list, with the staging path pushed directly after it.
    for (const char* flag : {"-r", "-q", "-X", "-b"}) arguments.emplace_back(flag);
    arguments.push_back(staging.string());
    arguments.push_back(staged.string());
    // The name is relative and belongs with payloadRoot.parent_path() passed to run, so member
    // paths begin with rootName and a slash, as expectedMembers builds them.
    arguments.push_back(rootName);
    std::uint64_t lastReported = 0;
    const KORVELBackupCommand::ProgressSampler sampler = [&]() -> std::uint64_t {
        const std::uint64_t written = KORVELBackupCommand::archiveBytesWritten(staging);
        // Checked at each sample, so an archive that grows too large can be stopped while it is
        // being written and not after it has filled the disk.
        if (written > limits().archiveBytes) throw KORVELBackupError::limitExceeded("Compressed archive");
        if (store) {
            // Headers can make a stored archive larger than its payload: with 100 payload bytes
            // and 104 written, 100 is shown. The next test keeps the reported number from falling
            // or repeating.
            const std::uint64_t shown = std::min(written, payloadBytes);
            if (shown > lastReported) {
                context.send(byteProgress(operation, "Writing model archive", detail, shown, payloadBytes));
                lastReported = shown;
            }
        }
        return written;
    };
    KORVELBackupCommand::LaunchObserver onLaunch;
    if (hasStepObserver()) onLaunch = [this](pid_t pid) { reach("archiver started " + std::to_string(pid)); };
    (void)KORVELBackupCommand::run(archiverPath, arguments, payloadRoot.parent_path(), limits(), onLaunch, sampler, stop);

    (void)KORVELBackupDestinationPolicy::verifyProducedArchive(staged);
    // The mode is set while the file is still in the staging folder, so the archive never appears
    // at the destination with wider permissions.
    if (::chmod(staged.c_str(), 0600) != 0) throw FileError("given its permissions", staged, lastError());
    verifyArchiveInPlace(staged, rootName, all, payloadBytes, operation, context);
    reach("written archive verified");

    checkCancellation(stop);
    // The content is synced before the move and the parent folder after it. In the reverse order,
    // a crash could leave the final name pointing at an incomplete file.
    syncFile(staged);
    reach("archive synced");
    checkCancellation(stop);
    try {
        moveWithoutReplacing(staged, at);
    } catch (const FileError& error) {
        // A destination that appeared since the caller's own check is reported as such and left
        // untouched; other move errors pass through as they are.
        if (error.errorNumber() == EEXIST) throw KORVELBackupError::destinationExists(at.string());
        throw;
    }
    reach("archive renamed");
    syncFolder(at.parent_path());
}

void KORVELArchiveBackupService::verifyArchiveInPlace(const std::filesystem::path& archive, std::string_view rootName,
                                                      const std::vector<KORVELBackupFileRecord>& records, std::uint64_t payloadBytes,
                                                      KORVELMaintenanceOperation operation, const KORVELMaintenanceContext& context) const {
    constexpr std::string_view phase = "Verifying written archive";
    const auto expected = expectedMembers(rootName, records);
    withArchive(archive, context.stopToken, [&](KORVELBoundedBackupArchive& reader) {
        const KORVELBoundedBackupArchive::Inspection inspection = reader.inspect();
        std::set<std::string> files;
        for (const auto& entry : inspection.entries) {
            if (!entry.directory) files.insert(entry.path);
        }
        std::set<std::string> keys;
        for (const auto& [key, record] : expected) keys.insert(key);
        // Comparing whole sets catches missing and extra members alike, before any member is
        // unpacked.
        if (files != keys || inspection.expandedBytes != payloadBytes) {
            throw KORVELBackupError::invalidManifest("The written ZIP inventory differs from the backup manifest.");
        }
        context.send(byteProgress(operation, std::string(phase), std::nullopt, 0, payloadBytes));

        // The slash keeps a sibling folder out: with root Data, the entry Data-old/ does not match
        // Data/.
        const std::string rootPrefix = std::string(rootName) + "/";
        std::uint64_t verified = 0;
        std::uint64_t reported = 0;
        for (const auto& entry : inspection.entries) {
            if (entry.directory) {
                if (entry.path != rootName && !entry.path.starts_with(rootPrefix)) {
                    throw KORVELBackupError::invalidManifest("Unexpected root directory in the written ZIP.");
                }
                // Folder entries are read too, but their bytes are dropped and add nothing to
                // verified.
                reader.stream(entry, [](std::string_view) {});
                continue;
            }
            const auto found = expected.find(entry.path);
            // The earlier test compared the sum alone. Members of 3 and 5 bytes swapped to 5 and 3
            // still total 8, and are caught here.
            if (found == expected.end() || found->second->byteCount != entry.expandedBytes) {
                throw KORVELBackupError::integrityFailure(entry.path);
            }
            const KORVELBackupFileRecord& record = *found->second;
            SHA256 hash;
            reader.stream(entry, [&](std::string_view bytes) {
                hash.update(bytes);
                const auto sum = checkedAdd(verified, static_cast<std::uint64_t>(bytes.size()));
                if (!sum) throw KORVELBackupError::limitExceeded("Byte count");
                verified = *sum;
                // The second condition sends the closing report even when the last stretch is
                // shorter than a stride.
                if (verified - reported >= verifiedReportStride || verified == payloadBytes) {
                    context.send(byteProgress(operation, std::string(phase), record.relativePath, verified, payloadBytes));
                    reported = verified;
                }
            });
            // The hash can be finished only after stream has returned, when all bytes of the
            // member have passed through it.
            if (hash.finalizeHex() != record.sha256) throw KORVELBackupError::integrityFailure(record.relativePath);
        }
    });
}

}  // namespace korvel
