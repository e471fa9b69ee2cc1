/*
 * Replaces files so that a reader finds either the old content or the new, and sweeps up
 * temporaries that interrupted writes left behind. A write goes to a temporary beside the target,
 * which is synced, renamed over it and made durable by syncing the folder. Writers and sweeps
 * share a process-wide set of temporaries in use, so a sweep spares a write in progress. The
 * folder, copy, sync and read helpers report failures as FileError, while the sweep logs its own
 * and carries on.
 */
#include "KORVELPlatform/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "KORVELPlatform/AtomicFileSweep.h"
#include "KORVELPlatform/Logger.h"
#include "KORVELPlatform/Process/FileDescriptor.h"
#include "KORVELPlatform/SystemRandom.h"

namespace korvel {

FileError::FileError(std::string operation, std::filesystem::path path, int errorNumber)
    : operation_(std::move(operation)), path_(std::move(path)), errorNumber_(errorNumber) {}

// The operation is a past participle that completes the sentence: "saved" for notes.txt gives "The
// file “notes.txt” couldn’t be saved: " and the system's reason.
std::string FileError::description() const {
    return "The file \u201C" + path_.filename().string() + "\u201D couldn\u2019t be " + operation_ + ": " +
           std::strerror(errorNumber_) + ".";
}

namespace {

// A single write may take fewer bytes than asked, so this continues from where it stopped. The
// path serves only the error message.
void writeAll(int fd, std::string_view bytes, const std::filesystem::path& path) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw FileError("saved", path, errno);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

constexpr std::string_view temporaryInfix = ".tmp-";
constexpr std::size_t temporaryDigits = 12;

// For notes.txt the result is ".notes.txt.tmp-" and 12 hex digits, taken from the low 48 bits of
// the random number, lowest digit first. isTemporaryNameOf must change along with this format.
std::string temporaryName(const std::filesystem::path& path) {
    static constexpr char digits[] = "0123456789abcdef";
    std::uint64_t token = randomUInt64();
    std::string suffix;
    for (std::size_t i = 0; i < temporaryDigits; ++i) {
        suffix.push_back(digits[token & 0xF]);
        token >>= 4;
    }
    return "." + path.filename().string() + std::string(temporaryInfix) + suffix;
}

// Whether `name` is one of the temporary names temporaryName gives for a file called `fileName`.
bool isTemporaryNameOf(std::string_view name, std::string_view fileName) {
    const std::size_t prefix = 1 + fileName.size() + temporaryInfix.size();
    // The length is tested first, which keeps the substr calls below in range. For notes.txt the
    // prefix is 1 + 9 + 5 = 15, so only names of 27 characters go on.
    if (name.size() != prefix + temporaryDigits || !name.starts_with('.') || name.substr(1, fileName.size()) != fileName ||
        name.substr(1 + fileName.size(), temporaryInfix.size()) != temporaryInfix) {
        return false;
    }
    for (const char c : name.substr(prefix)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The temporary files this process is writing now, which a sweep leaves alone. A name is taken
// before its file is made and given back once it is renamed or removed.
struct WritesInProgress {
    std::mutex mutex;
    std::set<std::filesystem::path> temporaries;
};

WritesInProgress& writesInProgress() {
    // Initialized once, on first use, even when several threads arrive together.
    static WritesInProgress writes;
    return writes;
}

class WriteInProgress final {
public:
    explicit WriteInProgress(std::filesystem::path temporary) : temporary_(std::move(temporary)) {
        const std::lock_guard lock(writesInProgress().mutex);
        writesInProgress().temporaries.insert(temporary_);
    }
    ~WriteInProgress() {
        const std::lock_guard lock(writesInProgress().mutex);
        writesInProgress().temporaries.erase(temporary_);
    }
    WriteInProgress(const WriteInProgress&) = delete;
    WriteInProgress& operator=(const WriteInProgress&) = delete;

private:
    std::filesystem::path temporary_;
};

}  // namespace

std::size_t removeStaleTemporaryFiles(const std::filesystem::path& path) {
    const std::string fileName = path.filename().string();
    if (fileName.empty()) return 0;
    // The same fallback as in writeFileAtomically, so a bare file name leads to the same spelling
    // of the path that a writer registers.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    return removeStaleTemporaryFiles(folder, [&fileName](std::string_view name) { return isTemporaryNameOf(name, fileName); });
}

std::size_t removeStaleTemporaryFiles(const std::filesystem::path& folder, const std::function<bool(std::string_view)>& isTemporaryName) {
    const Logger logger("AtomicFile");
    FileDescriptor folderDescriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folderDescriptor.valid()) {
        // No folder yet: nothing was ever written there.
        if (errno != ENOENT) logger.error(FileError("opened", folder, errno).description());
        return 0;
    }
    // The listing reads through a descriptor of its own; the folder's stays for the removals.
    FileDescriptor listed(::dup(folderDescriptor.get()));
    // On success the stream owns the descriptor and closedir closes it, hence the release below.
    // On failure it still belongs to listed.
    DIR* listing = listed.valid() ? ::fdopendir(listed.get()) : nullptr;
    if (listing == nullptr) {
        logger.error(FileError("read", folder, errno).description());
        return 0;
    }
    (void)listed.release();
    // Names are collected first and removed later, so the folder does not change under readdir
    // because of this sweep.
    std::vector<std::string> found;
    while (const dirent* entry = ::readdir(listing)) {
        if (isTemporaryName(entry->d_name)) found.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    std::size_t removed = 0;
    WritesInProgress& writes = writesInProgress();
    // Held through the removals: a writer registers its name under this lock before creating the
    // file, so none can slip in between the check and the unlink.
    const std::lock_guard lock(writes.mutex);
    for (const std::string& name : found) {
        if (writes.temporaries.contains(folder / name)) continue;
        struct stat status {};
        // Links, folders and other special entries stay, even when their name matches.
        if (::fstatat(folderDescriptor.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) continue;
        // unlinkat never follows a link, should one have taken the name since.
        if (::unlinkat(folderDescriptor.get(), name.c_str(), 0) != 0) {
            // An entry that is already gone is neither an error nor counted.
            if (errno != ENOENT) logger.error(FileError("removed", folder / name, errno).description());
            continue;
        }
        ++removed;
    }
    if (removed > 0) (void)flushFolderEntries(folderDescriptor.get());
    return removed;
}

void createFolders(const std::filesystem::path& folder, mode_t mode) {
    std::vector<std::filesystem::path> missing;
    // Climbs until something exists, collecting the missing folders deepest first. With only /a
    // present, /a/b/c yields /a/b/c and /a/b, and the reverse loop then creates /a/b before
    // /a/b/c.
    for (std::filesystem::path path = folder; !path.empty() && path != path.root_path(); path = path.parent_path()) {
        if (!path.has_filename()) continue;  // the trailing separator of a directory path
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0) break;
        missing.push_back(path);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), mode) != 0) {
            // Something else created it since the check above; its permissions are left as they
            // are.
            if (errno == EEXIST) continue;
            throw FileError("created", *it, errno);
        }
        // mkdir reduces the mode by the umask, so 0777 under a umask of 022 would end up as 0755.
        // This sets it exactly.
        if (::chmod(it->c_str(), mode) != 0) throw FileError("given its permissions", *it, errno);
    }
}

