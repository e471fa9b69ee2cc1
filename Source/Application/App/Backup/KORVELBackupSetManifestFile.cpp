/*
 * Saves a backup set manifest as a new file and loads it again with its size, file type and
 * content checked. Both directions switch the JSON date form to ISO-8601 for the conversion alone,
 * and they must agree on it for `createdAt` to survive the round trip. Loading ends with the
 * manifest's own validate().
 */
#include "Backup/KORVELBackupSetManifestFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Backup/KORVELBackupManifests.h"
#include "Foundation/KORVELBackupError.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/Process/FileDescriptor.h"

namespace korvel {

namespace {

// 1,048,576 bytes, checked when loading.
constexpr off_t maximumManifestBytes = 1 << 20;

}  // namespace

void KORVELBackupSetManifestFile::write(const KORVELBackupSetManifest& manifest, const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / std::string(KORVELBackupSetManifest::filename);
    std::string text;
    {
        // The form applies while this object lives, so the conversion has to happen inside the
        // block.
        const ScopedDateCodingForm dates(DateCodingForm::iso8601);
        text = toJSON(manifest).dump(2);
    }
    // O_EXCL makes the open fail when the name is taken, even by a dangling link, so an earlier
    // manifest is not overwritten.
    FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() < 0) throw FileError("saved", file, errno);
    std::size_t written = 0;
    // One write may take only part of the text; the loop goes on from where it stopped.
    while (written < text.size()) {
        const ssize_t count = ::write(fd.get(), text.data() + written, text.size() - written);
        if (count < 0) {
            if (errno == EINTR) continue;
            throw FileError("saved", file, errno);
        }
        written += static_cast<std::size_t>(count);
    }
    if (::fsync(fd.get()) != 0) throw FileError("saved", file, errno);
    // Closed by hand because close can report a failed write; release() first keeps the destructor
    // from closing the descriptor again.
    if (::close(fd.release()) != 0) throw FileError("saved", file, errno);
}

std::optional<KORVELBackupSetManifest> KORVELBackupSetManifestFile::load(const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / std::string(KORVELBackupSetManifest::filename);
    // O_NONBLOCK keeps the open from waiting when the name belongs to a FIFO, which the file type
    // check then refuses.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw KORVELBackupError::invalidManifest("Cannot open the backup set manifest.");
    }
    struct stat status {};
    const auto invalidSize = [] { return KORVELBackupError::invalidManifest("The backup set manifest has an invalid size or file type."); };
    // Asks the open descriptor, not the path, so the checks and the reads concern the same file.
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 1 || status.st_size > maximumManifestBytes) {
        throw invalidSize();
    }
    // Up to one byte more than the limit: a count unlike the size means the file changed.
    std::string text(static_cast<std::size_t>(maximumManifestBytes) + 1, '\0');
    std::size_t read = 0;
    while (read < text.size()) {
        const ssize_t count = ::read(fd.get(), text.data() + read, text.size() - read);
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throw FileError("read", file, errno);
        }
        if (count == 0) break;
        read += static_cast<std::size_t>(count);
    }
    // A file measured at 500 bytes that yields 499 or 501 is refused.
    if (read != static_cast<std::size_t>(status.st_size)) throw invalidSize();
    text.resize(read);
    KORVELBackupSetManifest manifest;
    try {
        const ScopedDateCodingForm dates(DateCodingForm::iso8601);
        manifest = decodeUntrustedJSON<KORVELBackupSetManifest>(text);
    } catch (...) {
        throw KORVELBackupError::invalidManifest("The backup set manifest could not be decoded.");
    }
    // Outside the try block, so the specific reason from validate() is not replaced by the
    // decoding message.
    manifest.validate();
    return manifest;
}

}  // namespace korvel
