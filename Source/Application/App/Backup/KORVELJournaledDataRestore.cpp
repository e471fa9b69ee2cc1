/*
 * Replaces attachment files as a journaled transaction that can be rolled back after an
 * interruption. prepare copies the new files, and the present files they will replace, into a
 * transaction folder below the root, then writes the journal; installFiles swaps the new files in
 * one by one, and markCommitted ends the transaction. After an interruption, pending reads the
 * journals back, rollbackFiles restores the originals, and completeRollback comes last because it
 * deletes the folder that holds them. The journal's phase on disk is what these steps share, so it
 * is written before the work it announces. Copies are read back and compared with a recorded size
 * and SHA-256 before they count.
 */
#include "Backup/KORVELJournaledDataRestore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "Backup/KORVELRestoreRecoveryError.h"
#include "Foundation/KORVELBackupError.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/CheckedArithmetic.h"
#include "KORVELPlatform/NoReplaceMove.h"
#include "KORVELPlatform/OpenBeneath.h"
#include "KORVELPlatform/Process/FileDescriptor.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELPlatform/VolumeCapacity.h"

namespace korvel {

namespace {

namespace fs = std::filesystem;
using RecoveryCase = KORVELRestoreRecoveryError::Case;

// Files are streamed in pieces of 1,048,576 bytes, so memory use does not grow with the size of an
// attachment.
constexpr std::size_t chunkBytes = 1 << 20;
// replaceVerified creates names with this prefix and removeRestoreTemporaries looks for them after
// an interruption. If it changes, leftovers made under the old prefix are no longer found.
constexpr std::string_view temporaryPrefix = ".KORVEL-Restore-";

int lastError() { return errno != 0 ? errno : EIO; }
[[noreturn]] void invalidJournal() { throw KORVELRestoreRecoveryError(RecoveryCase::invalidJournal); }
[[noreturn]] void sourceChanged() { throw KORVELRestoreRecoveryError(RecoveryCase::sourceChanged); }

FileDescriptor openFolder(const fs::path& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) throw FileError("opened", folder, lastError());
    return fd;
}

// `relative` opened beneath `base` without following any link; a link or an escape on the way is
// invalidJournal, a missing item a FileError with ENOENT.
FileDescriptor openUnder(const fs::path& base, const fs::path& relative, std::uint64_t flags, std::uint64_t mode = 0) {
    const FileDescriptor folder = openFolder(base);
    // An empty path is what parent_path() gives for an item directly in `base`, so it means the
    // base folder itself.
    if (relative.empty()) return openFolder(base);
    const int fd = openBeneath(folder.get(), relative, flags | O_CLOEXEC, mode);
    // openBeneath returns a descriptor or a negative errno: ELOOP for a link, EXDEV for a path
    // that leaves the base.
    if (fd == -ELOOP || fd == -EXDEV) invalidJournal();
    if (fd < 0) throw FileError("opened", base / relative, -fd);
    return FileDescriptor(fd);
}

// The folder `relative` below `base`, each missing component made 0700 and flushed into its
// parent; an existing link or non-folder on the way is invalidJournal.
FileDescriptor makeFolders(const fs::path& base, const fs::path& relative) {
    // Goes down one component at a time, each opened relative to the descriptor before it, so
    // renaming a parent meanwhile cannot send the later steps elsewhere.
    FileDescriptor current = openFolder(base);
    fs::path shown = base;
    for (const fs::path& component : relative) {
        const std::string name = component.string();
        if (name.empty() || name == "." || name == "..") invalidJournal();
        shown /= component;
        if (::mkdirat(current.get(), name.c_str(), 0700) == 0) {
            // The umask can narrow the mode given to mkdirat: with a umask of 0200 the folder
            // would be made 0500 and nothing could be created in it. The explicit chmod sets 0700
            // regardless.
            if (::fchmodat(current.get(), name.c_str(), 0700, 0) != 0) throw FileError("given its permissions", shown, lastError());
            syncFolder(current.get(), shown.parent_path());
        } else if (errno != EEXIST) {
            // EEXIST is accepted here because the O_DIRECTORY | O_NOFOLLOW open below decides
            // whether the existing item is a real folder.
            throw FileError("created", shown, lastError());
        }
        FileDescriptor next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            if (errno == ELOOP || errno == ENOTDIR) invalidJournal();
            throw FileError("opened", shown, lastError());
        }
        current = std::move(next);
    }
    return current;
}

