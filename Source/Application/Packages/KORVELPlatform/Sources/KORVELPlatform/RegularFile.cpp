/*
 * Opens files without blocking, checks the type on the open descriptor and reads them within a
 * byte bound. The lower functions report through -1 or false plus errno; the upper ones turn that
 * errno into a RegularFileError. errno is therefore the channel between the two layers and has to
 * survive any cleanup in between.
 */
#include "KORVELPlatform/RegularFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel {

std::string RegularFileError::description() const {
    // Only the last path component goes into the message; the full path stays available through
    // `path()`.
    const std::string name = "\u201C" + path_.filename().string() + "\u201D";
    switch (kind_) {
    case Kind::missing: return "The file " + name + " does not exist.";
    case Kind::notRegularFile: return "The file " + name + " is not a regular file.";
    case Kind::tooLarge: return "The file " + name + " is larger than " + std::to_string(bound_) + " bytes.";
    case Kind::unreadable: return "The file " + name + " couldn\u2019t be read: " + std::strerror(errorNumber_) + ".";
    }
    // Reached only if `kind_` holds a value outside the enumerators.
    return "The file " + name + " couldn\u2019t be read.";
}

bool confirmRegularFile(int descriptor) {
    struct stat status {};
    // Asking the descriptor and not the path means the answer is about the very file that was
    // opened, even if the path is replaced meanwhile.
    if (::fstat(descriptor, &status) != 0) return false;
    if (!S_ISREG(status.st_mode)) {
        // fstat succeeded here and left no error, so this sets the value that `failure` maps to
        // `notRegularFile`.
        errno = EINVAL;
        return false;
    }
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // O_NONBLOCK is taken out.
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
    return true;
}

int openRegularFileForReading(const std::filesystem::path& path, int extraFlags) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extraFlags);
    if (descriptor < 0) return -1;
    if (!confirmRegularFile(descriptor)) {
        // close may overwrite errno, so the reason for the refusal is saved across it.
        const int reason = errno;
        ::close(descriptor);
        errno = reason;
        return -1;
    }
    return descriptor;
}

namespace {

RegularFileError failure(const std::filesystem::path& path, int errorNumber) {
    if (errorNumber == ENOENT) return RegularFileError(RegularFileError::Kind::missing, path, errorNumber);
    if (errorNumber == EINVAL) return RegularFileError(RegularFileError::Kind::notRegularFile, path, errorNumber);
    // Any other errno ends up here, such as EACCES, or ELOOP when O_NOFOLLOW meets a symbolic
    // link.
    return RegularFileError(RegularFileError::Kind::unreadable, path, errorNumber);
}

}  // namespace

FileDescriptor openRegularFile(const std::filesystem::path& path, int extraFlags) {
    // A failed open gives -1, which FileDescriptor holds as empty and does not close. errno is
    // read before anything else can change it.
    FileDescriptor descriptor(openRegularFileForReading(path, extraFlags));
    if (!descriptor.valid()) throw failure(path, errno);
    return descriptor;
}

std::string readBoundedRegularFile(const std::filesystem::path& path, std::uint64_t maximumBytes, int extraFlags) {
    const FileDescriptor descriptor = openRegularFile(path, extraFlags);
    struct stat status {};
    if (::fstat(descriptor.get(), &status) != 0) throw failure(path, errno);
    const auto size = static_cast<std::uint64_t>(status.st_size);
    // A file of exactly `maximumBytes` passes.
    if (size > maximumBytes) throw RegularFileError(RegularFileError::Kind::tooLarge, path, EFBIG, maximumBytes);
    std::string bytes;
    // The reported size is only a hint for the allocation; the loop reads until the end of the
    // file, whatever fstat said.
    bytes.reserve(static_cast<std::size_t>(size));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(descriptor.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw RegularFileError(RegularFileError::Kind::unreadable, path, errno);
        }
        if (got == 0) break;
        // Catches growth after fstat: with a bound of 100 and a reported size of 90, a read that
        // returns 120 bytes throws. The check precedes the append, so `bytes` never exceeds the
        // bound.
        if (bytes.size() + static_cast<std::size_t>(got) > maximumBytes) {
            throw RegularFileError(RegularFileError::Kind::tooLarge, path, EFBIG, maximumBytes);
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

}  // namespace korvel
