// Opening archives and manifests for reading, and the free-space rules.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "Backup/KORVELArchiveBackupService.h"
#include "Foundation/KORVELBackupError.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/CheckedArithmetic.h"
#include "KORVELPlatform/Process/FileDescriptor.h"
#include "KORVELPlatform/SystemUptime.h"

namespace korvel {

namespace {

// The sum is checked so that a huge byte count fails as a limit error; a wrapped sum would come
// out small and let the space checks below pass. With 900 bytes and a headroom of 100 it returns
// 1000.
std::uint64_t requiredWithHeadroom(std::uint64_t bytes, std::uint64_t headroom) {
    const auto required = checkedAdd(bytes, headroom);
    if (!required) throw KORVELBackupError::limitExceeded("Byte count");
    return *required;
}

}  // namespace

KORVELArchiveBackupService::OpenedArchive::OpenedArchive(const KORVELArchiveBackupService& service, const std::filesystem::path& archive,
                                                         const std::stop_token& stop) {
    // A negative or NaN limit becomes a window of 0, and the strict comparison below then refuses
    // the archive at once, as it also does for a limit of 0. The same deadline goes on to the
    // reader, so opening and reading share one window.
    const double window = service.limits().operationSeconds >= 0 ? service.limits().operationSeconds : 0;
    const double deadline = systemUptime() + window;
    checkCancellation(stop);
    if (!(systemUptime() < deadline)) throw KORVELBackupError::deadlineExceeded();
    // The item itself first, so a FIFO or a device is refused before an open could block on it.
    struct stat item {};
    if (::lstat(archive.c_str(), &item) != 0) throw FileError("read", archive, errno);
    const auto notRegular = [] { return KORVELBackupError::unsupportedArchive("Select a regular ZIP file."); };
    if (!S_ISREG(item.st_mode)) throw notRegular();
    // The item can be replaced between the lstat and this call, so the flags repeat the refusal:
    // O_NOFOLLOW rejects a link in the last component and O_NONBLOCK keeps a FIFO from blocking.
    // The fstat below then proves the type of what was really opened.
    descriptor_ = ::open(archive.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor_ < 0) throw KORVELBackupError::unsupportedArchive("Cannot open the regular ZIP file.");
    // A constructor that throws does not run the destructor, so the descriptor has to be closed
    // here.
    try {
        struct stat opened {};
        if (::fstat(descriptor_, &opened) != 0 || !S_ISREG(opened.st_mode)) throw notRegular();
        reader_.emplace(descriptor_, service.limits(), deadline, stop);
    } catch (...) {
        ::close(descriptor_);
        throw;
    }
}

KORVELArchiveBackupService::OpenedArchive::~OpenedArchive() {
    // The reader was built on this descriptor, so it goes first and is not left holding a closed
    // number.
    reader_.reset();
    if (descriptor_ >= 0) ::close(descriptor_);
}

std::string KORVELArchiveBackupService::readBoundedJSON(const std::filesystem::path& file, const std::stop_token& stop) const {
    return readBoundedJSON(file, stop, limits().jsonBytes);
}

std::uint64_t KORVELArchiveBackupService::manifestBytesLimit(std::string_view rootName) const {
    return rootName == dataPayloadRootName ? limits().dataManifestBytes : limits().jsonBytes;
}

std::string KORVELArchiveBackupService::readBoundedJSON(const std::filesystem::path& file, const std::stop_token& stop, std::uint64_t bound) const {
    checkCancellation(stop);
    const FileDescriptor descriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (descriptor.get() < 0) throw FileError("opened", file, errno);
    // Measuring moves the file offset to the end, which does not matter below because pread takes
    // its own offsets.
    const off_t end = ::lseek(descriptor.get(), 0, SEEK_END);
    if (end < 0) throw FileError("read", file, errno);
    const auto size = static_cast<std::uint64_t>(end);
    // The first test leaves room for size + 1 as a signed offset; the second lets a file of
    // exactly the bound through.
    if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - 1) || size > bound) {
        throw KORVELBackupError::limitExceeded("Manifest or settings JSON");
    }
    // One byte more than the size, so a file that grew since it was measured shows.
    std::string bytes(size + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(descriptor.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError("read", file, errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // A 10-byte file gets an 11-byte buffer. Unchanged, reading stops at 10; grown, it reaches 11;
    // cut to 7, it stops at 7, and the last two are refused. An empty file passes and gives an
    // empty string.
    if (got != size) throw KORVELBackupError::integrityFailure(file.filename().string());
    bytes.resize(got);
    return bytes;
}

void KORVELArchiveBackupService::requireAvailableSpace(std::uint64_t bytes, const std::filesystem::path& at, bool forBackup) const {
    std::optional<std::uint64_t> available;
    if (forBackup) {
        try {
            // Zero counts as no answer here, as do an empty or negative value and a thrown error.
            // A plain figure of zero, however, is taken as a full volume.
            const auto important = readCapacity(at, KORVELVolumeCapacityKey::availableForImportantUsage);
            if (important && *important > 0) available = static_cast<std::uint64_t>(*important);
        } catch (const std::exception&) {
            // The plain figure below decides.
        }
    }
    if (!available) {
        const auto plain = readCapacity(at, KORVELVolumeCapacityKey::available);
        if (!plain || *plain < 0) throw KORVELBackupError::insufficientSpace();
        available = static_cast<std::uint64_t>(*plain);
    }
    const std::uint64_t required = requiredWithHeadroom(bytes, limits().freeSpaceHeadroom);
    // With 1000 required, 1000 available passes and 999 is refused. The backup error carries both
    // figures, the other one neither.
    if (*available >= required) return;
    if (forBackup) throw KORVELBackupError::insufficientBackupSpace(required, *available);
    throw KORVELBackupError::insufficientSpace();
}

std::uint64_t KORVELArchiveBackupService::modelRestoreAvailableBytes(const std::filesystem::path& at) {
    try {
        const auto important = readCapacity(at, KORVELVolumeCapacityKey::availableForImportantUsage);
        if (important && *important > 0) return static_cast<std::uint64_t>(*important);
    } catch (const std::exception&) {
        // The plain figure below decides.
    }
    const auto plain = readCapacity(at, KORVELVolumeCapacityKey::available);
    if (!plain || *plain < 0) throw KORVELBackupError::insufficientSpace();
    return static_cast<std::uint64_t>(*plain);
}

void KORVELArchiveBackupService::preflightModelRestore(std::uint64_t expandedBytes, const std::filesystem::path& at) {
    // Nothing to expand needs no space, not even the headroom, so the volume is not queried.
    if (expandedBytes == 0) return;
    const std::uint64_t required = requiredWithHeadroom(expandedBytes, limits().freeSpaceHeadroom);
    const std::uint64_t available = modelRestoreAvailableBytes(at);
    if (available < required) throw KORVELBackupError::insufficientModelRestoreSpace(required, available);
}

KORVELBackupSetManifest::Archive KORVELArchiveBackupService::fingerprint(const std::filesystem::path& archive, KORVELBackupSetManifest::Kind kind) {
    return withArchive(archive, std::stop_token(), [&](KORVELBoundedBackupArchive& reader) {
        // The entries come from the same reader that goes into the fingerprint, so both steps work
        // on one opening of the archive.
        const auto entries = reader.inspect().entries;
        return KORVELBackupSetManifest::fingerprint(archive, kind, reader, entries);
    });
}

}  // namespace korvel
