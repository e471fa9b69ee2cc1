/*
 * Keeps a Session's attachment copies and their JSON commit records in folders below the
 * application root, and lists and removes them again. Copies are written, and entries listed and
 * removed, through folder descriptors opened below the root without following links; links at or
 * above the root are followed. A copy is finished under a temporary name and then renamed, so its
 * final name does not show a half-written file. Removing something that is missing succeeds. The
 * one piece of shared state is the installed root resolver, guarded by a mutex.
 */
#include "Attachments/KORVELManagedAttachmentStorage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/OpenBeneath.h"
#include "KORVELPlatform/Process/FileDescriptor.h"

namespace korvel {

namespace {

using Storage = KORVELManagedAttachmentStorage;
namespace fs = std::filesystem;

constexpr mode_t folderMode = 0700;
constexpr mode_t fileMode = 0600;
constexpr std::string_view journalSuffix = ".json";

std::mutex& resolverMutex() {
    static std::mutex mutex;
    return mutex;
}

// Read and replaced while resolverMutex() is held. Empty means that defaultRoot() decides.
Storage::RootResolver& installedResolver() {
    static Storage::RootResolver resolver;
    return resolver;
}

// Directory paths end in "/", and lstat, open and mkdir follow a link named with a trailing
// slash: every path handed to the system loses it first.
fs::path withoutTrailingSeparator(const fs::path& path) {
    // "/a/b//" becomes "/a/b"; the size test keeps "/" itself from becoming empty.
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

fs::path asDirectory(fs::path path) {
    if (!path.empty() && path.has_filename()) path /= "";
    return path;
}

fs::path sessionFolder(const fs::path& root, const UUID& sessionID) {
    return withoutTrailingSeparator(root) / "Sessions" / sessionID.uuidString();
}

// Makes `folder` and any missing folder above it (0700), each synced into its parent. Links
// above and at the folder are followed: they belong to the user's own layout.
void makeFolders(const fs::path& folder) {
    const fs::path path = withoutTrailingSeparator(folder);
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        if (!S_ISDIR(status.st_mode)) throw FileError("created", path, ENOTDIR);
        return;
    }
    // A missing parent also gives ENOENT, and the recursion below makes it first: for /a/b/c with
    // /a present, b is made and synced into /a, then c into /a/b.
    if (errno != ENOENT) throw FileError("created", path, errno);
    const fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path) makeFolders(parent);
    if (::mkdir(path.c_str(), folderMode) != 0) {
        // Someone else may have made it since the stat above, which is accepted if it is a folder.
        // A link that leads nowhere also ends here and is refused.
        if (errno != EEXIST) throw FileError("created", path, errno);
        if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) throw FileError("created", path, ENOTDIR);
        return;
    }
    syncFolder(parent.empty() ? fs::path(".") : parent);
}

FileDescriptor openFolder(const fs::path& folder) {
    const fs::path path = withoutTrailingSeparator(folder);
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) throw FileError("opened", path, errno);
    return fd;
}

// Makes the folder `name` inside `parent` (0700, synced into the parent) unless it exists, and
// opens it without following a link. `path` names it in errors.
FileDescriptor makeFolderIn(int parent, const std::string& name, const fs::path& path) {
    // Remembered so that the mode and the sync apply to a folder made here; one that was already
    // there keeps its mode.
    bool created = false;
    if (::mkdirat(parent, name.c_str(), folderMode) == 0) {
        created = true;
    } else if (errno != EEXIST) {
        throw FileError("created", path, errno);
    }
    // EEXIST above may have meant a file or a link; O_DIRECTORY and O_NOFOLLOW refuse those here.
    FileDescriptor fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        int error = errno;
        // A link to a folder fails as "not a folder"; name it for what it is.
        struct stat status {};
        if (error == ENOTDIR && ::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
            error = ELOOP;
        }
        throw FileError("opened", path, error);
    }
    if (created) {
        // The mode asked of mkdirat passed through the umask.
        if (::fchmod(fd.get(), folderMode) != 0) throw FileError("created", path, errno);
        syncFolder(parent, path.parent_path());
    }
    return fd;
}

// Makes the root as needed, then each of `names` below it in turn; returns the last folder.
FileDescriptor makeFoldersBeneath(const fs::path& root, std::initializer_list<std::string> names) {
    makeFolders(root);
    FileDescriptor folder = openFolder(root);
    fs::path path = withoutTrailingSeparator(root);
    for (const std::string& name : names) {
        path /= name;
        // The parent's descriptor is in use until the call returns; then the assignment replaces
        // it with the child's, so the next step starts from the folder just opened and not from a
        // path.
        folder = makeFolderIn(folder.get(), name, path);
    }
    return folder;
}

