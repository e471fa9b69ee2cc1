// Data backups: the managed attachments proved against their Sessions, the payload, the manifest,
// and the validation of a data backup before a restore.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include "Attachments/KORVELManagedAttachmentStorage.h"
#include "Backup/KORVELArchiveBackupService.h"
#include "Backup/KORVELBackupPayload.h"
#include "Backup/RemovedOnExit.h"
#include "Foundation/KORVELBackupError.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel {

namespace {

constexpr KORVELMaintenanceOperation backupOperation = KORVELMaintenanceOperation::dataBackup;

// The staging step and the manifest check both build paths here, so a change of layout reaches
// both sides of their comparison. For photo.png the result is Attachments, the session ID, the
// attachment ID and photo.png, joined by slashes. Backups already written hold this layout and
// would no longer validate after a change.
std::string payloadPath(const UUID& sessionID, const UUID& attachmentID, const std::string& fileName) {
    return "Attachments/" + sessionID.uuidString() + "/" + attachmentID.uuidString() + "/" + fileName;
}

// One attachment that passed the check, in the order found.
struct VerifiedAttachment {
    // These pointers look into manifest.sessions, so that vector must not grow or be reordered
    // while the verified list is in use.
    const KORVELSession* session;
    const KORVELAcceptedAttachment* attachment;
    std::filesystem::path file;
};

}  // namespace

// The file name is the last component of the display name, the same rule
// validateDataManifestSemantics applies, so the staged name and the expected payload name agree.
std::filesystem::path KORVELArchiveBackupService::managedAttachmentFile(const UUID& sessionID, const KORVELAcceptedAttachment& attachment) const {
    return storageRoot() / "Sessions" / sessionID.uuidString() / "Attachments" / attachment.id.uuidString() /
           lastPathComponent(attachment.displayName);
}

void KORVELArchiveBackupService::validateDataManifestSemantics(const KORVELDataBackupManifest& manifest) {
    const KORVELBackupSelection& selection = manifest.selection;
    const auto outOfScope = [] { return KORVELBackupError::invalidManifest("The manifest content does not match its selected scope."); };
    // Without notebooks, history or archive has to be chosen and the notebook list has to be
    // empty. The folder check below then refuses every folder too, since no notebook ID is left to
    // match.
    if (!selection.notebooks) {
        if (!selection.history && !selection.archive) throw KORVELBackupError::invalidManifest("The selected data scope is empty.");
        if (!manifest.notebooks.empty()) throw outOfScope();
    }
    for (const KORVELSession& session : manifest.sessions) {
        // An archived session needs the archive choice and any other the history choice; one
        // session out of scope refuses the whole manifest.
        if (session.isArchived ? !selection.archive : !selection.history) throw outOfScope();
    }
    std::set<UUID> notebooks;
    for (const KORVELProject& notebook : manifest.notebooks) notebooks.insert(notebook.id);
    for (const KORVELNotebookFolder& folder : manifest.folders) {
        if (!notebooks.contains(folder.notebookID)) throw KORVELBackupError::invalidManifest("A folder references a notebook outside the backup.");
    }
    const auto mismatch = [] {
        return KORVELBackupError::invalidManifest("Session attachment metadata does not exactly match the payload inventory.");
    };
    std::set<std::string> expected;
    for (const KORVELSession& session : manifest.sessions) {
        for (const KORVELAcceptedAttachment& attachment : session.attachments) {
            // Two attachments that map to one path would share a payload file, so a failed insert
            // refuses the manifest.
            if (!expected.insert(payloadPath(session.id, attachment.id, lastPathComponent(attachment.displayName))).second) throw mismatch();
        }
    }
    std::set<std::string> recorded;
    for (const KORVELBackupFileRecord& record : manifest.files) recorded.insert(record.relativePath);
    // Equality works both ways: a file no session mentions fails just as an attachment without a
    // file does. Sets make the order of the records irrelevant.
    if (expected != recorded) throw mismatch();
}

