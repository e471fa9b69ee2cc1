#pragma once

#include <cstdint>
#include <filesystem>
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

// The audit itself, blocking, read-only: every reference's copy checked as a single verification
// is (in the given order), then the entries of "Sessions/<Session UUID>/Attachments/" in name
// order (a directory named by a UUID that neither a record nor a pending journal uses is
// orphaned; anything else that is not a directory named by a UUID, links included, is an
// unexpected entry), then the pending commit journals (a journal of a recorded attachment is
// stale, of another one an interrupted commit). Never fails: an unreadable store gives the
// verifications' own results and no entry findings.
KORVELAttachmentStorageAudit auditManagedSessionStorageNow(const std::vector<KORVELAttachmentReference>& references, const UUID& sessionID,
                                                           const std::optional<std::filesystem::path>& storageRoot);

}  // namespace korvel