// Looks at the item itself, so a link counts as present even when it points nowhere. Creation does
// not rest on this answer alone: copyVerified opens with O_EXCL and replaceVerified moves without
// replacing.
bool existsAt(int folder, const std::string& name) {
    struct stat status {};
    return ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// A read-only descriptor of a regular file beneath `base`; invalidJournal for anything else.
FileDescriptor openRegularFile(const fs::path& base, const fs::path& relative) {
    FileDescriptor fd = openUnder(base, relative, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    struct stat status {};
    // The type is checked on the open descriptor, so the file checked is the file that gets read.
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) invalidJournal();
    return fd;
}

// Hashes and counts the bytes actually read. `path` is only the label stored in the record, not
// where the file lies; giving a copy and its source the same label lets their records be compared
// with ==.
KORVELBackupFileRecord inventoryOf(FileDescriptor fd, const fs::path& shown, const std::string& path, bool cancellationAllowed,
                                   const std::stop_token& stop) {
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) invalidJournal();
    SHA256 hash;
    std::vector<char> chunk(chunkBytes);
    std::uint64_t count = 0;
    for (;;) {
        const ssize_t read = ::read(fd.get(), chunk.data(), chunk.size());
        if (read < 0) {
            if (errno == EINTR) continue;
            throw FileError("read", shown, lastError());
        }
        if (read == 0) break;
        // Rollback passes false, so a stop request cannot leave it half done.
        if (cancellationAllowed) checkCancellation(stop);
        hash.update(chunk.data(), static_cast<std::size_t>(read));
        const auto sum = checkedAdd(count, static_cast<std::uint64_t>(read));
        if (!sum) sourceChanged();
        count = *sum;
    }
    // The size was taken before reading, so a file that measured 100 bytes but yielded 120 changed
    // in between and is refused.
    if (status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) != count) sourceChanged();
    return {path, count, hash.finalizeHex()};
}

KORVELBackupFileRecord inventoryUnder(const fs::path& base, const fs::path& relative, const std::string& path, bool cancellationAllowed,
                                      const std::stop_token& stop) {
    return inventoryOf(openRegularFile(base, relative), base / relative, path, cancellationAllowed, stop);
}

// `file` below `base` as a relative path; safeURL made sure it lies there.
fs::path below(const fs::path& file, const fs::path& base) { return file.lexically_relative(base.lexically_normal()); }

// A missing folder on the way means a missing item, so ENOENT gives false. Other failures are
// rethrown, because taking them for absence would let a caller treat an existing file as new.
bool itemExists(const fs::path& base, const fs::path& relative) {
    try {
        const FileDescriptor parent = openUnder(base, relative.parent_path(), O_RDONLY | O_DIRECTORY);
        return existsAt(parent.get(), relative.filename().string());
    } catch (const FileError& error) {
        if (error.errorNumber() == ENOENT) return false;
        throw;
    }
}

// Copies a regular file beneath `sourceBase` to a new file beneath `destinationBase`, created
// empty with 0600, flushed, and proved against `expected` (sourceChanged otherwise); the copy's
// folder is flushed after it.
void copyVerified(const fs::path& sourceBase, const fs::path& source, const fs::path& destinationBase, const fs::path& destination,
                  const KORVELBackupFileRecord& expected, bool cancellationAllowed, const std::stop_token& stop) {
    const FileDescriptor folder = makeFolders(destinationBase, destination.parent_path());
    const std::string name = destination.filename().string();
    // Two records with the same path meet here during staging: the second finds the copy made for
    // the first and fails.
    if (existsAt(folder.get(), name)) invalidJournal();
    FileDescriptor out(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) invalidJournal();
    const fs::path shown = destinationBase / destination;
    // Sets exactly 0600, since the umask may have narrowed the mode given to openat.
    if (::fchmod(out.get(), 0600) != 0) throw FileError("given its permissions", shown, lastError());
    const FileDescriptor in = openRegularFile(sourceBase, source);
    std::vector<char> chunk(chunkBytes);
    for (;;) {
        const ssize_t read = ::read(in.get(), chunk.data(), chunk.size());
        if (read < 0) {
            if (errno == EINTR) continue;
            throw FileError("read", sourceBase / source, lastError());
        }
        if (read == 0) break;
        if (cancellationAllowed) checkCancellation(stop);
        if (const int error = writeAll(out.get(), chunk.data(), static_cast<std::size_t>(read)); error != 0) {
            throw FileError("written", shown, error);
        }
    }
    if (::fsync(out.get()) != 0) throw FileError("saved", shown, lastError());
    // release() hands the descriptor over, so a late write error reported by close is seen and the
    // destructor does not close it again.
    if (::close(out.release()) != 0) throw FileError("written", shown, lastError());
    // Reads the finished copy back instead of hashing while copying. This catches both a source
    // that no longer matches its record and a copy that was stored wrongly.
    if (inventoryUnder(destinationBase, destination, expected.relativePath, cancellationAllowed, stop) != expected) sourceChanged();
    syncFolder(folder.get(), shown.parent_path());
}

