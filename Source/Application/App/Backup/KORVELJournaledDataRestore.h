#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "Backup/KORVELBackupRecords.h"
#include "Backup/KORVELRecoverableDataRestore.h"

namespace korvel {

// The file side of a data restore on real files. A transaction folder
// "RestoreTransactions/<UUID>/" (0700) under the storage root holds "journal.json", verified
// copies of the incoming files under "New/" and of the files they replace under "Original/",
// each at its backup-payload path ("Attachments/<S>/<A>/<name>"). The targets are the managed
// copies "Sessions/<S>/Attachments/<A>/<name>".
//
// Every file is reached with openat2 beneath the storage root or the transaction folder without
// following any link, copies are created 0600 and proved by their size and SHA-256 before they
// count, and a target is replaced by renaming a verified temporary ".KORVEL-Restore-<UUID>" in
// its folder over it (or into place, never replacing, where none stands). Each folder made is
// flushed into its parent and each copy's folder after the copy before the "staged" journal is
// written; each target's folder is flushed after its replacement, so the "committed" journal
// never stands over renames that could still be lost.
//
// The journal is compact JSON with dates as seconds since 2001, at most `journalBytes` when
// written and when read, rewritten exactly three times ("staged", "installing", "committed").
//
// Before anything is copied, the volume of the storage root must hold every "New/" and
// "Original/" copy, the largest single replacement (a target and its temporary stand side by
// side until the rename) and the headroom; otherwise prepare refuses with insufficientSpace.
// A rollback leaves a target that still holds its original content as it is, and removes every
// ".KORVEL-Restore-<UUID>" temporary a killed run left in the targets' folders.
//
// Blocking and stateless; call it from background tasks only, one transaction at a time.
class KORVELJournaledDataRestore final : public KORVELRecoverableDataRestore {
public:
    // Told each step reached: "transaction created", "journal staged", "journal installing",
    // "installed <n>" (1-based), "commit starting", "journal committed". Tests stop there;
    // production passes none.
    using StepObserver = std::function<void(std::string_view)>;

    // The journal holds the backup's scoped records and the store's records in that scope, each
    // at most a data manifest's worth, with room for the file records beside them.
    static constexpr std::uint64_t journalByteLimit = 2 * KORVELBackupLimits{}.dataManifestBytes + (64ULL << 20);

    // The bytes still free on the volume of a path; throws when it cannot be read.
    using CapacityReader = std::function<std::uint64_t(const std::filesystem::path&)>;

    // Absent `capacity`: the volume's available bytes.
    explicit KORVELJournaledDataRestore(StepObserver observer = {}, std::uint64_t journalBytes = journalByteLimit,
                                        CapacityReader capacity = {})
        : observer_(std::move(observer)), journalBytes_(journalBytes), capacity_(std::move(capacity)) {}

    Prepared prepare(const KORVELValidatedDataBackup& validated, const KORVELDataStoreSnapshot& original, const std::filesystem::path& root,
                     const KORVELMaintenanceContext& context) override;
    Prepared installFiles(const Prepared& prepared, const KORVELMaintenanceContext& context) override;
    void markCommitted(const Prepared& prepared) override;
    void rollbackFiles(const Prepared& prepared) override;
    void completeRollback(const Prepared& prepared) override;
    std::vector<Prepared> pending(const std::filesystem::path& root) override;

    // The record of a regular file (never a link), read in 1 MiB chunks: `path` as its relative
    // path, the bytes read and their SHA-256. invalidJournal for anything but a regular file,
    // sourceChanged when the size changed while it was read; with `cancellationAllowed`,
    // CancellationError once `stop` is requested.
    static KORVELBackupFileRecord inventory(const std::filesystem::path& file, const std::string& path, bool cancellationAllowed,
                                            const std::stop_token& stop = {});

    // ---- Steps, public for their tests ----
    // `relative` below `base`, standardised; invalidJournal when it leaves the base, or when the
    // base or any existing component on the way is a link.
    static std::filesystem::path safeURL(const std::string& relative, const std::filesystem::path& base);
    // "Attachments/<S>/<A>/<name>" to "Sessions/<S>/Attachments/<A>/<name>", the pieces as
    // written; invalidJournal unless there are four pieces, two UUIDs and a file name that is not
    // empty, "." or "..", without "\" or NUL.
    static std::string managedRelativePath(const std::string& payloadPath);

private:
    void reach(std::string_view step) const {
        if (observer_) observer_(step);
    }
    void writeJournal(const Prepared& prepared) const;

    // Refuses with insufficientSpace unless the root's volume holds what prepare and installFiles
    // write for `records`.
    void requireRoomForTransaction(const std::vector<KORVELBackupFileRecord>& records, const std::filesystem::path& root) const;

    StepObserver observer_;
    std::uint64_t journalBytes_;
    CapacityReader capacity_;
};

}  // namespace korvel
