#include "Attachments/KORVELAttachmentStorageAudit.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "Attachments/AttachmentImportService.h"
#include "Attachments/KORVELManagedAttachmentStorage.h"
#include "Attachments/PendingAttachmentCommit.h"

namespace korvel {

namespace {

using Issue = KORVELAttachmentStorageIssue;

Issue issue(std::string id, Issue::Kind kind, std::optional<UUID> attachmentID, std::string displayName, std::string message) {
    return Issue{std::move(id), kind, attachmentID, std::move(displayName), std::move(message)};
}

}  // namespace

KORVELAttachmentStorageAudit auditManagedSessionStorageNow(const std::vector<KORVELAttachmentReference>& references, const UUID& sessionID,
                                                           const std::optional<std::filesystem::path>& storageRoot) {
    using Verification = KORVELManagedAttachmentVerification;
    KORVELAttachmentStorageAudit audit;
    std::set<UUID> recorded;
    for (const KORVELAttachmentReference& reference : references) {
        recorded.insert(reference.id);
        Verification result = StorageRootAttachmentImportService::verifyManagedCopyNow(reference, sessionID, storageRoot);
        ++audit.recordedAttachmentCount;
        const std::string id = reference.id.uuidString();
        switch (result.kind) {
            case Verification::Kind::verified: ++audit.verifiedAttachmentCount; break;
            case Verification::Kind::missing:
                audit.issues.push_back(issue("missing-" + id, Issue::Kind::missingRecordedCopy, reference.id, reference.displayName,
                                             "The recorded managed copy is missing."));
                break;
            case Verification::Kind::digestMismatch:
                audit.issues.push_back(issue("changed-" + id, Issue::Kind::changedRecordedCopy, reference.id, reference.displayName,
                                             "The managed file no longer matches its recorded SHA-256."));
                break;
            case Verification::Kind::unavailable:
                audit.issues.push_back(issue("unavailable-" + id, Issue::Kind::unavailableRecordedCopy, reference.id, reference.displayName,
                                             "The managed copy could not be verified: " + result.reason));
                break;
        }
        audit.verifications.insert_or_assign(reference.id, std::move(result));
    }

    const std::vector<PendingAttachmentCommit> journals = KORVELManagedAttachmentStorage::pendingAttachmentCommits(sessionID, storageRoot);
    std::set<UUID> journaled;
    for (const PendingAttachmentCommit& journal : journals) journaled.insert(journal.attachmentID);

    // The entries of the Session's attachment folder, by name so that two audits read alike.
    std::vector<std::filesystem::path> entries;
    std::error_code error;
    const std::filesystem::path folder = KORVELManagedAttachmentStorage::managedAttachmentsDirectory(sessionID, storageRoot);
    std::filesystem::directory_iterator listing(folder, error);
    for (auto entry = listing; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        entries.push_back(entry->path());
    }
    std::sort(entries.begin(), entries.end());
    for (const std::filesystem::path& entry : entries) {
        const std::string name = entry.filename().string();
        const std::optional<UUID> named = UUID::parse(name);
        std::error_code statusError;
        const std::filesystem::file_status status = std::filesystem::symlink_status(entry, statusError);
        const bool isFolder = !statusError && status.type() == std::filesystem::file_type::directory;
        if (!isFolder || !named) {
            audit.issues.push_back(issue("invalid-" + name, Issue::Kind::invalidManagedEntry, std::nullopt, name,
                                         "An unexpected managed-storage entry was found. KORVEL preserved it."));
        } else if (!recorded.contains(*named) && !journaled.contains(*named)) {
            audit.issues.push_back(issue("orphan-" + name, Issue::Kind::orphanedManagedCopy, std::nullopt, name,
                                         "An unreferenced managed attachment directory was found. KORVEL preserved it."));
        }
    }

    for (const PendingAttachmentCommit& journal : journals) {
        const std::string id = journal.attachmentID.uuidString();
        if (recorded.contains(journal.attachmentID)) {
            std::string name = journal.displayName;
            for (const KORVELAttachmentReference& reference : references) {
                if (reference.id == journal.attachmentID) {
                    name = reference.displayName;
                    break;
                }
            }
            audit.issues.push_back(issue("stale-journal-" + id, Issue::Kind::staleCommitJournal, journal.attachmentID, std::move(name),
                                         "A completed attachment commit journal was preserved. KORVEL did not remove it automatically."));
        } else {
            audit.issues.push_back(issue(
                "interrupted-journal-" + id, Issue::Kind::interruptedMetadataCommit, journal.attachmentID, journal.displayName,
                "An attachment copy was staged, but no durable Session metadata was recorded. KORVEL preserved it for review."));
        }
    }
    return audit;
}

}  // namespace korvel