// The folder at `relativePath` beneath `root`, opened without following any link, or an
// invalid descriptor when it, or a folder on the way, is missing or not a folder. Throws
// FileError for a link on the way (ELOOP) and for other failures.
FileDescriptor openExistingFolderBeneath(const fs::path& root, const fs::path& relativePath, std::string_view operation) {
    const fs::path rootPath = withoutTrailingSeparator(root);
    // O_PATH is enough for a starting point and needs no read permission on the root.
    FileDescriptor rootFolder(::open(rootPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!rootFolder.valid()) {
        if (errno == ENOENT || errno == ENOTDIR) return FileDescriptor();
        throw FileError(std::string(operation), rootPath, errno);
    }
    const int opened = openBeneath(rootFolder.get(), relativePath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened == -ENOENT || opened == -ENOTDIR) return FileDescriptor();
    if (opened < 0) throw FileError(std::string(operation), rootPath / relativePath, -opened);
    return FileDescriptor(opened);
}

// Removes the entry `name` of the folder `parent`; a folder goes with everything in it. Links
// are removed, never followed. A missing entry is no error.
void removeTree(int parent, const std::string& name, const fs::path& path) {
    struct stat status {};
    if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        throw FileError("removed", path, errno);
    }
    if (S_ISDIR(status.st_mode)) {
        // Should the folder have been swapped for a link since fstatat, O_NOFOLLOW makes this fail
        // instead of emptying the link's target.
        const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) throw FileError("removed", path, errno);
        DIR* listing = ::fdopendir(fd);
        if (listing == nullptr) {
            // fdopendir takes over the descriptor when it succeeds; here it failed, so the
            // descriptor is closed by hand, with errno saved first.
            const int error = errno;
            ::close(fd);
            throw FileError("removed", path, error);
        }
        std::unique_ptr<DIR, int (*)(DIR*)> closing(listing, ::closedir);
        // Entries removed while listing do not disturb what readdir still has to return.
        for (;;) {
            // readdir returns null both at the end and on failure; a cleared errno tells them
            // apart.
            errno = 0;
            const dirent* entry = ::readdir(listing);
            if (entry == nullptr) {
                if (errno != 0) throw FileError("removed", path, errno);
                break;
            }
            const std::string child = entry->d_name;
            if (child == "." || child == "..") continue;
            removeTree(::dirfd(listing), child, path / child);
        }
        // An entry added after the listing ended makes this fail as not empty, and that is thrown;
        // a folder already gone is accepted.
        if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) throw FileError("removed", path, errno);
        return;
    }
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) throw FileError("removed", path, errno);
}

// Accepts a single path component, so that the copy lands in its own folder: "notes.txt" passes,
// "a/b.txt" and ".." do not. A NUL is refused because the system calls would end the name there.
bool isUsableFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// The bytes of the journal entry `name`, or nothing when it is not a regular file no larger
// than the record bound. An oversized entry is judged by its metadata and never read.
std::optional<std::string> boundedRecordBytes(int folder, const char* name) {
    struct stat status {};
    if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (!S_ISREG(status.st_mode) || status.st_size > Storage::maximumJournalRecordBytes) return std::nullopt;
    // The entry may have been swapped since: open it without following a link or blocking on a
    // pipe, and judge the opened file again.
    FileDescriptor fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size > Storage::maximumJournalRecordBytes) {
        return std::nullopt;
    }
    std::string bytes;
    for (;;) {
        // Asks for one byte more than the bound, which shows a file that grew after fstat: with
        // exactly the bound read, room is 1, and one more byte refuses the record. Room cannot
        // reach 0, because that return comes first.
        const std::size_t room = static_cast<std::size_t>(Storage::maximumJournalRecordBytes) + 1 - bytes.size();
        const long count = readSome(fd.get(), bytes, room);
        if (count < 0) return std::nullopt;
        if (count == 0) break;
        if (bytes.size() > static_cast<std::size_t>(Storage::maximumJournalRecordBytes)) return std::nullopt;
    }
    return bytes;
}

