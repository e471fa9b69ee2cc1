#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "KORVELPlatform/Error.h"

namespace korvel {

// A file operation that failed, with the operation, the path and the system's reason.
class FileError final : public Error {
public:
    FileError(std::string operation, std::filesystem::path path, int errorNumber);
    std::string description() const override;
    int errorNumber() const { return errorNumber_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::string operation_;
    std::filesystem::path path_;
    int errorNumber_;
};

// Replaces `path` with `bytes` so that a reader sees either the old file or the whole new one:
// a temporary file in the same folder is written, flushed to disk, renamed over the target and
// the folder is flushed. The folder must exist. Throws FileError; on failure the old file is
// untouched and the temporary file is removed.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// The steps of an atomic write after which a crash test may stop the process.
enum class AtomicWriteStep { temporaryWritten, temporarySynced, renamed };

struct AtomicWriteOptions {
    mode_t mode = 0644;
    // The temporary file's name inside the target's folder; empty picks a random one.
    std::string temporaryName;
    // Called after each step, for tests that kill the writer part-way; nothing in production.
    std::function<void(AtomicWriteStep)> afterStep;
};

// The same write with its temporary name and test hook chosen by the caller.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, const AtomicWriteOptions& options);

// Reads a whole regular file. Throws FileError.
std::string readWholeFile(const std::filesystem::path& path);

// Creates `folder` and every missing folder above it, each new one with exactly `mode` (the umask
// does not narrow it). Folders that exist are left as they are, whatever their mode; whether a
// file stands where a folder belongs shows at the first use of the path. Throws FileError.
void createFolders(const std::filesystem::path& folder, mode_t mode = 0700);

// Flushes a folder's entries to disk (after a rename or an unlink inside it). A file system that
// cannot sync folders (EINVAL, ENOTSUP) counts as success.
void syncFolder(const std::filesystem::path& folder);
// The same for a folder already open: throws FileError("saved", `shownPath`).
void syncFolder(int folderDescriptor, const std::filesystem::path& shownPath);
// The same without throwing: 0, or the error number.
int flushFolderEntries(int folderDescriptor);

// Flushes one regular file's content to disk. Throws FileError.
void syncFile(const std::filesystem::path& file);

// Streams the bytes of the regular file `source` (never through a link at its last component)
// into a new file `destination`, made exclusively with exactly `mode`, in 1 MiB chunks, and
// flushes it. `beforeChunk`, when given, runs before each chunk is written and may throw (a
// cancellation test). Throws FileError (EEXIST when `destination` is taken); a partly written
// destination is removed.
void copyRegularFile(const std::filesystem::path& source, const std::filesystem::path& destination, mode_t mode = 0600,
                     const std::function<void()>& beforeChunk = {});

}  // namespace korvel