// The function-level try turns each KORVELBackupError into its backup form, while other exceptions
// pass unchanged. Its handler runs after the locals are destroyed, the staging guard among them.
void KORVELArchiveBackupService::createDataBackup(const std::filesystem::path& at, const KORVELBackupSelection& selection,
                                                  const std::vector<KORVELProject>& notebooks, const std::vector<KORVELNotebookFolder>& folders,
                                                  const std::vector<KORVELSession>& sessions, const KORVELMaintenanceContext& context) try {
    const std::stop_token& stop = context.stopToken;
    context.send(phaseReport(backupOperation, "Preparing backup"));
    if (selection.isEmpty()) throw KORVELBackupError::invalidSelection();
    ensureNewDestination(at);

    const std::filesystem::path staging = makeTemporaryDirectory(dataPayloadRootName);
    const RemovedOnExit removeStaging(fileManager(), staging);
    const std::filesystem::path payloadRoot = staging / dataPayloadRootName;
    createFolders(payloadRoot, 0700);

    KORVELDataBackupManifest manifest;
    manifest.selection = selection;
    for (const KORVELSession& session : sessions) {
        if (session.isArchived ? selection.archive : selection.history) manifest.sessions.push_back(session);
    }
    std::set<UUID> chosenNotebooks;
    if (selection.notebooks) {
        manifest.notebooks = notebooks;
        for (const KORVELProject& notebook : notebooks) chosenNotebooks.insert(notebook.id);
        for (const KORVELNotebookFolder& folder : folders) {
            // Folders of notebooks left out are dropped here; kept, they would fail the manifest
            // check before compression.
            if (chosenNotebooks.contains(folder.notebookID)) manifest.folders.push_back(folder);
        }
    }

    // Every managed copy is proved against its Session's record before anything is staged; the
    // failures of all of them are reported together.
    std::uint64_t attachmentCount = 0;
    for (const KORVELSession& session : manifest.sessions) attachmentCount += session.attachments.size();
    std::vector<std::string> failures;
    std::vector<VerifiedAttachment> verified;
    std::uint64_t attachmentBytes = 0;
    for (const KORVELSession& session : manifest.sessions) {
        for (const KORVELAcceptedAttachment& attachment : session.attachments) {
            const std::string label = session.title + " / " + attachment.displayName;
            try {
                checkCancellation(stop);
                const std::filesystem::path file = managedAttachmentFile(session.id, attachment);
                struct stat status {};
                if (::lstat(file.c_str(), &status) != 0) {
                    // Absence is an expected finding and gets its own message. Another errno is
                    // thrown to the handler below, which records the attachment as unavailable and
                    // goes on.
                    if (errno != ENOENT && errno != ENOTDIR) throw FileError("read", file, errno);
                    failures.push_back(label + ": missing, unsafe, or size changed");
                    continue;
                }
                // lstat does not follow links, so a link fails the regular-file test. Size is
                // compared before hashing because that needs no read of the content; a negative
                // recorded count can match no file and is refused as well.
                if (!S_ISREG(status.st_mode) || attachment.byteCount < 0 || status.st_size != attachment.byteCount) {
                    failures.push_back(label + ": missing, unsafe, or size changed");
                    continue;
                }
                if (sha256(file, {}, stop) != attachment.contentSHA256) {
                    failures.push_back(label + ": SHA-256 changed");
                    continue;
                }
                const auto total = checkedAdd(attachmentBytes, static_cast<std::uint64_t>(status.st_size));
                if (!total || *total > limits().expandedBytes) throw KORVELBackupError::limitExceeded("Byte count");
                attachmentBytes = *total;
                verified.push_back({&session, &attachment, file});
                KORVELMaintenanceProgress progress = phaseReport(backupOperation, "Verifying managed attachments", attachment.displayName);
                progress.completed = verified.size();
                progress.total = attachmentCount;
                progress.unit = KORVELMaintenanceProgressUnit::files;
                context.send(progress);
            } catch (const CancellationError&) {
                // Without this rethrow the catch-all would record a cancellation as an unavailable
                // attachment and carry on with the next one.
                throw;
            } catch (...) {
                failures.push_back(label + ": unavailable");
            }
        }
    }
    if (!failures.empty()) throw KORVELBackupError::managedAttachmentPreflightFailed(std::move(failures));

    // The payload links the proven copies. Each is hashed again as it stands in the payload, so a
    // copy changed since its check is refused rather than archived as verified.
    std::uint64_t payloadBytes = 0;
    for (const VerifiedAttachment& item : verified) {
        const std::string relative = payloadPath(item.session->id, item.attachment->id, item.file.filename().string());
        const std::filesystem::path destination = payloadRoot / relative;
        linkOrCopy(item.file, destination);
        const std::uint64_t before = payloadBytes;
        const auto hashing = [&](std::uint64_t hashed) {
            // Progress spans all attachments. With files of 300 and 200 bytes, 150 hashed bytes of
            // the second report as 450 of 500. The clamp keeps a file that grew meanwhile from
            // passing the total.
            const auto done = checkedAdd(before, hashed);
            KORVELMaintenanceProgress progress = phaseReport(backupOperation, "Hashing attachments", item.attachment->displayName);
            progress.completed = done ? std::min(*done, attachmentBytes) : attachmentBytes;
            progress.total = attachmentBytes;
            progress.unit = KORVELMaintenanceProgressUnit::bytes;
            context.send(progress);
        };
        KORVELBackupFileRecord record = fileRecord(destination, payloadRoot, hashing, stop);
        // A mismatch is noted without stopping, so the remaining copies are still checked. The bad
        // record does join the manifest, which is why the failures must be thrown before that
        // manifest is written.
        if (record.byteCount != static_cast<std::uint64_t>(item.attachment->byteCount) || record.sha256 != item.attachment->contentSHA256) {
            failures.push_back(item.session->title + " / " + item.attachment->displayName + ": SHA-256 changed");
        }
        const auto sum = checkedAdd(payloadBytes, record.byteCount);
        if (!sum || *sum > limits().expandedBytes) throw KORVELBackupError::limitExceeded("Byte count");
        payloadBytes = *sum;
        manifest.files.push_back(std::move(record));
    }
    if (!failures.empty()) throw KORVELBackupError::managedAttachmentPreflightFailed(std::move(failures));

    // Sorting by path makes the file order independent of the order of sessions and attachments.
    std::sort(manifest.files.begin(), manifest.files.end(),
              [](const KORVELBackupFileRecord& a, const KORVELBackupFileRecord& b) { return a.relativePath < b.relativePath; });
    manifest.createdAt = Date::now();
    writeJSON(manifest, payloadRoot / "manifest.json");
    context.send(phaseReport(backupOperation, "Compressing archive", at.filename().string()));
    // The check that a restore applies runs on the finished manifest before an archive is made, so
    // a manifest it would refuse stops here. manifest.json itself is not listed in files, or the
    // inventory comparison would fail.
    validateDataManifestSemantics(manifest);
    createVerifiedZip(payloadRoot, manifest.files, at, backupOperation, false, std::nullopt, context);
} catch (const KORVELBackupError& error) {
    throw error.forBackup();
}

