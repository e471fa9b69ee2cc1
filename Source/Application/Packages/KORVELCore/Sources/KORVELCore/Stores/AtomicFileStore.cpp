/*
 * Stores whole files below a root folder and checks them when they are read back. Both directions
 * pass through resolve(), which turns the caller's relative path into one under the root or
 * throws. write() fills a temporary file, renames it into place and returns a record of size and
 * digest; read() takes such a record and returns the bytes only if both still match. One mutex is
 * held through either call.
 */
#include "KORVELCore/Stores/AtomicFileStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "KORVELCore/Foundation/RecordHashing.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/SHA256.h"

namespace korvel {

JSON toJSON(const StoredFileRecord& record) {
    return JSONObjectWriter()
        .field("relativePath", record.relativePath)
        .field("byteCount", record.byteCount)
        .field("sha256", record.sha256)
        .take();
}

void fromJSON(const JSON& json, StoredFileRecord& out) {
    const JSONObjectReader reader(json);
    StoredFileRecord record;
    reader.required("relativePath", record.relativePath);
    reader.required("byteCount", record.byteCount);
    reader.required("sha256", record.sha256);
    out = std::move(record);
}

std::string AtomicFileStoreError::description() const {
    return genericErrorDescription("KORVELCore", "AtomicFileStoreError", static_cast<int>(case_));
}

namespace {

// A path with "." and ".." removed by text alone and without a trailing separator, so that the
// root itself ("a/..") compares equal to the root and fails the containment test.
std::filesystem::path standardised(const std::filesystem::path& path) {
    std::filesystem::path normal = path.lexically_normal();
    // "/data/a/.." normalises to "/data/", which has no file name, and becomes "/data" here. A
    // bare "/" has no relative part and stays.
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

// write() may take fewer bytes than offered, so the loop goes on with the rest; a call interrupted
// by a signal is repeated.
void writeAll(int fd, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw FileError("saved", path, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

AtomicFileStore::AtomicFileStore(const std::filesystem::path& rootURL) : rootURL_(standardised(rootURL)) {}

std::filesystem::path AtomicFileStore::resolve(std::string_view relativePath) const {
    using E = AtomicFileStoreError;
    // A NUL would end the path at the system call, so another file than the one named would be
    // written or read.
    if (relativePath.empty() || relativePath.front() == '/' || relativePath.find('\0') != std::string_view::npos) {
        throw E(E::Case::invalidRelativePath);
    }
    const std::filesystem::path candidate = standardised(rootURL_ / std::filesystem::path(relativePath));
    // The prefix ends in a separator so that a sibling sharing the root's first letters fails:
    // with root "/data", "../data2/x" gives "/data2/x", which does not start with "/data/", while
    // "a/../b" passes as "/data/b".
    std::string prefix = rootURL_.string();
    if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
    const std::string text = candidate.string();
    if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0) throw E(E::Case::invalidRelativePath);
    return candidate;
}

StoredFileRecord AtomicFileStore::write(std::string_view bytes, std::string_view relativePath) {
    const std::lock_guard lock(mutex_);
    const std::filesystem::path destination = resolve(relativePath);
    const std::filesystem::path folder = destination.parent_path();
    std::filesystem::create_directories(folder);

    // Placed in the destination's own folder because rename() works only within one file system.
    // The random name together with O_EXCL means that a file already there is never opened.
    const std::filesystem::path temporary =
        folder / ("." + destination.filename().string() + "." + UUID::random().uuidString() + ".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) throw FileError("saved", destination, errno);
    try {
        try {
            writeAll(fd, bytes, destination);
            // Flushed before the rename: otherwise a power loss can leave the new name on an empty
            // or partly written file.
            if (::fsync(fd) != 0) throw FileError("saved", destination, errno);
        } catch (...) {
            ::close(fd);
            throw;
        }
        // Outside the inner try, because that handler closes the descriptor and a failed close()
        // must not be followed by a second one.
        if (::close(fd) != 0) throw FileError("saved", destination, errno);
        if (::rename(temporary.c_str(), destination.c_str()) != 0) throw FileError("saved", destination, errno);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // The rename is a change to the folder, so the folder needs its own flush to keep the new name
    // through a power loss.
    syncFolder(folder);
    return {std::string(relativePath), static_cast<std::int64_t>(bytes.size()), SHA256::hex(bytes)};
}

std::string AtomicFileStore::read(const StoredFileRecord& record) {
    const std::lock_guard lock(mutex_);
    const std::filesystem::path path = resolve(record.relativePath);
    std::string bytes = readWholeFile(path);
    if (static_cast<std::int64_t>(bytes.size()) != record.byteCount || SHA256::hex(bytes) != record.sha256) {
        throw AtomicFileStoreError(AtomicFileStoreError::Case::integrityMismatch);
    }
    return bytes;
}

}  // namespace korvel

// Hashes the same three fields that equality compares, so equal records get equal hashes.
std::size_t std::hash<korvel::StoredFileRecord>::operator()(const korvel::StoredFileRecord& record) const noexcept {
    return korvel::hashValues(record.relativePath, record.byteCount, record.sha256);
}
