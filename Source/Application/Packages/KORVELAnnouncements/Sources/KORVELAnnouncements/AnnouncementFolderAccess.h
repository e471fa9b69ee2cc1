#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// Every read, write and existence test in the announcements folder. Nothing from the storage root
// down to a file may be a symbolic link or anything but a folder: every folder on the way is
// checked with lstat, files are opened with O_NOFOLLOW, reads are bounded by the caller's limit
// and files are replaced atomically with permissions only the user can use. Unlike
// `writeFileAtomically`, a write never syncs the folder; a crash may leave a ".news-<UUID>.tmp"
// beside the target, which only a reset of the whole folder removes.
//
// Files must lie in the storage folder or below it; any other path is refused as `invalidCache`.
// Errors are `AnnouncementClientError` unless stated otherwise. Not thread-safe: the owning storage
// calls it one operation at a time.
class AnnouncementFolderAccess final {
public:
    static constexpr std::size_t readChunkBytes = 65536;

    // For tests only: the write calls `afterWriteStep` with "temporary-created", "written",
    // "synced" and "renamed"; the read calls `afterReadChunk` after every chunk it took.
    struct Hooks {
        std::function<void(std::string_view point)> afterWriteStep;
        std::function<void()> afterReadChunk;
    };

    // `storageRoot` is the folder above `storageFolder`. Touches nothing on disk.
    AnnouncementFolderAccess(std::filesystem::path storageRoot, std::filesystem::path storageFolder, Hooks hooks = {});
    // Over a storage folder such as `KORVELStoragePaths::announcementsRoot()` (which ends in a
    // separator): the root is its parent.
    static AnnouncementFolderAccess overStorageFolder(const std::filesystem::path& storageFolder, Hooks hooks = {});

    const std::filesystem::path& storageRoot() const { return storageRoot_; }
    const std::filesystem::path& storageFolder() const { return storageFolder_; }

    // Succeeds when `path` is a real folder (not a link to one) or does not exist; otherwise
    // `invalidCache`.
    void requireDirectoryOrMissing(const std::filesystem::path& path) const;
    // Whether anything, a link included, is at `path`; `invalidCache` when lstat fails otherwise.
    bool exists(const std::filesystem::path& path) const;
    // The bytes of the regular file at `path`, at most `limit` of them. A special file is refused
    // without waiting (a FIFO is opened non-blocking). `invalidCache` for a link, a non-regular
    // file, a file over `limit` when opened, one that changed while read, or a read error;
    // `oversized` for one that grew past `limit` while read.
    std::string boundedRead(const std::filesystem::path& path, std::int64_t limit) const;
    // The same read with the same checks and errors, hashing the bytes as they come instead of
    // keeping them: a cache hit of a large file needs its length and digest only.
    struct Digest {
        std::int64_t byteCount = 0;
        std::string sha256;  // 64 lowercase hexadecimal characters
    };
    Digest boundedDigest(const std::filesystem::path& path, std::int64_t limit) const;
    // Replaces the file at `target` (a link there is replaced, never followed) with `bytes`,
    // creating missing folders with mode 0700 and the file with 0600. `invalidCache` when a checked
    // folder is a link or no folder; the folder creation's FileError; `persistence` when the
    // temporary file cannot be created, written, synced or renamed, and then the target keeps its
    // content and the temporary file is removed.
    void atomicWrite(std::string_view bytes, const std::filesystem::path& target) const;

private:
    // The storage root, then every folder from the storage folder down to the one holding `file`;
    // `invalidCache` for a path outside the storage folder.
    std::vector<std::filesystem::path> foldersDownTo(const std::filesystem::path& file) const;
    void requireFolders(const std::vector<std::filesystem::path>& folders) const;
    // The checked read behind both: `consume` gets each chunk; the file's size from fstat is
    // returned (and equals the bytes consumed).
    std::int64_t readBounded(const std::filesystem::path& path, std::int64_t limit,
                             const std::function<void(std::string_view chunk, std::int64_t size)>& consume) const;

    std::filesystem::path storageRoot_;
    std::filesystem::path storageFolder_;
    Hooks hooks_;
};

}  // namespace korvel
