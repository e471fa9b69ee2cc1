/*
 * Hashes one file through a descriptor the session owns and gives out a digest only when the file
 * kept one identity throughout. The constructor opens the file and records its device, inode,
 * mode, size and times; the caller then repeats readNextChunk until it returns false, and finalize
 * compares that record with fresh ones. The read loop and finalize share the descriptor, the byte
 * count and the end flag, so finalize refuses to work before a read has met the end of the file.
 * The JSON functions at the bottom store and restore an identity.
 */
#include "KORVELCore/Attachments/KORVELBoundedFileHashSession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "KORVELPlatform/CheckedArithmetic.h"
#include "KORVELPlatform/OpenBeneath.h"
#include "KORVELPlatform/Process/FileDescriptor.h"

namespace korvel {

std::string KORVELBoundedFileHashError::description() const {
    switch (case_) {
        case Case::openFailed: return "The file could not be opened safely for verification.";
        case Case::metadataUnavailable: return "File identity could not be verified.";
        case Case::uncachedIOUnavailable: return "Uncached file verification is unavailable on this storage device.";
        case Case::readFailed: return "The file could not be read completely for verification.";
        case Case::notRegularFile: return "Verification requires an ordinary file without a symbolic link.";
        case Case::fileChanged: return "The file changed during verification. Retry after other file operations finish.";
        case Case::incompleteRead: return "File verification did not reach the end of the file.";
        case Case::sessionClosed: return "The verification session is already closed.";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new case lacks its text.
    return {};
}

namespace {

using HashError = KORVELBoundedFileHashError;
using Identity = KORVELBoundedFileHashSession::Identity;

// Narrowing the mode to 16 bits keeps the file type and permission bits. Modification and change
// times are kept to the nanosecond, so that two writes within one second can still differ.
Identity identityOf(const struct stat& status) {
    if (status.st_size < 0) throw HashError(HashError::Case::fileChanged);
    return Identity{
        static_cast<std::uint64_t>(status.st_dev),
        static_cast<std::uint64_t>(status.st_ino),
        static_cast<std::uint16_t>(status.st_mode),
        static_cast<std::uint64_t>(status.st_size),
        static_cast<std::int64_t>(status.st_mtim.tv_sec),
        static_cast<std::int64_t>(status.st_mtim.tv_nsec),
        static_cast<std::int64_t>(status.st_ctim.tv_sec),
        static_cast<std::int64_t>(status.st_ctim.tv_nsec),
    };
}

// A relative path made of plain names: no "..", no absolute start, no NUL or control bytes.
bool isPlainRelativePath(const std::filesystem::path& path) {
    if (path.empty() || path.is_absolute()) return false;
    // Iteration yields an empty last piece for a trailing slash, so "a/" is refused while "a/b"
    // passes. A "." piece is let through.
    for (const auto& piece : path) {
        const std::string name = piece.string();
        if (name.empty() || name == "..") return false;
        for (const char c : name) {
            // Without the cast, bytes of 0x80 and above would be negative where char is signed,
            // and UTF-8 names would be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
        }
    }
    return true;
}

// The root is opened without O_NOFOLLOW, so it may itself be reached through links. The caller
// owns the returned descriptor.
int openTrustedRoot(const std::filesystem::path& root) {
    const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw HashError(HashError::Case::openFailed, errno);
    return fd;
}

// posix_fadvise returns its error number instead of setting errno, which is the form the
// constructor expects from a switch. Offset 0 with length 0 covers the whole file.
int defaultUncachedReads(int descriptor) {
    // Linux has no per-descriptor no-cache switch; NOREUSE tells the kernel the pages are read
    // once, and each chunk's pages are dropped after it is hashed.
    return ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_NOREUSE);
}

}  // namespace

KORVELBoundedFileHashSession::KORVELBoundedFileHashSession(const std::filesystem::path& trustedRoot,
                                                           const std::filesystem::path& relativePath,
                                                           std::optional<std::uint64_t> expectedByteCount,
                                                           const UncachedReadSwitch& uncachedReads)
    : trustedRoot_(trustedRoot), relativePath_(relativePath) {
    if (!isPlainRelativePath(relativePath)) throw HashError(HashError::Case::openFailed, EINVAL);
    const FileDescriptor root(openTrustedRoot(trustedRoot));
    // O_NONBLOCK keeps the open from waiting for a writer when the name belongs to a FIFO; the
    // regular-file test below then turns it away.
    const int opened = openBeneath(root.get(), relativePath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (opened < 0) throw HashError(HashError::Case::openFailed, -opened);
    FileDescriptor file(opened);

    struct stat status {};
    if (::fstat(file.get(), &status) != 0) throw HashError(HashError::Case::metadataUnavailable, errno);
    if (!S_ISREG(status.st_mode)) throw HashError(HashError::Case::notRegularFile);
    identityBefore_ = identityOf(status);
    // A wrong size is refused here, before a single byte is read.
    if (expectedByteCount && *expectedByteCount != identityBefore_.sizeBytes) throw HashError(HashError::Case::fileChanged);
    const int switchError = uncachedReads ? uncachedReads(file.get()) : defaultUncachedReads(file.get());
    if (switchError != 0) throw HashError(HashError::Case::uncachedIOUnavailable, switchError);

    buffer_ = std::make_unique<std::uint8_t[]>(bufferByteCount);
    // Ownership passes to the session last. A throwing constructor does not run the session's
    // destructor, so until this point the local wrapper has to be the one that closes the file.
    descriptor_ = file.release();
}

KORVELBoundedFileHashSession::~KORVELBoundedFileHashSession() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

bool KORVELBoundedFileHashSession::readNextChunk() {
    if (descriptor_ < 0) throw HashError(HashError::Case::sessionClosed);
    if (eof_) return false;
    ssize_t count;
    // A signal may interrupt the read before any data arrives; that is no failure, so the read is
    // repeated.
    do {
        count = ::read(descriptor_, buffer_.get(), bufferByteCount);
    } while (count < 0 && errno == EINTR);
    if (count < 0) throw HashError(HashError::Case::readFailed, errno);
    // Only an empty read marks the end. A file of exactly 1048576 bytes therefore takes two calls:
    // the first hashes everything and returns true, the second returns false.
    if (count == 0) {
        eof_ = true;
        return false;
    }
    const auto total = checkedAdd(bytesRead_, static_cast<std::uint64_t>(count));
    // The limit is tested before hashing. If a file recorded with 10 bytes has grown to 12, a read
    // of 12 fails here and none of those bytes reach the hash.
    if (!total || *total > identityBefore_.sizeBytes) throw HashError(HashError::Case::fileChanged);
    hash_.update(buffer_.get(), static_cast<std::size_t>(count));
    // Drop what was just read from the page cache; a refusal changes nothing about the result.
    ::posix_fadvise(descriptor_, static_cast<off_t>(bytesRead_), count, POSIX_FADV_DONTNEED);
    // Advanced only now, because the call above needs the old count as the offset where this chunk
    // began.
    bytesRead_ = *total;
    return true;
}

std::string KORVELBoundedFileHashSession::finalize() {
    // Must come before the descriptor test: a successful call closes the descriptor, and later
    // calls live on the stored text.
    if (finalDigest_) return *finalDigest_;
    if (descriptor_ < 0) throw HashError(HashError::Case::sessionClosed);
    if (!eof_) throw HashError(HashError::Case::incompleteRead);

    struct stat descriptorStatus {};
    if (::fstat(descriptor_, &descriptorStatus) != 0) throw HashError(HashError::Case::metadataUnavailable, errno);
    // The path's status, again without following any link: a path that now leads through or to a
    // link no longer names the file that was hashed.
    struct stat pathStatus {};
    {
        // The root is resolved afresh from its path, so a folder swapped in under the same name is
        // noticed through the identity of the file found there.
        const FileDescriptor root(::open(trustedRoot_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (root.get() < 0) throw HashError(HashError::Case::metadataUnavailable, errno);
        const int opened = openBeneath(root.get(), relativePath_, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (opened == -ELOOP || opened == -EXDEV) throw HashError(HashError::Case::fileChanged);
        // Other failures, such as a path that no longer exists, are reported as missing metadata
        // and not as a change.
        if (opened < 0) throw HashError(HashError::Case::metadataUnavailable, -opened);
        const FileDescriptor path(opened);
        if (::fstat(path.get(), &pathStatus) != 0) throw HashError(HashError::Case::metadataUnavailable, errno);
    }
    const Identity descriptorIdentity = identityOf(descriptorStatus);
    const Identity pathIdentity = identityOf(pathStatus);
    // The descriptor's identity shows changes to the opened file; the path's shows replacement. If
    // inode 7 was hashed and the path now leads to inode 9, the bytes read are intact but the
    // result is refused. A mere permission change also fails, since it alters mode and change
    // time.
    if (bytesRead_ != identityBefore_.sizeBytes || descriptorIdentity != identityBefore_ || pathIdentity != identityBefore_) {
        throw HashError(HashError::Case::fileChanged);
    }
    std::string digest = hash_.finalizeHex();
    identityAfter_ = descriptorIdentity;
    ::close(descriptor_);
    // Cleared so that the destructor does not close a number the system may since have given to
    // another file.
    descriptor_ = -1;
    finalDigest_ = digest;
    return digest;
}

JSON toJSON(const KORVELBoundedFileHashSession::Identity& identity) {
    return JSONObjectWriter()
        .field("device", identity.device)
        .field("inode", identity.inode)
        .field("mode", static_cast<std::uint64_t>(identity.mode))
        .field("sizeBytes", identity.sizeBytes)
        .field("modifiedSeconds", identity.modifiedSeconds)
        .field("modifiedNanoseconds", identity.modifiedNanoseconds)
        .field("changedSeconds", identity.changedSeconds)
        .field("changedNanoseconds", identity.changedNanoseconds)
        .take();
}

// Fields are read into a local value and copied at the end, so a throw on the way leaves the
// output as it was.
void fromJSON(const JSON& json, KORVELBoundedFileHashSession::Identity& out) {
    const JSONObjectReader reader(json);
    Identity identity;
    reader.required("device", identity.device);
    reader.required("inode", identity.inode);
    const auto mode = reader.required<std::uint64_t>("mode");
    // Checked before the cast, which would otherwise turn 65536 into 0.
    if (mode > 0xFFFF) throw DecodingError(DecodingError::Kind::dataCorrupted, "mode does not fit 16 bits");
    identity.mode = static_cast<std::uint16_t>(mode);
    reader.required("sizeBytes", identity.sizeBytes);
    reader.required("modifiedSeconds", identity.modifiedSeconds);
    reader.required("modifiedNanoseconds", identity.modifiedNanoseconds);
    reader.required("changedSeconds", identity.changedSeconds);
    reader.required("changedNanoseconds", identity.changedNanoseconds);
    out = identity;
}

}  // namespace korvel