// Puts a verified copy of `source` at `target` below the root: a temporary in the target's
// folder, renamed over the target or moved into place where none stands, the folder flushed.
void replaceVerified(const fs::path& sourceBase, const fs::path& source, const fs::path& root, const fs::path& target,
                     const KORVELBackupFileRecord& record, bool cancellationAllowed, const std::stop_token& stop) {
    const std::string name = target.filename().string();
    const std::string temporary = std::string(temporaryPrefix) + UUID::random().uuidString();
    const fs::path temporaryPath = target.parent_path() / temporary;
    // Set up before the copy starts, so a partial temporary is removed too. After a successful
    // rename the name is gone and the unlink does nothing. It opens the folder itself because
    // copyVerified may not have created it yet, and it swallows errors because an exception
    // leaving a destructor would end the program.
    struct RemoveTemporary {
        const fs::path& root;
        const fs::path& path;
        ~RemoveTemporary() {
            try {
                const FileDescriptor folder = openUnder(root, path.parent_path(), O_RDONLY | O_DIRECTORY);
                ::unlinkat(folder.get(), path.filename().c_str(), 0);
            } catch (...) {
            }
        }
    } removeTemporary{root, temporaryPath};
    // The temporary goes into the target's own folder because a rename works only within one
    // volume.
    copyVerified(sourceBase, source, root, temporaryPath, record, cancellationAllowed, stop);
    const FileDescriptor folder = openUnder(root, target.parent_path(), O_RDONLY | O_DIRECTORY);
    // Renaming over an existing target is atomic, so a reader sees the whole old file or the whole
    // new one. Where no target was seen, the move that refuses to replace protects a file that
    // appears in the meantime.
    if (existsAt(folder.get(), name)) {
        if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) throw FileError("moved", root / target, lastError());
    } else {
        moveWithoutReplacingAt(folder.get(), temporary, name);
    }
    syncFolder(folder.get(), (root / target).parent_path());
}

// Removes the temporaries ".KORVEL-Restore-<UUID>" that a killed replacement left in the folder
// `relative` below the root: regular files of exactly that name, never through a link. A
// missing folder holds none.
void removeRestoreTemporaries(const fs::path& root, const fs::path& relative) {
    FileDescriptor folder;
    try {
        folder = openUnder(root, relative, O_RDONLY | O_DIRECTORY);
    } catch (const FileError& error) {
        if (error.errorNumber() == ENOENT) return;
        throw;
    }
    // Names are collected first and removed once the listing is closed, so the folder is not
    // altered while it is being read.
    std::vector<std::string> found;
    {
        // The listing reads its own descriptor, so `folder` stays open for the removals.
        const int listed = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listed < 0) throw FileError("listed", root / relative, lastError());
        // On success the stream owns `listed` and closedir closes it; on failure the descriptor
        // still belongs to this function and is closed by hand.
        DIR* stream = ::fdopendir(listed);
        if (stream == nullptr) {
            const int error = lastError();
            ::close(listed);
            throw FileError("listed", root / relative, error);
        }
        while (const dirent* entry = ::readdir(stream)) {
            const std::string_view name = entry->d_name;
            if (!name.starts_with(temporaryPrefix)) continue;
            const std::string_view rest = name.substr(temporaryPrefix.size());
            const auto identifier = UUID::parse(rest);
            // The identifier must also print back to the same text, so a name that parses but is
            // spelled another way is left alone.
            if (identifier && identifier->uuidString() == rest) found.emplace_back(name);
        }
        ::closedir(stream);
    }
    bool removed = false;
    for (const std::string& name : found) {
        struct stat status {};
        if (::fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) continue;
        // ENOENT is accepted because a file that is already gone is the wanted result.
        if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) throw FileError("removed", root / relative / name, lastError());
        removed = true;
    }
    // One flush after the loop covers all the removals, and none is needed when nothing was
    // removed.
    if (removed) syncFolder(folder.get(), root / relative);
}

