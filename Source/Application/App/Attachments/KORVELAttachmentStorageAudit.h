#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Attachments/KORVELManagedAttachmentVerification.h"
#include "KORVELCore/Attachments/KORVELAttachmentReference.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// One finding of a storage audit: a recorded copy that failed its check, or something in the
// Session's managed storage that no record explains. Plain value; any thread.
struct KORVELAttachmentStorageIssue {
    enum class Kind {
        missingRecordedCopy,
        changedRecordedCopy,
        unavailableRecordedCopy,
        orphanedManagedCopy,
        invalidManagedEntry,
        interruptedMetadataCommit,
        staleCommitJournal,
    };

    std::string id;  // unique within one audit: "missing-<UUID>", "orphan-<UUID>", "invalid-<name>", …
    Kind kind = Kind::missingRecordedCopy;
    std::optional<UUID> attachmentID;
    std::string displayName;
    std::string message;

    friend bool operator==(const KORVELAttachmentStorageIssue&, const KORVELAttachmentStorageIssue&) = default;
};

template <>
struct EnumCoding<KORVELAttachmentStorageIssue::Kind> {
    using K = KORVELAttachmentStorageIssue::Kind;
    static constexpr std::array<std::pair<K, std::string_view>, 7> cases{{
        {K::missingRecordedCopy, "missingRecordedCopy"},
        {K::changedRecordedCopy, "changedRecordedCopy"},
        {K::unavailableRecordedCopy, "unavailableRecordedCopy"},
        {K::orphanedManagedCopy, "orphanedManagedCopy"},
        {K::invalidManagedEntry, "invalidManagedEntry"},
        {K::interruptedMetadataCommit, "interruptedMetadataCommit"},
        {K::staleCommitJournal, "staleCommitJournal"},
    }};
};

// What an audit of one Session's managed storage found. Nothing is changed by an audit.
struct KORVELAttachmentStorageAudit {
    std::int64_t recordedAttachmentCount = 0;
    std::int64_t verifiedAttachmentCount = 0;
    std::map<UUID, KORVELManagedAttachmentVerification> verifications;  // one per recorded attachment
    std::vector<KORVELAttachmentStorageIssue> issues;

    friend bool operator==(const KORVELAttachmentStorageAudit&, const KORVELAttachmentStorageAudit&) = default;
};

// Checks one recorded copy as StorageRootAttachmentImportService::verifyManagedCopyNow does.
using ManagedCopyVerifier = std::function<KORVELManagedAttachmentVerification(
    const KORVELAttachmentReference& reference, const UUID& sessionID, const std::optional<std::filesystem::path>& storageRoot)>;

// The audit itself, blocking, read-only, never failing. Its findings come in three groups:
// 1. each reference's copy, by the upper-case text of its id, one after another, checked with
//    `verify` (default: verifyManagedCopyNow): missing, changed or unavailable;
// 2. the Session's pending commit records, by attachment id: a record of a recorded attachment is
//    a stale journal, of another an interrupted commit;
// 3. the visible entries of "Sessions/<Session UUID>/Attachments/" by name, read without
//    following links: anything that is not a folder named by a UUID (either case) is an
//    unexpected entry, and a UUID folder that neither a reference nor a record names is orphaned.
// A root that cannot be resolved makes every verification unavailable and group 3 empty; a
// folder that cannot be listed adds nothing. The references are one Session's, ids distinct.
KORVELAttachmentStorageAudit auditManagedSessionStorageNow(const std::vector<KORVELAttachmentReference>& references, const UUID& sessionID,
                                                           const std::optional<std::filesystem::path>& storageRoot,
                                                           const ManagedCopyVerifier& verify = {});

}  // namespace korvel