// On success the extracted folder stays and the result hands its path on in temporaryDirectory; on
// failure it is removed here. Extraction stands outside the try because the folder's path is not
// known until it returns.
KORVELValidatedDataBackup KORVELArchiveBackupService::validateDataBackup(const std::filesystem::path& at, KORVELMaintenanceOperation operation,
                                                                         const KORVELMaintenanceContext& context) {
    KORVELMaintenanceProgress inspecting;
    inspecting.operation = operation;
    inspecting.phase = "Inspecting archive";
    inspecting.detail = at.filename().string();
    context.send(inspecting);
    const std::filesystem::path staging = securelyExtract(at, operation, std::nullopt, std::nullopt, context);
    try {
        KORVELValidatedDataBackup validated;
        validated.temporaryDirectory = staging;
        validated.payloadRoot = KORVELBackupPayload::singlePayloadRoot(staging, dataPayloadRootName);
        validated.manifest = readJSON<KORVELDataBackupManifest>(validated.payloadRoot / "manifest.json", context.stopToken,
                                                                limits().dataManifestBytes);
        // Version and kind come first, since the later checks assume this schema's meaning of the
        // fields.
        if (validated.manifest.schemaVersion != 1 || validated.manifest.kind != KORVELDataBackupManifest::expectedKind) {
            throw KORVELBackupError::invalidManifest("Unsupported data-backup schema or kind.");
        }
        validateDataManifestSemantics(validated.manifest);
        validateFileRecords(validated.manifest.files, validated.payloadRoot, operation, context);
        // A cancellation that has arrived by now still takes the failure path, so no result is
        // handed out and the folder is cleaned up.
        context.checkCancellation();
        return validated;
    } catch (...) {
        // A failed removal is swallowed so that the rethrow below reports the first error and not
        // the cleanup's.
        try {
            fileManager().removeItem(staging);
        } catch (...) {
        }
        throw;
    }
}

}  // namespace korvel