// For clean-up that must not hide an earlier error or turn a finished commit into a failure.
void removeIgnoringErrors(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

KORVELDataStoreSnapshot snapshotOf(const KORVELDataBackupManifest& manifest) { return {manifest.sessions, manifest.notebooks, manifest.folders}; }

KORVELMaintenanceProgress fileProgress(std::string phase, std::string detail, std::uint64_t completed, std::uint64_t total) {
    KORVELMaintenanceProgress progress;
    progress.operation = KORVELMaintenanceOperation::dataRestore;
    progress.phase = std::move(phase);
    progress.detail = std::move(detail);
    progress.completed = completed;
    progress.total = total;
    progress.unit = KORVELMaintenanceProgressUnit::files;
    return progress;
}

}  // namespace

// Normalises the joined path as text, then requires it to lie strictly below the base. With base
// "/data/app", "../x" becomes "/data/x" and fails, "../app2/x" fails because the prefix compared
// is "/data/app/" with its slash, and "." fails because nothing is left after the prefix. An
// absolute `relative` replaces the base when joined and fails in the same way.
fs::path KORVELJournaledDataRestore::safeURL(const std::string& relative, const fs::path& base) {
    struct stat status {};
    if (::lstat(base.c_str(), &status) != 0) throw FileError("read", base, lastError());
    if (S_ISLNK(status.st_mode)) invalidJournal();
    std::string prefix = base.lexically_normal().string();
    while (prefix.size() > 1 && prefix.ends_with('/')) prefix.pop_back();
    const fs::path candidate = (base / relative).lexically_normal();
    const std::string baseText = prefix;
    if (!prefix.ends_with('/')) prefix += '/';
    if (!candidate.string().starts_with(prefix) || candidate.string().size() == prefix.size()) invalidJournal();
    // Every existing component between the base and the candidate, the candidate included.
    for (fs::path step = candidate; step.string().size() > baseText.size(); step = step.parent_path()) {
        // A component that does not exist passes, since the target of a new attachment is normally
        // missing. This looks at one moment only; openUnder refuses links again when the path is
        // opened.
        if (::lstat(step.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) invalidJournal();
    }
    return candidate;
}

// Maps a path in the backup to its place below the root: "Attachments/A/B/photo.png" becomes
// "Sessions/A/Attachments/B/photo.png", where A and B must parse as UUIDs. prepare and pending
// both derive targets through it, so a journal's paths can be checked by computing them again.
std::string KORVELJournaledDataRestore::managedRelativePath(const std::string& payloadPath) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = payloadPath.find('/', start);
        // Empty pieces are kept, so a doubled or trailing slash gives an empty piece that the
        // checks below refuse.
        pieces.push_back(payloadPath.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (pieces.size() != 4 || pieces[0] != "Attachments" || !UUID::parse(pieces[1]) || !UUID::parse(pieces[2])) invalidJournal();
    const std::string& name = pieces[3];
    // The split already rules out a slash in the name. A NUL has to be refused because c_str()
    // would end the name there and a different file would be opened.
    if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) {
        invalidJournal();
    }
    return "Sessions/" + pieces[1] + "/Attachments/" + pieces[2] + "/" + name;
}

KORVELBackupFileRecord KORVELJournaledDataRestore::inventory(const fs::path& file, const std::string& path, bool cancellationAllowed,
                                                             const std::stop_token& stop) {
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0) throw FileError("read", file, lastError());
    if (!S_ISREG(status.st_mode)) invalidJournal();
    // O_NOFOLLOW repeats the lstat check in case the file was exchanged for a link between the two
    // calls.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ELOOP) invalidJournal();
        throw FileError("opened", file, lastError());
    }
    return inventoryOf(std::move(fd), file, path, cancellationAllowed, stop);
}

