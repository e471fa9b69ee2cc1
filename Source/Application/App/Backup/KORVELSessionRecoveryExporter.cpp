/*
 * Copies the database files, attachments and restore journals into a new folder, adds the given
 * snapshots as JSON and finishes with a manifest. The destination is checked first, then the list
 * of sources is built in full, and only then is anything copied. Each step that writes a listed
 * file also appends its record to the manifest, so the manifest has to be written last. An
 * exception after the folder is made removes the folder and travels on to the caller.
 */
#include "Backup/KORVELSessionRecoveryExporter.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "Backup/KORVELJournaledDataRestore.h"
#include "Backup/KORVELRestoreRecoveryError.h"
#include "Foundation/KORVELBackupError.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/PathContainment.h"

namespace korvel {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void sourceChanged() { throw KORVELRestoreRecoveryError(KORVELRestoreRecoveryError::Case::sourceChanged); }

KORVELBackupError insideStorageRoot() {
    return KORVELBackupError::invalidManifest("Choose a recovery destination outside KORVEL's application data folder.");
}

// The path with every link resolved; FileError when it does not exist.
std::string resolvedPath(const fs::path& path) {
    // With a null buffer realpath allocates the result with malloc, so it has to be released with
    // free, also when building the string throws.
    const std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
    if (!real) throw FileError("opened", path, errno != 0 ? errno : EIO);
    return real.get();
}


// Every regular file below `folder` with its path relative to `root`; a link or an item that is
// neither file nor folder is sourceChanged.
void collectFiles(const fs::path& root, const fs::path& folder, std::vector<std::pair<fs::path, std::string>>& copies) {
    // lstat looks at the folder itself, so a "Sessions" that is a link is refused below instead of
    // being followed. A folder that does not exist simply adds nothing.
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) {
        if (errno == ENOENT) return;
        throw FileError("read", folder, errno);
    }
    if (!S_ISDIR(status.st_mode)) sourceChanged();
    std::error_code error;
    // Without further options the iterator does not descend into linked folders, and a folder it
    // may not read is an error instead of being skipped silently.
    fs::recursive_directory_iterator items(folder, fs::directory_options::none, error);
    if (error) throw FileError("listed", folder, error.value());
    for (const fs::recursive_directory_iterator end; items != end; items.increment(error)) {
        if (error) throw fs::filesystem_error("The folder could not be listed", folder, error);
        // symlink_status describes the entry itself; status would follow a link and report its
        // target as an ordinary file or folder.
        const fs::file_status entry = items->symlink_status();
        if (fs::is_symlink(entry)) sourceChanged();
        if (fs::is_directory(entry)) continue;
        if (!fs::is_regular_file(entry)) sourceChanged();
        // The path below the root is kept: with root "/data", "/data/Sessions/a/b.png" becomes
        // "Original/Sessions/a/b.png".
        copies.emplace_back(items->path(), "Original/" + items->path().lexically_relative(root).generic_string());
    }
    // An iterator that fails to advance becomes equal to end, which leaves the loop before the
    // check inside it can run. Without this one a partly listed folder would pass as complete.
    if (error) throw fs::filesystem_error("The folder could not be listed", folder, error);
}

std::string encoded(const JSON& json) { return json.dump(2) + "\n"; }

template <class T>
JSON withDatesSince2001(const T& value) {
    // The date form holds only while this object lives, so the conversion has to happen inside
    // this function and not in the caller.
    const ScopedDateCodingForm dates(DateCodingForm::secondsSinceReferenceDate);
    return toJSON(value);
}

}  // namespace

JSON toJSON(const KORVELSessionRecoveryExporter::Manifest& manifest) {
    return JSONObjectWriter()
        .field("schemaVersion", manifest.schemaVersion)
        .field("kind", manifest.kind)
        .field("createdAt", manifest.createdAt)
        .field("readableSessionCount", manifest.readableSessionCount)
        .field("notice", manifest.notice)
        .field("files", manifest.files)
        .take();
}

void fromJSON(const JSON& json, KORVELSessionRecoveryExporter::Manifest& out) {
    const JSONObjectReader reader(json);
    KORVELSessionRecoveryExporter::Manifest manifest;
    reader.required("schemaVersion", manifest.schemaVersion);
    reader.required("kind", manifest.kind);
    reader.required("createdAt", manifest.createdAt);
    reader.required("readableSessionCount", manifest.readableSessionCount);
    reader.required("notice", manifest.notice);
    reader.required("files", manifest.files);
    out = std::move(manifest);
}

