#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "Attachments/PendingAttachmentCommit.h"
#include "KORVELCore/Attachments/KORVELAcceptedAttachment.h"
#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// Where the managed copies of Session attachments live and how they are committed. Below the
// storage root:
//
//   Sessions/<Session>/Attachments/<attachment>/<file name>    the one managed copy
//   Sessions/<Session>/AttachmentCommitJournal/<attachment>.json   its PendingAttachmentCommit
//
// with UUIDs in upper-case canonical text and the file name the last path component of the
// attachment's display name. A writer stages the journal record before the copy's first byte;
// the record stays until the Session that records the attachment has been saved, so a leftover
// record marks either a stale journal or an interrupted commit. Nothing here repairs or deletes
// records on its own; only the removal of a whole Session deletes copies.
//
// Folders are created 0700 and files 0600. Below the root nothing is reached through a symbolic
// link: folders are made and opened one at a time without following links. The root itself,
// and the folders above it, may sit behind links.
//
// Every `applicationSupportOverride` is the storage root itself when given; without one the
// root comes from the root resolver. Stateless apart from a test's resolver; blocking;
// thread-safe.
struct KORVELManagedAttachmentStorage {
    // Gives the default storage root; `create` allows making the user's data folder when it is
    // missing. Throws FileError.
    using RootResolver = std::function<std::filesystem::path(bool create)>;

    // Journal entries larger than this are never read (a record is well under 2 KiB).
    static constexpr std::int64_t maximumJournalRecordBytes = 65536;

    // The override when given; otherwise the resolver's root. Throws FileError.
    static std::filesystem::path applicationRoot(const std::optional<std::filesystem::path>& applicationSupportOverride,
                                                 bool create);
    // The default resolver: KORVELStoragePaths::root(). With `create`, and unless
    // $KORVEL_STORAGE_ROOT names the root, the user's data folder is made (0700) when missing.
    static std::filesystem::path defaultRoot(bool create);
    // Installs the resolver that applicationRoot uses without an override and returns the one it
    // replaces; an empty function restores defaultRoot. For tests.
    static RootResolver replaceRootResolver(RootResolver resolver);

    // "<root>/Sessions/<Session>/AttachmentCommitJournal/", resolved with `create`; not created
    // here. Throws FileError.
    static std::filesystem::path pendingAttachmentCommitDirectory(
        const UUID& sessionID, const std::optional<std::filesystem::path>& applicationSupportOverride = std::nullopt);
    // Stages the journal record of `attachment`, made at `createdAt`, replacing a record of the
    // same attachment; creates the root and the journal folder as needed. Returns the record
    // written. Throws FileError or EncodingError; no partial record is left behind.
    static PendingAttachmentCommit writePendingAttachmentCommit(
        const KORVELAcceptedAttachment& attachment, const UUID& sessionID,
        const std::optional<std::filesystem::path>& applicationSupportOverride = std::nullopt,
        Date createdAt = Date::now());
    // Removes the attachment's journal record; a record, journal or Session folder that is not
    // there is no error. Refuses (FileError, ELOOP) to reach the record through a link.
    static void removePendingAttachmentCommit(
        const UUID& attachmentID, const UUID& sessionID,
        const std::optional<std::filesystem::path>& applicationSupportOverride = std::nullopt);
    // The Session's well-formed journal records, in listing order: regular, non-hidden "*.json"
    // files no larger than maximumJournalRecordBytes, named after the upper-case text of the
    // decoded attachmentID, with schemaVersion 1. Other entries are left untouched and unread
    // where their metadata already rules them out. Never fails: an unresolvable root or an
    // unreadable folder gives an empty list.
    static std::vector<PendingAttachmentCommit> pendingAttachmentCommits(
        const UUID& sessionID, const std::optional<std::filesystem::path>& applicationSupportOverride = std::nullopt);
    // "<root>/Sessions/<Session>/Attachments/", resolved without `create`, or "/nonexistent"
    // when no root can be resolved, so that callers list an empty store. Never fails.
    static std::filesystem::path managedAttachmentsDirectory(
        const UUID& sessionID, const std::optional<std::filesystem::path>& applicationSupportOverride = std::nullopt);
    // Deletes "Sessions/<Session>/" with everything in it, links removed and never followed; a
    // Session that never stored anything is no error and gets no folder. The override is for a
    // caller bound to a root of its own. Throws FileError; entries already removed stay removed.
    static void removeManagedSessionCopies(const UUID& sessionID,
                                           const std::optional<std::filesystem::path>& applicationSupportOverride = std::nullopt);
    // Deletes "Sessions/<Session>/Attachments/<attachment>/" beneath `root` with everything in
    // it, links removed and never followed, the folders on the way reached without a link; a
    // missing folder is no error. Throws FileError.
    static void removeManagedAttachmentFolder(const std::filesystem::path& root, const UUID& sessionID, const UUID& attachmentID);

    // Writes a managed copy to "Sessions/<Session>/Attachments/<attachment>/<fileName>" beneath
    // `root`, making the root and each folder as needed (each new folder synced into its
    // parent): a hidden temporary file in the attachment's folder is written, flushed, renamed
    // to `fileName` and the folder flushed. Returns the copy's path. Throws FileError: EINVAL for
    // an empty, "." or ".." name or one with "/" in it, ELOOP or ENOTDIR when a link or a
    // non-folder stands on the way; nothing is written outside the root and no temporary file
    // stays behind. `step`, when given, hears "folder-created", "temporary-written" (flushed, not
    // renamed yet) and "copy-published" (renamed and the folder flushed); for crash tests.
    static std::filesystem::path writeManagedCopy(const std::filesystem::path& root, const UUID& sessionID,
                                                  const UUID& attachmentID, std::string_view fileName,
                                                  std::string_view bytes,
                                                  const std::function<void(std::string_view step)>& step = {});
};

}  // namespace korvel
