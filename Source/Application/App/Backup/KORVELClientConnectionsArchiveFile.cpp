// Placing and reading Client-connections archives on disk. Everything happens relative to one
// open descriptor of the destination folder, so the folder cannot be swapped between the write,
// the read-back and the rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>

#include "Backup/KORVELClientConnectionsArchive.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/NoReplaceMove.h"
#include "KORVELPlatform/Process/FileDescriptor.h"

namespace korvel::KORVELClientConnectionsArchive {
namespace {

using E = ArchiveError::Case;

// EIO stands in when errno is 0, so that a FileError built from this never carries the number that
// means success.
int lastError() { return errno != 0 ? errno : EIO; }

// The destination's file name, or invalidArchive when the path names no file.
std::string fileNameOf(const std::filesystem::path& path) {
    // A path that ends in a slash, such as "/a/b/", has an empty filename and is refused here
    // rather than treated as "b".
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") throw ArchiveError(E::invalidArchive);
    return name;
}

FileDescriptor openParentFolder(const std::filesystem::path& path) {
    std::filesystem::path parent = path.parent_path();
    // A bare file name has an empty parent path, which open() would reject, so "." makes it
    // relative to the current folder.
    if (parent.empty()) parent = ".";
    FileDescriptor folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) throw FileError("opened", parent, lastError());
    return folder;
}

// Removes the temporary file unless disarmed; a failure to remove it leaves a dot-file, not a loss.
class TemporaryName final {
public:
    // Borrows the folder descriptor, which must stay open until this object is gone. In `write`
    // the folder is declared first and therefore closed last.
    TemporaryName(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
    ~TemporaryName() {
        if (armed_) ::unlinkat(folder_, name_.c_str(), 0);
    }
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;
    const std::string& name() const { return name_; }
    void disarm() { armed_ = false; }

private:
    int folder_;
    std::string name_;
    bool armed_ = true;
};

// Takes the descriptor by value, so every throw closes it. The last step closes through release(),
// which lets a close error be reported and keeps the destructor from closing the same number
// twice.
void writeTemporaryFile(FileDescriptor file, const std::filesystem::path& shownPath, std::string_view bytes) {
    if (const int error = writeAll(file.get(), bytes.data(), bytes.size()); error != 0) throw FileError("written", shownPath, error);
    if (::fsync(file.get()) != 0) throw FileError("written", shownPath, lastError());
    if (::close(file.release()) != 0) throw FileError("written", shownPath, lastError());
}

}  // namespace

namespace detail {

std::string readFile(int directory, const std::string& name) {
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the S_ISREG
    // test then refuses it.
    FileDescriptor file(::openat(directory, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) throw FileError("opened", name, lastError());
    struct stat status {};
    // The common header takes 21 + 1 + 1 = 23 bytes, so 24 is the smallest size that gets through,
    // the same as minimumFileBytes.
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 23 ||
        static_cast<std::uint64_t>(status.st_size) > maximumFileBytes) {
        throw ArchiveError(E::invalidArchive);
    }
    std::string bytes;
    // Appending within this capacity does not reallocate, which would free a block of file bytes
    // without wiping it.
    bytes.reserve(static_cast<std::size_t>(status.st_size) + 1);
    while (bytes.size() <= maximumFileBytes) {
        // Asks for up to one byte beyond the maximum, so a file that grew after fstat shows up as
        // a size mismatch below instead of being cut off unnoticed.
        const long count = readSome(file.get(), bytes, maximumFileBytes + 1 - bytes.size());
        if (count == -EINTR || count == -EAGAIN) continue;
        if (count < 0) {
            OPENSSL_cleanse(bytes.data(), bytes.size());
            throw ArchiveError(E::invalidArchive);
        }
        if (count == 0) break;
    }
    if (bytes.size() != static_cast<std::size_t>(status.st_size)) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        throw ArchiveError(E::invalidArchive);
    }
    return bytes;
}

}  // namespace detail

std::string readFile(const std::filesystem::path& file) {
    const std::string name = fileNameOf(file);
    const FileDescriptor folder = openParentFolder(file);
    try {
        return detail::readFile(folder.get(), name);
    } catch (const FileError& error) {
        // The inner call knows only the bare name, so the error is rebuilt with the full path and
        // the same errno. An ArchiveError passes through unchanged.
        throw FileError("opened", file, error.errorNumber());
    }
}

void write(const KORVELClientConnectionsBackupPayload& payload, const std::filesystem::path& destination,
           const std::optional<std::string>& password, const std::stop_token& stop, const StepObserver& observer) {
    checkCancellation(stop);
    // Encoding comes before any file is created, so a payload or password it refuses leaves
    // nothing on disk.
    std::string bytes = detail::encode(payload, password);
    struct WipeOnExit {
        std::string& text;
        ~WipeOnExit() { OPENSSL_cleanse(text.data(), text.size()); }
    } wipeBytes{bytes};

    const std::string name = fileNameOf(destination);
    const FileDescriptor folder = openParentFolder(destination);
    const std::string temporaryName = std::string(temporaryFilePrefix) + UUID::random().uuidString();
    const std::filesystem::path shownTemporary = destination.parent_path() / temporaryName;
    FileDescriptor file(::openat(folder.get(), temporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) throw FileError("created", shownTemporary, lastError());
    // From here until disarm(), every exit removes the temporary file.
    TemporaryName temporary(folder.get(), temporaryName);
    writeTemporaryFile(std::move(file), shownTemporary, bytes);

    std::string readBack = detail::readFile(folder.get(), temporary.name());
    WipeOnExit wipeReadBack{readBack};
    if (readBack != bytes) throw ArchiveError(E::verificationFailed);
    // Equal bytes prove only that the disk returned what was written. Decoding them with the same
    // password also proves that they open to an equal payload.
    if (decode(readBack, password).payload != payload) throw ArchiveError(E::verificationFailed);
    if (observer) observer("read back");

    checkCancellation(stop);
    try {
        moveWithoutReplacingAt(folder.get(), temporary.name(), name);
    } catch (const FileError& error) {
        // The temporary is still armed here, so a taken destination keeps its file and the new one
        // is removed.
        if (error.errorNumber() == EEXIST) throw ArchiveError(E::destinationExists);
        throw FileError("moved", destination, error.errorNumber());
    }
    // The temporary name went away with the move. From here the archive stands under its final
    // name, and nothing below removes it.
    temporary.disarm();
    syncFolder(folder.get(), destination);
}

}  // namespace korvel::KORVELClientConnectionsArchive