void KORVELJournaledDataRestore::writeJournal(const Prepared& prepared) const {
    std::string bytes;
    {
        // pending reads the journal under the same date form. The two must agree, or the dates
        // would come back changed.
        const ScopedDateCodingForm dates(DateCodingForm::secondsSinceReferenceDate);
        bytes = toJSON(prepared.journal).dump();
    }
    // pending applies the same limit when reading, so a journal too large to be read back is never
    // written.
    if (bytes.size() > journalBytes_) throw KORVELBackupError::limitExceeded("Restore journal");
    // The temporary file and the folder are flushed around the rename.
    writeFileAtomically(prepared.directory / std::string(journalFilename), bytes);
}

// Adds up the headroom, every new file, every present file that will be copied as an original, and
// the largest new file once more, as installing writes one temporary at a time. For new files of
// 10 MB and 4 MB, the first replacing one of 6 MB, that is 10 + 6 + 4 + 10 = 30 MB on top of the
// headroom.
void KORVELJournaledDataRestore::requireRoomForTransaction(const std::vector<KORVELBackupFileRecord>& records, const fs::path& root) const {
    // The extraction is already on this volume when the restore is prepared, so the figure read
    // here is what is left beside it.
    std::uint64_t needed = KORVELBackupLimits{}.freeSpaceHeadroom;
    std::uint64_t largest = 0;
    const auto add = [&needed](std::uint64_t bytes) {
        const auto sum = checkedAdd(needed, bytes);
        // A sum that overflows 64 bits is reported as lack of space, not wrapped to a small number
        // that would pass.
        if (!sum) throw KORVELBackupError::insufficientSpace();
        needed = *sum;
    };
    for (const KORVELBackupFileRecord& record : records) {
        add(record.byteCount);
        largest = std::max(largest, record.byteCount);
        const fs::path target = safeURL(managedRelativePath(record.relativePath), root);
        struct stat status {};
        if (::lstat(target.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
            add(static_cast<std::uint64_t>(status.st_size));
        }
    }
    add(largest);
    std::uint64_t available = 0;
    try {
        available = capacity_ ? capacity_(root) : availableVolumeBytes(root);
    } catch (...) {
        // When the free space cannot be determined, the restore is refused before anything is
        // written.
        throw KORVELBackupError::insufficientSpace();
    }
    if (available < needed) throw KORVELBackupError::insufficientSpace();
}

KORVELRecoverableDataRestore::Prepared KORVELJournaledDataRestore::prepare(const KORVELValidatedDataBackup& validated,
                                                                           const KORVELDataStoreSnapshot& original, const fs::path& root,
                                                                           const KORVELMaintenanceContext& context) {
    const KORVELDataStoreSnapshot replacement = snapshotOf(validated.manifest);
    Prepared prepared;
    prepared.root = root;
    prepared.journal.id = UUID::random();
    prepared.journal.scope = KORVELDataRestoreScope(replacement);
    const fs::path relativeDirectory = fs::path(transactionsFolder) / prepared.journal.id.uuidString();
    prepared.directory = root / relativeDirectory;
    // Runs before the transaction folder is made, so a refusal leaves nothing to clean up.
    requireRoomForTransaction(validated.manifest.files, root);
    (void)makeFolders(root, relativeDirectory);
    // Until the journal is written, no live attachment has been touched, so any failure or
    // cancellation is undone by deleting the transaction folder.
    try {
        reach("transaction created");
        const std::vector<KORVELBackupFileRecord>& records = validated.manifest.files;
        for (const KORVELBackupFileRecord& record : records) {
            context.checkCancellation();
            const fs::path target = safeURL(managedRelativePath(record.relativePath), root);
            const fs::path source = safeURL(record.relativePath, validated.payloadRoot);
            copyVerified(validated.payloadRoot, below(source, validated.payloadRoot), prepared.directory, fs::path("New") / record.relativePath,
                         record, true, context.stopToken);
            FileChange change;
            change.relativePath = managedRelativePath(record.relativePath);
            change.replacement = record;
            if (itemExists(root, change.relativePath)) {
                // The original is recorded first and its copy is checked against that record, so a
                // file edited between the two reads fails as sourceChanged. The record carries the
                // backup's path as its label, which gives original and replacement the same
                // relativePath, as pending requires.
                KORVELBackupFileRecord before = inventoryUnder(root, change.relativePath, record.relativePath, true, context.stopToken);
                copyVerified(root, change.relativePath, prepared.directory, fs::path("Original") / record.relativePath, before, true,
                             context.stopToken);
                change.original = std::move(before);
            }
            prepared.journal.files.push_back(std::move(change));
            context.send(fileProgress("Staging and verifying attachments", target.filename().string(), prepared.journal.files.size(),
                                      records.size()));
        }
        // The original snapshot is narrowed to the scope taken from the replacement, so the
        // journal holds only the part this restore concerns.
        prepared.journal.original = original.limited(prepared.journal.scope);
        prepared.journal.replacement = replacement;
        prepared.journal.phase = Phase::staged;
        // Written after all the copies are verified. A folder without a journal therefore means
        // staging did not finish, and pending simply deletes it.
        writeJournal(prepared);
    } catch (...) {
        removeIgnoringErrors(prepared.directory);
        throw;
    }
    // Outside the try block, so an exception from here on leaves the journal and its folder in
    // place for pending to find.
    reach("journal staged");
    return prepared;
}

KORVELRecoverableDataRestore::Prepared KORVELJournaledDataRestore::installFiles(const Prepared& staged, const KORVELMaintenanceContext& context) {
    // Works on a copy, so the caller's `staged` keeps its old phase; later steps should use the
    // returned value.
    Prepared prepared = staged;
    prepared.journal.phase = Phase::installing;
    // The installing phase reaches the disk before the first target is replaced, so an
    // interruption cannot leave changed files under a journal that still says staged.
    writeJournal(prepared);
    reach("journal installing");
    const std::vector<FileChange>& changes = prepared.journal.files;
    for (std::size_t index = 0; index < changes.size(); ++index) {
        const FileChange& change = changes[index];
        context.checkCancellation();
        const fs::path target = below(safeURL(change.relativePath, prepared.root), prepared.root);
        // Each target must still be as it was at staging: the same content, or still absent.
        // Otherwise a change made since then would be overwritten, and the saved original would
        // not contain it.
        if (change.original) {
            if (!itemExists(prepared.root, target)) sourceChanged();
            if (inventoryUnder(prepared.root, target, change.original->relativePath, true, context.stopToken) != *change.original) sourceChanged();
        } else if (itemExists(prepared.root, target)) {
            sourceChanged();
        }
        const fs::path staged = below(safeURL("New/" + change.replacement.relativePath, prepared.directory), prepared.directory);
        replaceVerified(prepared.directory, staged, prepared.root, target, change.replacement, true, context.stopToken);
        context.send(fileProgress("Installing staged attachments", target.filename().string(), index + 1, changes.size()));
        reach("installed " + std::to_string(index + 1));
    }
    return prepared;
}

// Decides each file by its present content, so it can start from any point of an interrupted
// installation and be run again. If two of three files were installed, those two match their
// replacements and are restored, while the third still matches its original and is skipped. It
// takes no stop token.
void KORVELJournaledDataRestore::rollbackFiles(const Prepared& prepared) {
    for (const FileChange& change : prepared.journal.files) {
        const fs::path target = below(safeURL(change.relativePath, prepared.root), prepared.root);
        // Leftover temporaries go first, which frees their room before an original is copied back.
        removeRestoreTemporaries(prepared.root, target.parent_path());
        const bool exists = itemExists(prepared.root, target);
        if (exists) {
            const KORVELBackupFileRecord found = inventoryUnder(prepared.root, target, change.replacement.relativePath, false, {});
            // Content that is neither the replacement nor the original came from somewhere else.
            // Rollback stops with sourceChanged instead of overwriting it.
            if (found != change.replacement && (!change.original || found != *change.original)) sourceChanged();
            // Never replaced, or an equal replacement: rewriting it would only need room.
            if (change.original && found == *change.original) continue;
        }
        // Without an original, the file exists only because of the restore, so undoing means
        // deleting it. If it is absent, it was never installed or an earlier rollback already
        // removed it.
        if (!change.original) {
            if (!exists) continue;
            const FileDescriptor folder = openUnder(prepared.root, target.parent_path(), O_RDONLY | O_DIRECTORY);
            if (::unlinkat(folder.get(), target.filename().c_str(), 0) != 0) throw FileError("removed", prepared.root / target, lastError());
            syncFolder(folder.get(), (prepared.root / target).parent_path());
            continue;
        }
        // Reached when the target holds the replacement or is missing although an original was
        // saved; both cases put the saved copy back.
        const fs::path copy = below(safeURL("Original/" + change.original->relativePath, prepared.directory), prepared.directory);
        replaceVerified(prepared.directory, copy, prepared.root, target, *change.original, false, {});
    }
}

// The journal write is the point of no return: before it, pending hands the transaction out for
// rollback, and after it, pending only deletes the folder. Everything that belongs to the restore
// must be in place before this is called.
void KORVELJournaledDataRestore::markCommitted(const Prepared& applied) {
    reach("commit starting");
    Prepared prepared = applied;
    prepared.journal.phase = Phase::committed;
    writeJournal(prepared);
    reach("journal committed");
    // A folder left here is removed by the next start-up, which sees the committed journal.
    removeIgnoringErrors(prepared.directory);
}

// Errors are thrown here, unlike in markCommitted, because a folder left with an uncommitted
// journal would be reported by pending again. Call it only after rollbackFiles has succeeded,
// since it deletes the saved originals.
void KORVELJournaledDataRestore::completeRollback(const Prepared& prepared) { fs::remove_all(prepared.directory); }

// Returns the transactions whose journal is not committed, and on the way deletes folders that
// need no rollback. One malformed entry or journal throws invalidJournal for the whole scan, so a
// transaction that cannot be understood is not silently passed over.
std::vector<KORVELRecoverableDataRestore::Prepared> KORVELJournaledDataRestore::pending(const fs::path& root) {
    std::vector<Prepared> result;
    const fs::path transactions = root / std::string(transactionsFolder);
    struct stat status {};
    if (::lstat(transactions.c_str(), &status) != 0) {
        // No transactions folder means that no restore has been left behind.
        if (errno == ENOENT) return result;
        throw FileError("read", transactions, lastError());
    }
    if (!S_ISDIR(status.st_mode)) invalidJournal();
    for (const fs::directory_entry& entry : fs::directory_iterator(transactions)) {
        const std::string name = entry.path().filename().string();
        if (!UUID::parse(name) || !entry.is_directory() || entry.is_symlink()) invalidJournal();
        const fs::path journalPath = entry.path() / std::string(journalFilename);
        if (::lstat(journalPath.c_str(), &status) != 0) {
            if (errno != ENOENT) throw FileError("read", journalPath, lastError());
            // The transaction never got past staging.
            fs::remove_all(entry.path());
            continue;
        }
        if (!S_ISREG(status.st_mode) || status.st_size < 1 || static_cast<std::uint64_t>(status.st_size) > journalBytes_) invalidJournal();
        const FileDescriptor fd = openRegularFile(entry.path(), std::string(journalFilename));
        std::string bytes;
        bytes.reserve(static_cast<std::size_t>(status.st_size) + 1);
        while (bytes.size() <= journalBytes_) {
            // Reads at most one byte past the limit, so a journal that grew after lstat ends the
            // loop and fails the size comparison below.
            const long count = readSome(fd.get(), bytes, std::min<std::uint64_t>(chunkBytes, journalBytes_ + 1 - bytes.size()));
            if (count == -EINTR || count == -EAGAIN) continue;
            if (count < 0) throw FileError("read", journalPath, static_cast<int>(-count));
            if (count == 0) break;
        }
        if (bytes.size() != static_cast<std::uint64_t>(status.st_size)) invalidJournal();
        Journal journal;
        {
            const ScopedDateCodingForm dates(DateCodingForm::secondsSinceReferenceDate);
            fromJSON(JSON::parse(bytes), journal);
        }
        // The journal must belong to the folder it lies in, and its stored scope must equal the
        // one computed again from its replacement snapshot.
        if (journal.schemaVersion != 1 || journal.id.uuidString() != name || KORVELDataRestoreScope(journal.replacement) != journal.scope) {
            invalidJournal();
        }
        for (const FileChange& change : journal.files) {
            // Rollback deletes and writes at relativePath, so the path must be exactly the one
            // that prepare would derive from the backup's path.
            if (change.relativePath != managedRelativePath(change.replacement.relativePath)) invalidJournal();
            // Rollback finds the saved copy through the original's path and compares records that
            // include it, so both records must carry the same one.
            if (change.original && change.original->relativePath != change.replacement.relativePath) invalidJournal();
        }
        // Finishes the clean-up that markCommitted may not have completed. The restored files stay
        // as they are.
        if (journal.phase == Phase::committed) {
            removeIgnoringErrors(entry.path());
            continue;
        }
        result.push_back({root, entry.path(), std::move(journal)});
    }
    return result;
}

}  // namespace korvel
