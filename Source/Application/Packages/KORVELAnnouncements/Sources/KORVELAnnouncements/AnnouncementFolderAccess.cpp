/*
 * Reads, hashes and replaces files below one storage folder, checking the folders on the way
 * first. Both read methods share readBounded and differ only in what they do with each chunk.
 * Reads and writes alike get their list of folders from foldersDownTo, which also rejects paths
 * outside the storage folder. A write fills a temporary file beside the target, syncs it and
 * renames it into place, so the target holds either the old content or the new.
 */
#include "KORVELAnnouncements/AnnouncementFolderAccess.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "KORVELAnnouncements/AnnouncementClientError.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/Process/FileDescriptor.h"
#include "KORVELPlatform/SHA256.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

// The path without a trailing separator, so that parent_path() names the folder above it.
fs::path withoutTrailingSeparator(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    // "/a/b/" has no filename, so its parent "/a/b" is taken; "/" has no relative part and stays
    // as it is.
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

}  // namespace

AnnouncementFolderAccess::AnnouncementFolderAccess(fs::path storageRoot, fs::path storageFolder, Hooks hooks)
    : storageRoot_(withoutTrailingSeparator(storageRoot)),
      storageFolder_(withoutTrailingSeparator(storageFolder)),
      hooks_(std::move(hooks)) {}

AnnouncementFolderAccess AnnouncementFolderAccess::overStorageFolder(const fs::path& storageFolder, Hooks hooks) {
    const fs::path folder = withoutTrailingSeparator(storageFolder);
    return AnnouncementFolderAccess(folder.parent_path(), folder, std::move(hooks));
}

void AnnouncementFolderAccess::requireDirectoryOrMissing(const fs::path& path) const {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
        // lstat reports a link itself and not what it points to, so a link to a folder fails this
        // test too.
        if (!S_ISDIR(status.st_mode)) throw AnnouncementClientError::invalidCache();
        return;
    }
    // Only a missing path is acceptable; failures such as denied permission leave the state
    // unknown and are refused.
    if (errno != ENOENT) throw AnnouncementClientError::invalidCache();
}

bool AnnouncementFolderAccess::exists(const fs::path& path) const {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) return true;
    if (errno == ENOENT) return false;
    throw AnnouncementClientError::invalidCache();
}

std::vector<fs::path> AnnouncementFolderAccess::foldersDownTo(const fs::path& file) const {
    const fs::path normal = file.lexically_normal();
    const fs::path name = normal.filename();
    if (name.empty() || name == "." || name == "..") throw AnnouncementClientError::invalidCache();
    // Computed on the text of the paths, without touching the disk. With storage folder "/r/news",
    // "/r/news/media/x" gives "media", "/r/news/x" gives "." and "/r/x" gives "..", which is
    // refused.
    const fs::path below = normal.parent_path().lexically_relative(storageFolder_);
    if (below.empty() || *below.begin() == "..") throw AnnouncementClientError::invalidCache();
    // Ordered from the top down, with the folder that holds the file last; atomicWrite relies on
    // that when it takes back(). For "/r/news/media/x" the list is "/r", "/r/news",
    // "/r/news/media".
    std::vector<fs::path> folders{storageRoot_, storageFolder_};
    fs::path folder = storageFolder_;
    for (const auto& component : below) {
        if (component == "." || component.empty()) continue;
        folder /= component;
        folders.push_back(folder);
    }
    return folders;
}

void AnnouncementFolderAccess::requireFolders(const std::vector<fs::path>& folders) const {
    for (const auto& folder : folders) requireDirectoryOrMissing(folder);
}

std::string AnnouncementFolderAccess::boundedRead(const fs::path& path, std::int64_t limit) const {
    std::string bytes;
    readBounded(path, limit, [&](std::string_view chunk, std::int64_t size) {
        // The first chunk reserves room for the whole file, so later chunks append without
        // reallocating. The size was already checked against the limit.
        if (bytes.capacity() < static_cast<std::size_t>(size)) bytes.reserve(static_cast<std::size_t>(size));
        bytes.append(chunk);
    });
    return bytes;
}

