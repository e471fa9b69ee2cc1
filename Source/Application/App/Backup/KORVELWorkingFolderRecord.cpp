/*
 * Persists a JSON list of folder paths and later deletes the listed folders that still exist. Each
 * public operation holds one process-wide lock while it reads the file, and changes are written
 * back whole, so no change is kept only in memory. Reading treats a failure as an empty list,
 * whereas a failed write reaches the caller of `add` but is swallowed by the noexcept operations.
 */
#include "Backup/KORVELWorkingFolderRecord.h"

#include <fcntl.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/FileManager.h"
#include "KORVELPlatform/RegularFile.h"

namespace korvel {

namespace {

constexpr std::int64_t schemaVersion = 1;
// A list of a few paths; anything larger is not one of ours.
constexpr std::size_t maximumListBytes = 1'048'576;
constexpr std::string_view backupSetPrefix = ".KORVEL-Backup-";

// Every read-modify-write of a list runs under this lock.
std::mutex& listLock() {
    // One mutex serves every record object, so two records made for the same file still exclude
    // each other. It is not recursive: `readList` and `write` take no lock and rely on their
    // caller holding it.
    static std::mutex mutex;
    return mutex;
}

std::vector<std::string> readList(const std::filesystem::path& file) {
    try {
        const std::string text = readBoundedRegularFile(file, maximumListBytes, O_NOFOLLOW);
        const JSON json = readJSON(text);
        const JSONObjectReader reader(json);
        std::int64_t version = 0;
        std::vector<std::string> folders;
        reader.required("schemaVersion", version);
        reader.required("folders", folders);
        // A list of another schema version counts as empty, so the next `add` replaces it.
        if (version != schemaVersion) return {};
        return folders;
    } catch (...) {
        // Absent, unreadable or not ours: nothing is known to be left.
        return {};
    }
}

}  // namespace

KORVELWorkingFolderRecord KORVELWorkingFolderRecord::backupSets() {
    return KORVELWorkingFolderRecord(KORVELStoragePaths::root() / ".backup-set-folders.json", &isBackupSetFolderName);
}

bool KORVELWorkingFolderRecord::isBackupSetFolderName(std::string_view name) {
    if (!name.starts_with(backupSetPrefix)) return false;
    const std::string_view rest = name.substr(backupSetPrefix.size());
    const auto identifier = UUID::parse(rest);
    // Comparing the round trip with the input admits one spelling only; a lower-case UUID is
    // refused even if it parses.
    return identifier && identifier->uuidString() == rest;
}

KORVELWorkingFolderRecord::KORVELWorkingFolderRecord(std::filesystem::path file, bool (*acceptsName)(std::string_view))
    : file_(std::move(file)), acceptsName_(acceptsName) {}

void KORVELWorkingFolderRecord::write(const std::vector<std::string>& folders) const {
    // The parent is created first so that the first write also works before the storage folder
    // exists.
    createFolders(file_.parent_path(), 0700);
    const std::string text = JSONObjectWriter().field("schemaVersion", schemaVersion).field("folders", folders).take().dump();
    writeFileAtomically(file_, text, 0600);
}

bool KORVELWorkingFolderRecord::add(const std::filesystem::path& folder) const {
    // Checked before the lock and the read, so a refused path leaves the list untouched. A path
    // with a trailing slash has an empty file name, which `isBackupSetFolderName` refuses.
    if (!folder.is_absolute() || !acceptsName_(folder.filename().string())) {
        throw std::invalid_argument("not a working folder of this record");
    }
    const std::lock_guard lock(listLock());
    std::vector<std::string> folders = readList(file_);
    // Normalising is purely textual, so it works before the folder exists; "/a/b/../c" and "/a/c"
    // become one entry. `drop` must normalise the same way to find it.
    const std::string entry = folder.lexically_normal().string();
    if (std::find(folders.begin(), folders.end(), entry) != folders.end()) return false;
    folders.push_back(entry);
    write(folders);
    return true;
}

void KORVELWorkingFolderRecord::drop(const std::filesystem::path& folder) const noexcept {
    try {
        const std::lock_guard lock(listLock());
        std::vector<std::string> folders = readList(file_);
        const std::string entry = folder.lexically_normal().string();
        const auto kept = std::remove(folders.begin(), folders.end(), entry);
        // Nothing matched, so the file is not rewritten.
        if (kept == folders.end()) return;
        folders.erase(kept, folders.end());
        write(folders);
    } catch (...) {
    }
}

std::vector<std::filesystem::path> KORVELWorkingFolderRecord::folders() const {
    const std::lock_guard lock(listLock());
    std::vector<std::filesystem::path> paths;
    for (const std::string& entry : readList(file_)) paths.emplace_back(entry);
    return paths;
}

std::vector<std::filesystem::path> KORVELWorkingFolderRecord::removeRecorded() const noexcept {
    std::vector<std::filesystem::path> removed;
    try {
        const std::lock_guard lock(listLock());
        const std::vector<std::string> listed = readList(file_);
        if (listed.empty()) return removed;
        std::vector<std::string> kept;
        for (const std::string& entry : listed) {
            const std::filesystem::path folder(entry);
            std::error_code error;
            // symlink_status looks at the entry itself, so a link to a directory is not taken for
            // a directory, and the error overload keeps a missing path from throwing.
            const auto type = std::filesystem::symlink_status(folder, error).type();
            // The name rule is applied again because these paths come from the file, not from
            // `add`, and a deletion follows.
            if (!folder.is_absolute() || !acceptsName_(folder.filename().string()) || type != std::filesystem::file_type::directory) {
                continue;  // gone, published, a link or a file: nothing of ours is there
            }
            // A failure is caught per folder, so one that cannot be removed does not stop the
            // rest.
            try {
                FileManager::defaultManager().removeItem(folder);
                removed.push_back(folder);
            } catch (...) {
                kept.push_back(entry);
            }
        }
        // Written once after the loop. If the process dies before this, the old list remains and
        // folders already removed are simply dropped next time.
        write(kept);
    } catch (...) {
    }
    // Declared outside the try block, so the folders removed are reported even when rewriting the
    // list fails.
    return removed;
}

}  // namespace korvel