fs::path KORVELSessionRecoveryExporter::exportRecovery(const fs::path& storeURL, const KORVELDataStoreSnapshot& healthy,
                                                       const std::optional<KORVELDataStoreSnapshot>& unsaved, const std::string& reason,
                                                       const fs::path& destination, const std::stop_token& stop) {
    // Goes up two levels: "/data/Database/store.db" gives "/data". "Sessions" and
    // "RestoreTransactions" are looked up under this same path.
    const fs::path root = storeURL.parent_path().parent_path().lexically_normal();
    const fs::path folder = (destination / ("KORVEL-Recovery-" + UUID::random().uuidString())).lexically_normal();
    // Compares the paths as text, with "." and ".." already folded away, before anything on disk
    // is touched.
    if (isAtOrInside(folder, root)) throw insideStorageRoot();
    // The same rule once links are resolved, so neither a linked destination nor a linked root
    // puts the export inside the data folder.
    const std::string realDestination = resolvedPath(destination);
    std::string realRoot = root.string();
    try {
        realRoot = resolvedPath(root);
    } catch (const FileError&) {
        // A root that no longer exists holds nothing to protect; the plain path decides.
    }
    if (isAtOrInside(realDestination, realRoot)) throw insideStorageRoot();

    const fs::path& exportFolder = folder;
    // mkdir fails when the folder exists already, and it runs before the try block. The cleanup
    // below can therefore delete only a folder that this call made.
    if (::mkdir(exportFolder.c_str(), 0700) != 0) throw FileError("created", exportFolder, errno);
    try {
        std::vector<std::pair<fs::path, std::string>> copies;
        for (const char* suffix : {"", "-wal", "-shm"}) {
            const fs::path file = storeURL.string() + suffix;
            struct stat status {};
            if (::lstat(file.c_str(), &status) == 0) {
                copies.emplace_back(file, "Original/Database/" + file.filename().string());
            } else if (errno != ENOENT) {
                throw FileError("read", file, errno);
            }
        }
        // Has to come before the folders are collected, since an attachment in the list would hide
        // that no database file was found.
        if (copies.empty()) throw FileError("read", storeURL, ENOENT);
        for (const char* name : {"Sessions", "RestoreTransactions"}) collectFiles(root, root / name, copies);

        Manifest manifest;
        for (const auto& [source, path] : copies) {
            checkCancellation(stop);
            // The same export path is passed for all three readings, so the comparison below does
            // not turn on where the file lies.
            const KORVELBackupFileRecord before = KORVELJournaledDataRestore::inventory(source, path, true, stop);
            const fs::path copy = exportFolder / path;
            createFolders(copy.parent_path(), 0700);
            copyRegularFile(source, copy, 0600, [&] { checkCancellation(stop); });
            if (observer_) observer_("copied " + path);
            const KORVELBackupFileRecord written = KORVELJournaledDataRestore::inventory(copy, path, true, stop);
            const KORVELBackupFileRecord after = KORVELJournaledDataRestore::inventory(source, path, true, stop);
            // The source is read again after the copy, which catches a change made meanwhile. If a
            // byte is appended once the copy is done, `written` still equals `before` but `after`
            // does not, and the whole export is given up.
            if (written != before || after != before) sourceChanged();
            manifest.files.push_back(written);
        }

        const auto writeRecords = [&](const KORVELDataStoreSnapshot& records, const std::string& name) {
            writeFileAtomically(exportFolder / name, encoded(withDatesSince2001(records)), 0600);
            // The record is taken from the file just written, so the manifest describes what is on
            // disk and not the text held in memory.
            manifest.files.push_back(KORVELJournaledDataRestore::inventory(exportFolder / name, name, true, stop));
        };
        writeRecords(healthy, "ReadableRecords.json");
        if (unsaved) writeRecords(*unsaved, "UnsavedEdits.json");

        manifest.createdAt = Date::now();
        manifest.readableSessionCount = static_cast<std::int64_t>(healthy.sessions.size());
        manifest.notice = std::string(noticePrefix) + reason;
        // The manifest goes out when its list is complete, and so does not list itself.
        writeFileAtomically(exportFolder / "RecoveryManifest.json", encoded(withDatesSince2001(manifest)), 0600);
    } catch (...) {
        // The overload with an error code keeps a failed removal from replacing the exception that
        // is being handled, which is then rethrown unchanged, cancellation included.
        std::error_code ignored;
        fs::remove_all(exportFolder, ignored);
        throw;
    }
    return exportFolder;
}

}  // namespace korvel