std::optional<PendingAttachmentCommit> listedRecord(int folder, const std::string& name) {
    if (name.empty() || name.front() == '.') return std::nullopt;
    if (name.size() <= journalSuffix.size() || !name.ends_with(journalSuffix)) return std::nullopt;
    const auto bytes = boundedRecordBytes(folder, name.c_str());
    if (!bytes) return std::nullopt;
    PendingAttachmentCommit record;
    try {
        record = decodedPendingAttachmentCommit(*bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (record.schemaVersion != PendingAttachmentCommit::currentSchemaVersion) return std::nullopt;
    // The name must be the id's own text, case included, so a record copied under another name is
    // left out and an id does not come up twice in a folder.
    if (name.substr(0, name.size() - journalSuffix.size()) != record.attachmentID.uuidString()) return std::nullopt;
    return record;
}

std::string temporaryCopyName() { return ".copy-" + UUID::random().uuidString() + ".tmp"; }

}  // namespace

fs::path Storage::applicationRoot(const std::optional<fs::path>& applicationSupportOverride, bool create) {
    if (applicationSupportOverride) return *applicationSupportOverride;
    RootResolver resolver;
    {
        // Copied under the lock and called after it is released, so a slow resolver does not hold
        // up replaceRootResolver, and one that calls it does not deadlock.
        std::lock_guard lock(resolverMutex());
        resolver = installedResolver();
    }
    return resolver ? resolver(create) : defaultRoot(create);
}

fs::path Storage::defaultRoot(bool create) {
    if (create && !KORVELStoragePaths::environmentRoot()) makeFolders(KORVELStoragePaths::applicationSupportDirectory());
    return KORVELStoragePaths::root();
}

Storage::RootResolver Storage::replaceRootResolver(RootResolver resolver) {
    std::lock_guard lock(resolverMutex());
    // Hands back the former resolver, so a caller can install its own for a while and then restore
    // it.
    return std::exchange(installedResolver(), std::move(resolver));
}

fs::path Storage::pendingAttachmentCommitDirectory(const UUID& sessionID, const std::optional<fs::path>& applicationSupportOverride) {
    return asDirectory(sessionFolder(applicationRoot(applicationSupportOverride, true), sessionID) / "AttachmentCommitJournal");
}

PendingAttachmentCommit Storage::writePendingAttachmentCommit(const KORVELAcceptedAttachment& attachment, const UUID& sessionID,
                                                              const std::optional<fs::path>& applicationSupportOverride,
                                                              Date createdAt) {
    const fs::path root = applicationRoot(applicationSupportOverride, true);
    const PendingAttachmentCommit record = PendingAttachmentCommit::staging(attachment, createdAt);
    // Encoded before makeFoldersBeneath, so a record that cannot be encoded leaves no Session
    // folder behind.
    const std::string bytes = encodedPendingAttachmentCommit(record);
    makeFoldersBeneath(root, {"Sessions", sessionID.uuidString(), "AttachmentCommitJournal"});
    // The file name must equal the record's attachment id, or listedRecord drops the record when
    // the journal is read.
    writeFileAtomically(sessionFolder(root, sessionID) / "AttachmentCommitJournal" / (attachment.id.uuidString() + ".json"), bytes,
                        fileMode);
    return record;
}

void Storage::removePendingAttachmentCommit(const UUID& attachmentID, const UUID& sessionID,
                                            const std::optional<fs::path>& applicationSupportOverride) {
    const fs::path root = applicationRoot(applicationSupportOverride, true);
    const fs::path journal = fs::path("Sessions") / sessionID.uuidString() / "AttachmentCommitJournal";
    const FileDescriptor folder = openExistingFolderBeneath(root, journal, "removed");
    if (!folder.valid()) return;
    const std::string name = attachmentID.uuidString() + ".json";
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0) {
        if (errno == ENOENT) return;
        throw FileError("removed", withoutTrailingSeparator(root) / journal / name, errno);
    }
    // The record is gone either way; a folder that cannot be flushed changes nothing for callers.
    (void)flushFolderEntries(folder.get());
}

std::vector<PendingAttachmentCommit> Storage::pendingAttachmentCommits(const UUID& sessionID,
                                                                       const std::optional<fs::path>& applicationSupportOverride) {
    std::vector<PendingAttachmentCommit> records;
    try {
        const fs::path root = applicationRoot(applicationSupportOverride, true);
        FileDescriptor folder = openExistingFolderBeneath(
            root, fs::path("Sessions") / sessionID.uuidString() / "AttachmentCommitJournal", "opened");
        if (!folder.valid()) return records;
        DIR* listing = ::fdopendir(folder.get());
        if (listing == nullptr) return records;
        // From here the DIR owns the descriptor and closedir closes it; without the release it
        // would be closed twice. When fdopendir fails, it still belongs to `folder`.
        folder.release();
        std::unique_ptr<DIR, int (*)(DIR*)> closing(listing, ::closedir);
        while (const dirent* entry = ::readdir(listing)) {
            if (auto record = listedRecord(::dirfd(listing), entry->d_name)) records.push_back(std::move(*record));
        }
    } catch (const std::exception&) {
        // Drops what was gathered. An empty result therefore does not tell an empty journal from
        // one that could not be opened.
        return {};
    }
    return records;
}

