/*
 * Supplies the groundwork of the backup engine: where its folders lie, how much space is free,
 * private working folders, destination checks, file hashing and record writing. Paths and capacity
 * come from the options when set and from the system otherwise, worked out anew on each call.
 * Failed system calls surface as FileError with their errno, while refused destinations and
 * exceeded limits are KORVELBackupError. Backup-set manifests are handed to their own file type.
 */
#include "Backup/KORVELArchiveBackupService.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>
#include <vector>

#include "Backup/KORVELBackupSetManifestFile.h"
#include "Foundation/KORVELBackupError.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/CheckedArithmetic.h"
#include "KORVELPlatform/Process/FileDescriptor.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELPlatform/VolumeCapacity.h"

namespace korvel {

namespace {

constexpr std::size_t hashBlockBytes = 1 << 20;
// Equals 32 full hash blocks.
constexpr std::uint64_t progressStrideBytes = 32ULL << 20;

FileDescriptor openForReading(const std::filesystem::path& file) {
    // O_CLOEXEC keeps the descriptor out of programs this process starts, such as the archiver.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) throw FileError("opened", file, errno);
    return fd;
}

}  // namespace

// The file manager is held by reference and must outlive the service.
KORVELArchiveBackupService::KORVELArchiveBackupService(Options options, FileManager& fileManager)
    : options_(std::move(options)), fileManager_(fileManager) {}

std::filesystem::path KORVELArchiveBackupService::storageRoot() const {
    return options_.applicationSupportRootOverride ? *options_.applicationSupportRootOverride : KORVELStoragePaths::root();
}

std::filesystem::path KORVELArchiveBackupService::temporaryRoot() const {
    // The override is used as it stands, without "Temporary" added.
    if (options_.temporaryRootOverride) return *options_.temporaryRootOverride;
    return storageRoot() / "Temporary";
}

std::filesystem::path KORVELArchiveBackupService::defaultTemporaryRoot() { return KORVELArchiveBackupService().temporaryRoot(); }

std::optional<std::int64_t> KORVELArchiveBackupService::readCapacity(const std::filesystem::path& path, KORVELVolumeCapacityKey key) const {
    return options_.readCapacity ? options_.readCapacity(path, key) : systemCapacity(path, key);
}

std::optional<std::int64_t> KORVELArchiveBackupService::systemCapacity(const std::filesystem::path& path, KORVELVolumeCapacityKey) {
    const std::uint64_t bytes = availableVolumeBytes(path);
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The cap comes before the cast: a figure of 2^63 bytes or more would otherwise turn negative
    // and read as no space.
    return static_cast<std::int64_t>(std::min(bytes, largest));
}

void KORVELArchiveBackupService::reach(std::string_view step) const {
    // What the observer throws passes to the caller, which is how a step can be made to fail.
    if (options_.stepObserver) options_.stepObserver(step);
}

std::filesystem::path KORVELArchiveBackupService::makeTemporaryDirectory(std::string_view prefix,
                                                                         const std::optional<std::filesystem::path>& parent) const {
    const std::filesystem::path container = parent ? *parent : temporaryRoot();
    createFolders(container, 0700);
    const std::filesystem::path folder = container / (std::string(prefix) + "-" + UUID::random().uuidString());
    // mkdir fails when the name already exists, so a folder returned from here is newly made and
    // not one taken over from another operation.
    if (::mkdir(folder.c_str(), 0700) != 0) throw FileError("created", folder, errno);
    // The umask may narrow the mode; the folder is exactly owner-only either way.
    if (::chmod(folder.c_str(), 0700) != 0) throw FileError("given its permissions", folder, errno);
    return folder;
}

void KORVELArchiveBackupService::ensureNewDestination(const std::filesystem::path& file) const {
    // Checked before any folder is made, so a refused destination leaves no new folders behind.
    if (fileManager_.itemExists(file)) throw KORVELBackupError::destinationExists(file.string());
    // A bare name such as "backup.zip" has no folder part to create.
    if (!file.has_parent_path()) return;
    // The library's own text names the deepest missing folder with its whole path; the user
    // chose the archive's folder.
    std::error_code error;
    // A folder that already exists is no error here.
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) throw FileError("created", file.parent_path(), error.value());
}

std::string KORVELArchiveBackupService::sha256(const std::filesystem::path& file, const std::function<void(std::uint64_t)>& progress,
                                               const std::stop_token& stop) const {
    const FileDescriptor descriptor = openForReading(file);
    SHA256 hash;
    std::vector<char> block(hashBlockBytes);
    std::uint64_t count = 0;
    std::uint64_t reported = 0;
    for (;;) {
        // Tested once per block, so a stop is noticed after at most one more read, even in a very
        // large file.
        checkCancellation(stop);
        ssize_t read = 0;
        // A signal can interrupt a read before it delivers bytes; the retry continues at the same
        // file position.
        do {
            read = ::read(descriptor.get(), block.data(), block.size());
        } while (read < 0 && errno == EINTR);
        if (read < 0) throw FileError("read", file, errno);
        if (read == 0) break;
        // A read may fill only part of the block, and the rest still holds bytes of an earlier
        // read, so just the count returned is hashed.
        hash.update(block.data(), static_cast<std::size_t>(read));
        const std::optional<std::uint64_t> total = checkedAdd(count, static_cast<std::uint64_t>(read));
        // An overflowing sum counts as over the limit. A file of exactly `memberBytes` passes; one
        // byte more is refused.
        if (!total || *total > options_.limits.memberBytes) throw KORVELBackupError::limitExceeded("Byte count");
        count = *total;
        // With full blocks, a 70 MiB file reports at 32 and 64 MiB here and at 70 MiB after the
        // loop; a 64 MiB file has nothing left to report at the end.
        if (count - reported >= progressStrideBytes) {
            if (progress) progress(count);
            reported = count;
        }
    }
    if (count != reported && progress) progress(count);
    return hash.finalizeHex();
}

// Dates are already text by now: `writeJSON` ends its date form before calling this.
void KORVELArchiveBackupService::writeJSONValue(const JSON& json, const std::filesystem::path& file) const {
    // nlohmann's objects keep their keys sorted, at every level.
    writeFileAtomically(file, json.dump(2) + "\n", 0600);
}

// ---- Backup-set manifests -------------------------------------------------------------------------

void KORVELArchiveBackupService::writeSetManifest(const KORVELBackupSetManifest& manifest, const std::filesystem::path& folder) {
    KORVELBackupSetManifestFile::write(manifest, folder);
    // Comes after the write, so a failed write does not reach the step, and an observer that
    // throws here leaves the finished manifest in the folder.
    reach("set manifest written");
}
std::optional<KORVELBackupSetManifest> KORVELArchiveBackupService::loadSetManifest(const std::filesystem::path& folder) {
    return KORVELBackupSetManifestFile::load(folder);
}

}  // namespace korvel
