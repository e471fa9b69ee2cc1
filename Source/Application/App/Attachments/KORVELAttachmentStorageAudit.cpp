/*
 * Compares one Session's attachment references with what lies in its managed storage and lists the
 * differences. The first pass verifies the recorded copies, the second compares the commit journal
 * with the references, and the third looks through the attachment folder. The passes must keep
 * this order: the third calls a folder orphaned when its id is in neither `recorded` nor
 * `journaled`, which the earlier steps fill. Each pass sorts its input, so the same state gives
 * its findings in the same order.
 */
#include "Attachments/KORVELAttachmentStorageAudit.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "Attachments/AttachmentImportService.h"
#include "Attachments/KORVELManagedAttachmentStorage.h"
#include "Attachments/ManagedStorageListing.h"
#include "Attachments/PendingAttachmentCommit.h"

namespace korvel {

namespace {

using Issue = KORVELAttachmentStorageIssue;

Issue issue(std::string id, Issue::Kind kind, std::optional<UUID> attachmentID, std::string displayName, std::string message) {
    return Issue{std::move(id), kind, attachmentID, std::move(displayName), std::move(message)};
}

}  // namespace

KORVELAttachmentStorageAudit auditManagedSessionStorageNow(const std::vector<KORVELAttachmentReference>& references, const UUID& sessionID,
                                                           const std::optional<std::filesystem::path>& storageRoot,
                                                           const ManagedCopyVerifier& verify) {
    using Verification = KORVELManagedAttachmentVerification;
    KORVELAttachmentStorageAudit audit;
    std::map<UUID, const KORVELAttachmentReference*> recorded;
    // The map points into `references`, which outlives it, so no reference is copied.
    for (const KORVELAttachmentReference& reference : references) recorded.emplace(reference.id, &reference);

    // Verifications, by the text of their ids, one after another.
    std::vector<const KORVELAttachmentReference*> ordered;
    for (const KORVELAttachmentReference& reference : references) ordered.push_back(&reference);
    std::sort(ordered.begin(), ordered.end(),
              [](const auto* a, const auto* b) { return a->id.uuidString() < b->id.uuidString(); });
    for (const KORVELAttachmentReference* reference : ordered) {
        // An empty `verify` converts to false and selects the default check.
        Verification result = verify ? verify(*reference, sessionID, storageRoot)
                                     : StorageRootAttachmentImportService::verifyManagedCopyNow(*reference, sessionID, storageRoot);
        const std::string id = reference->id.uuidString();
        switch (result.kind) {
            // A good copy adds no issue but is still stored below, where the count at the end
            // finds it.
            case Verification::Kind::verified: break;
            case Verification::Kind::missing:
                audit.issues.push_back(issue("missing-" + id, Issue::Kind::missingRecordedCopy, reference->id, reference->displayName,
                                             "The recorded managed copy is missing."));
                break;
            case Verification::Kind::digestMismatch:
                audit.issues.push_back(issue("changed-" + id, Issue::Kind::changedRecordedCopy, reference->id, reference->displayName,
                                             "The managed file no longer matches its recorded SHA-256."));
                break;
            case Verification::Kind::unavailable:
                audit.issues.push_back(issue("unavailable-" + id, Issue::Kind::unavailableRecordedCopy, reference->id,
                                             reference->displayName, "The managed copy could not be verified: " + result.reason));
                break;
        }
        // Moved last, since the message for an unavailable copy still reads result.reason.
        audit.verifications.insert_or_assign(reference->id, std::move(result));
    }

    // Journal records, by the text of their attachment ids.
    std::vector<PendingAttachmentCommit> journals = KORVELManagedAttachmentStorage::pendingAttachmentCommits(sessionID, storageRoot);
    std::sort(journals.begin(), journals.end(),
              [](const auto& a, const auto& b) { return a.attachmentID.uuidString() < b.attachmentID.uuidString(); });
    std::set<UUID> journaled;
    for (const PendingAttachmentCommit& journal : journals) {
        // Noted in both cases, so that the folder of an interrupted commit is not reported a
        // second time as an orphan.
        journaled.insert(journal.attachmentID);
        const std::string id = journal.attachmentID.uuidString();
        // With a reference present the commit finished and its journal record stayed behind, so
        // the name shown comes from the reference. Without one, the journal's own display name is
        // used.
        if (const auto found = recorded.find(journal.attachmentID); found != recorded.end()) {
            audit.issues.push_back(issue("stale-journal-" + id, Issue::Kind::staleCommitJournal, journal.attachmentID,
                                         found->second->displayName,
                                         "A completed attachment commit journal was preserved. KORVEL did not remove it automatically."));
        } else {
            audit.issues.push_back(issue(
                "interrupted-journal-" + id, Issue::Kind::interruptedMetadataCommit, journal.attachmentID, journal.displayName,
                "An attachment copy was staged, but no durable Session metadata was recorded. KORVEL preserved it for review."));
        }
    }

    // The entries of the Session's attachment folder, by name, read without following links; a
    // folder that cannot be reached or listed adds nothing.
    std::optional<std::vector<ManagedStorageEntry>> entries;
    // Whatever is thrown here leaves `entries` empty and keeps the findings of the first two
    // passes.
    try {
        const std::filesystem::path root = KORVELManagedAttachmentStorage::applicationRoot(storageRoot, false);
        entries = listManagedStorageFolder(root, std::filesystem::path("Sessions") / sessionID.uuidString() / "Attachments");
    } catch (...) {
    }
    if (entries) {
        std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        for (const ManagedStorageEntry& entry : *entries) {
            const std::optional<UUID> named = UUID::parse(entry.name);
            // The type has to be S_IFDIR itself, so a link to a folder counts as unexpected even
            // when its name is a UUID, as does an entry whose type is absent. With no attachment
            // to tie it to, the issue carries the raw name.
            if (!entry.type || *entry.type != S_IFDIR || !named) {
                audit.issues.push_back(issue("invalid-" + entry.name, Issue::Kind::invalidManagedEntry, std::nullopt, entry.name,
                                             "An unexpected managed-storage entry was found. KORVEL preserved it."));
            } else if (!recorded.contains(*named) && !journaled.contains(*named)) {
                // Written from the parsed UUID and not from the entry's name, so a folder named in
                // lower case gets the same upper-case form of id as the other findings.
                const std::string id = named->uuidString();
                audit.issues.push_back(issue("orphan-" + id, Issue::Kind::orphanedManagedCopy, *named, id,
                                             "An unreferenced managed attachment directory was found. KORVEL preserved it."));
            }
        }
    }

    audit.recordedAttachmentCount = static_cast<std::int64_t>(references.size());
    // Three references of which one copy is missing give 3 recorded, 2 verified and one issue.
    for (const auto& [id, verification] : audit.verifications) {
        if (verification.kind == Verification::Kind::verified) ++audit.verifiedAttachmentCount;
    }
    return audit;
}

}  // namespace korvel