fs::path Storage::managedAttachmentsDirectory(const UUID& sessionID, const std::optional<fs::path>& applicationSupportOverride) {
    try {
        return asDirectory(sessionFolder(applicationRoot(applicationSupportOverride, false), sessionID) / "Attachments");
    } catch (const std::exception&) {
        // When no root can be resolved, the caller gets this fixed path in place of an exception.
        return "/nonexistent";
    }
}

void Storage::removeManagedSessionCopies(const UUID& sessionID, const std::optional<fs::path>& applicationSupportOverride) {
    const fs::path root = applicationRoot(applicationSupportOverride, true);
    const FileDescriptor sessions = openExistingFolderBeneath(root, "Sessions", "removed");
    if (!sessions.valid()) return;
    // Takes the Session's whole folder, with its commit journal and whatever else lies in it, not
    // just the copies.
    removeTree(sessions.get(), sessionID.uuidString(), sessionFolder(root, sessionID));
    (void)flushFolderEntries(sessions.get());
}

// Works on a root already resolved, and leaves the attachment's journal record in place.
void Storage::removeManagedAttachmentFolder(const fs::path& root, const UUID& sessionID, const UUID& attachmentID) {
    const FileDescriptor attachments =
        openExistingFolderBeneath(root, fs::path("Sessions") / sessionID.uuidString() / "Attachments", "removed");
    if (!attachments.valid()) return;
    const std::string name = attachmentID.uuidString();
    removeTree(attachments.get(), name, sessionFolder(root, sessionID) / "Attachments" / name);
    (void)flushFolderEntries(attachments.get());
}

fs::path Storage::writeManagedCopy(const fs::path& root, const UUID& sessionID, const UUID& attachmentID, std::string_view fileName,
                                   std::string_view bytes, const std::function<void(std::string_view)>& step) {
    const auto reached = [&](std::string_view name) {
        if (step) step(name);
    };
    const fs::path folderPath = sessionFolder(root, sessionID) / "Attachments" / attachmentID.uuidString();
    // Checked before anything is made, so a refused name leaves no folder behind.
    if (!isUsableFileName(fileName)) throw FileError("saved", folderPath / std::string(fileName), EINVAL);
    const std::string name(fileName);
    const fs::path copyPath = folderPath / name;
    const FileDescriptor folder =
        makeFoldersBeneath(root, {"Sessions", sessionID.uuidString(), "Attachments", attachmentID.uuidString()});
    // An exception from `step` here leaves the new folder; at "temporary-written" it removes the
    // temporary file; at "copy-published" the finished copy stays.
    reached("folder-created");

    const std::string temporary = temporaryCopyName();
    // O_EXCL means that this call made the file itself and may remove it on failure.
    FileDescriptor file(::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fileMode));
    if (!file.valid()) throw FileError("saved", copyPath, errno);
    try {
        if (const int error = writeAll(file.get(), bytes.data(), bytes.size()); error != 0) throw FileError("saved", copyPath, error);
        if (::fchmod(file.get(), fileMode) != 0) throw FileError("saved", copyPath, errno);
        // Flushed before the rename, or a power loss could leave the final name on a file whose
        // bytes had not reached the disk.
        if (::fsync(file.get()) != 0) throw FileError("saved", copyPath, errno);
        // Released before closing, so a failed close is not followed by a second close of the same
        // number; close can still report a write error.
        if (::close(file.release()) != 0) throw FileError("saved", copyPath, errno);
        reached("temporary-written");
        // Within one folder the rename is a single step: a reader sees the former file of that
        // name, if there was one, or the whole new one.
        if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) throw FileError("saved", copyPath, errno);
    } catch (...) {
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        throw;
    }
    // The file's own fsync does not cover its name; the folder has to be synced for the rename to
    // last.
    syncFolder(folder.get(), folderPath);
    reached("copy-published");
    return copyPath;
}

}  // namespace korvel