AnnouncementFolderAccess::Digest AnnouncementFolderAccess::boundedDigest(const fs::path& path, std::int64_t limit) const {
    SHA256 hash;
    const std::int64_t size = readBounded(path, limit, [&](std::string_view chunk, std::int64_t) { hash.update(chunk); });
    return {size, hash.finalizeHex()};
}

std::int64_t AnnouncementFolderAccess::readBounded(const fs::path& path, std::int64_t limit,
                                                   const std::function<void(std::string_view, std::int64_t)>& consume) const {
    // O_NOFOLLOW below covers only the last component of the path, so the folders above it need
    // this check. Missing folders pass here and make the open fail, so a missing file ends as
    // invalidCache; a caller that must tell absence apart asks exists first.
    requireFolders(foldersDownTo(path));
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; fstat then refuses it.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) throw AnnouncementClientError::invalidCache();
    struct stat status {};
    // fstat examines the file that was actually opened, not whatever the path may name by now.
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0 || status.st_size > limit) {
        throw AnnouncementClientError::invalidCache();
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    // Non-blocking mode was needed only for the open; the regular file is read in normal blocking
    // mode.
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) throw AnnouncementClientError::invalidCache();

    const auto size = static_cast<std::int64_t>(status.st_size);
    std::int64_t taken = 0;
    std::array<char, readChunkBytes> chunk;
    for (;;) {
        const ssize_t count = ::read(fd.get(), chunk.data(), chunk.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            throw AnnouncementClientError::invalidCache();
        }
        if (count == 0) break;
        // Tested before consume, so the consumer never receives more than limit bytes. With limit
        // 100 and an initial size of 80, growth to 120 ends here as oversized, while growth to 90
        // ends in the length check after the loop as invalidCache.
        if (taken + count > limit) throw AnnouncementClientError::oversized();
        consume(std::string_view(chunk.data(), static_cast<std::size_t>(count)), size);
        taken += count;
        if (hooks_.afterReadChunk) hooks_.afterReadChunk();
    }
    // A different length at the end means the file changed while it was read.
    if (taken != size) throw AnnouncementClientError::invalidCache();
    return size;
}

void AnnouncementFolderAccess::atomicWrite(std::string_view bytes, const fs::path& target) const {
    const std::vector<fs::path> folders = foldersDownTo(target);
    // Runs before createFolders so that a link already on the way is refused before anything is
    // created through it.
    requireFolders(folders);
    const fs::path holder = folders.back();
    createFolders(holder, 0700);
    // What exists now must still be real folders all the way down, created here or not.
    for (const auto& folder : folders) {
        struct stat status {};
        if (::lstat(folder.c_str(), &status) != 0) throw FileError("examined", folder, errno);
        if (!S_ISDIR(status.st_mode)) throw AnnouncementClientError::persistence();
    }

    // Placed in the target's own folder because rename is atomic only within one file system; the
    // random UUID keeps the name from clashing with leftovers.
    const fs::path temporary = holder / (".news-" + UUID::random().uuidString() + ".tmp");
    // O_EXCL makes the open fail if the name already exists, so an existing file is never reused
    // or truncated.
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) throw AnnouncementClientError::persistence();
    auto step = [&](std::string_view point) {
        if (hooks_.afterWriteStep) hooks_.afterWriteStep(point);
    };
    bool renamed = false;
    try {
        step("temporary-created");
        const char* cursor = bytes.data();
        std::size_t left = bytes.size();
        while (left > 0) {
            const ssize_t written = ::write(fd.get(), cursor, left);
            if (written < 0 && errno == EINTR) continue;
            // A write that takes nothing would loop for ever.
            if (written <= 0) throw AnnouncementClientError::persistence();
            cursor += written;
            left -= static_cast<std::size_t>(written);
        }
        step("written");
        // Must come before the rename; otherwise a crash could leave the target's name on content
        // that never reached the disk.
        if (::fsync(fd.get()) != 0) throw AnnouncementClientError::persistence();
        step("synced");
        if (::rename(temporary.c_str(), target.c_str()) != 0) throw AnnouncementClientError::persistence();
        // From here the temporary name is gone and the target is replaced, so an exception from
        // the last step skips the unlink and does not undo the write.
        renamed = true;
        step("renamed");
    } catch (...) {
        fd.reset();
        if (!renamed) ::unlink(temporary.c_str());
        throw;
    }
}

}  // namespace korvel
