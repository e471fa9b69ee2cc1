/*
 * Loads and saves one announcement history as a JSON file. Saving writes and syncs a fresh
 * temporary file and only then renames it over the target, so a reader finds the old content or
 * the new, not a half-written mix. Loading tells a file that does not exist, which gives an empty
 * history, from one that exists but cannot be used, which throws.
 */
#include "KORVELAnnouncements/AnnouncementHistoryStore.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/Process/FileDescriptor.h"

namespace korvel {

namespace fs = std::filesystem;

AnnouncementHistoryStore AnnouncementHistoryStore::defaultLocation(const fs::path& applicationSupport) {
    return AnnouncementHistoryStore(applicationSupport / "KORVELTessary" / "Announcements" / "AnnouncementHistory.json");
}

AnnouncementHistory AnnouncementHistoryStore::load() const {
    struct stat status {};
    // lstat does not follow a link at the end of the path, so a dangling link is not taken for a
    // missing file; it goes on to the read, as any other lstat failure does.
    if (::lstat(fileURL.c_str(), &status) != 0 && errno == ENOENT) return AnnouncementHistory{};
    const std::string bytes = readWholeFile(fileURL);
    AnnouncementHistory history;
    try {
        history = decodeJSONText<AnnouncementHistory>(bytes);
    } catch (const DecodingError& error) {
        throw AnnouncementHistoryStoreError::corrupt(error.debugDescription());
    } catch (const JSONReaderError&) {
        throw AnnouncementHistoryStoreError::corrupt("malformed JSON");
    }
    if (history.schemaVersion != AnnouncementHistory::currentSchemaVersion) {
        throw AnnouncementHistoryStoreError::corrupt("unsupported schema " + std::to_string(history.schemaVersion));
    }
    return history;
}

void AnnouncementHistoryStore::save(const AnnouncementHistory& history) const {
    const fs::path folder = fileURL.parent_path();
    createFolders(folder, 0700);
    const std::string bytes = toJSON(history).dump(2);

    // The temporary file lies in the target's own folder because rename cannot replace a file
    // across file systems.
    const fs::path temporary = folder / ("." + fileURL.filename().string() + "." + UUID::random().uuidString() + ".tmp");
    // O_EXCL makes the call fail if the name already exists, so no other file is overwritten.
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) throw FileError("created", temporary, errno);
    if (const int error = writeAll(fd.get(), bytes.data(), bytes.size()); error != 0) {
        fd.reset();
        ::unlink(temporary.c_str());
        throw FileError("written", temporary, error);
    }
    if (::fsync(fd.get()) != 0) {
        // errno is copied first because closing and unlinking may change it.
        const int error = errno;
        fd.reset();
        ::unlink(temporary.c_str());
        throw FileError("saved", temporary, error);
    }
    // Exactly 0600 whatever the umask took away at creation.
    if (::fchmod(fd.get(), 0600) != 0) throw FileError("given its permissions", temporary, errno);
    fd.reset();
    const bool renamed = ::rename(temporary.c_str(), fileURL.c_str()) == 0;
    if (!renamed) ::unlink(temporary.c_str());
    if (!renamed) throw AnnouncementHistoryStoreError::corrupt("history could not be committed");
}

}  // namespace korvel