// Returns the error number instead of throwing, so that the sweep can ignore it and syncFolder can
// turn it into a FileError.
int flushFolderEntries(int folderDescriptor) {
    if (::fsync(folderDescriptor) == 0) return 0;
    // A failed sync must never come back as 0, which means success.
    const int error = errno != 0 ? errno : EIO;
    // File systems that cannot sync a folder say so with EINVAL or ENOTSUP; nothing more can be done.
    return error == EINVAL || error == ENOTSUP ? 0 : error;
}

void syncFolder(int folderDescriptor, const std::filesystem::path& shownPath) {
    if (const int error = flushFolderEntries(folderDescriptor); error != 0) throw FileError("saved", shownPath, error);
}

void syncFolder(const std::filesystem::path& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) throw FileError("opened", folder, errno);
    syncFolder(fd.get(), folder);
}

void syncFile(const std::filesystem::path& file) {
    // With O_NOFOLLOW, a symbolic link at the end of the path makes the open fail instead of
    // syncing its target.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) throw FileError("opened", file, errno);
    if (::fsync(fd.get()) != 0) throw FileError("saved", file, errno);
}

void copyRegularFile(const std::filesystem::path& source, const std::filesystem::path& destination, mode_t mode,
                     const std::function<void()>& beforeChunk) {
    // O_NONBLOCK keeps the open from hanging on a pipe without a writer; the check on the open
    // descriptor then rejects anything but a regular file.
    FileDescriptor from(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (from.get() < 0) throw FileError("opened", source, errno);
    struct stat status {};
    if (::fstat(from.get(), &status) != 0) throw FileError("read", source, errno);
    if (!S_ISREG(status.st_mode)) throw FileError("read", source, EINVAL);
    // O_EXCL refuses an existing destination. That throw comes before the try block, so the
    // cleanup never deletes a file this call did not create.
    FileDescriptor to(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (to.get() < 0) throw FileError("created", destination, errno);
    try {
        if (::fchmod(to.get(), mode) != 0) throw FileError("given its permissions", destination, errno);
        std::vector<char> chunk(1 << 20);
        for (;;) {
            const ssize_t count = ::read(from.get(), chunk.data(), chunk.size());
            if (count < 0) {
                if (errno == EINTR) continue;
                throw FileError("read", source, errno);
            }
            if (count == 0) break;
            // Runs before each non-empty chunk of at most 1 MiB is written, so never for an empty
            // source. An exception from it ends the copy and removes the partial destination.
            if (beforeChunk) beforeChunk();
            writeAll(to.get(), std::string_view(chunk.data(), static_cast<std::size_t>(count)), destination);
        }
        if (::fsync(to.get()) != 0) throw FileError("saved", destination, errno);
        // Released before closing, so a failed close is reported here and the descriptor is not
        // closed twice.
        if (::close(to.release()) != 0) throw FileError("saved", destination, errno);
    } catch (...) {
        ::unlink(destination.c_str());
        throw;
    }
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    AtomicWriteOptions options;
    options.mode = mode;
    writeFileAtomically(path, bytes, options);
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, const AtomicWriteOptions& options) {
    const auto step = [&](AtomicWriteStep done) {
        if (options.afterStep) options.afterStep(done);
    };
    const mode_t mode = options.mode;
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    // In the target's own folder, because rename works only within one file system.
    const std::filesystem::path temporary = folder / (options.temporaryName.empty() ? temporaryName(path) : options.temporaryName);
    // Declared before the descriptor and the try block, so the name stays registered until the
    // temporary has been renamed or unlinked.
    const WriteInProgress inProgress(temporary);
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() < 0) throw FileError("saved", path, errno);
    try {
        writeAll(fd.get(), bytes, path);
        // An exception from the callback here or after the sync abandons the write: the temporary
        // goes and the target keeps its old content.
        step(AtomicWriteStep::temporaryWritten);
        if (::fchmod(fd.get(), mode) != 0) throw FileError("saved", path, errno);
        // The content must be on disk before the rename, or a power loss could leave the target's
        // name on an incomplete file.
        if (::fsync(fd.get()) != 0) throw FileError("saved", path, errno);
        step(AtomicWriteStep::temporarySynced);
        if (::close(fd.release()) != 0) throw FileError("saved", path, errno);
        if (::rename(temporary.c_str(), path.c_str()) != 0) throw FileError("saved", path, errno);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // Without this a power loss could undo the rename after the caller acted on the new file.
    syncFolder(folder);
    // By now the new file is in place, so an exception from this callback or the folder sync does
    // not bring the old one back.
    step(AtomicWriteStep::renamed);
}

std::string readWholeFile(const std::filesystem::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw FileError("opened", path, errno);
    std::string bytes;
    char buffer[65536];
    // Reads until the end instead of trusting a size asked for beforehand, so a file that changes
    // length meanwhile is still read to its end.
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw FileError("read", path, errno);
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

}  // namespace korvel
