#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "KORVELPlatform/Error.h"
#include "KORVELPlatform/Process/FileDescriptor.h"

// Opening and reading files that come from outside the program (model folders, checkpoints):
// nothing here can block on a FIFO or a device standing in for a file, and a whole-file read is
// bounded before anything is allocated.
namespace korvel {

// Why a regular file could not be opened or read within its bound.
class RegularFileError final : public Error {
public:
    enum class Kind {
        // There is no such file (ENOENT).
        missing,
        // Something is there, but fstat does not show a regular file (a FIFO, a device, a folder).
        notRegularFile,
        // The file is larger than the bound it was read with.
        tooLarge,
        // The system refused to open, inspect or read it; `errorNumber` says why.
        unreadable,
    };

    RegularFileError(Kind kind, std::filesystem::path path, int errorNumber = 0, std::uint64_t bound = 0)
        : kind_(kind), path_(std::move(path)), errorNumber_(errorNumber), bound_(bound) {}

    Kind kind() const { return kind_; }
    const std::filesystem::path& path() const { return path_; }
    // The errno behind the failure: ENOENT for `missing`, EINVAL for `notRegularFile`, EFBIG for
    // `tooLarge`, the system's own for `unreadable`.
    int errorNumber() const { return errorNumber_; }
    // The byte bound a `tooLarge` file passed.
    std::uint64_t bound() const { return bound_; }
    std::string description() const override;

private:
    Kind kind_;
    std::filesystem::path path_;
    int errorNumber_;
    std::uint64_t bound_;
};

// Opens `path` read-only with O_NONBLOCK, so a FIFO or device cannot hold the caller in open(),
// refuses anything fstat does not show as a regular file, then clears O_NONBLOCK. Returns the
// descriptor (close-on-exec) or -1 with errno set: the open's own errno, or EINVAL for something
// that is not a regular file.
int openRegularFileForReading(const std::filesystem::path& path, int extraFlags = 0);

// The same check for a descriptor the caller opened itself with O_NONBLOCK: true, with
// O_NONBLOCK cleared, when it is a regular file; false with errno set (EINVAL when it is not).
bool confirmRegularFile(int descriptor);

// Opens like `openRegularFileForReading`, `extraFlags` included. Throws RegularFileError.
FileDescriptor openRegularFile(const std::filesystem::path& path, int extraFlags = 0);

// The whole content of a regular file of at most `maximumBytes`: the size fstat reports is checked
// before anything is read or allocated, and reading stops one byte past the bound, so a file that
// grows meanwhile is refused too. `extraFlags` go to open(2) (O_NOFOLLOW, say). Throws
// RegularFileError.
std::string readBoundedRegularFile(const std::filesystem::path& path, std::uint64_t maximumBytes, int extraFlags = 0);

}  // namespace korvel
