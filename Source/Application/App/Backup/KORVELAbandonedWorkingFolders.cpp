/*
 * Recognises leftover working folders by name and deletes them. The name tests share one
 * prefix-and-UUID check, and both removal methods pass their own test to one routine that lists a
 * folder, deletes the matches and returns what went. Claiming a root is separate: the removal
 * methods do not check the claim themselves.
 */
#include "Backup/KORVELAbandonedWorkingFolders.h"

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Stores/ManagedModelLifecycle.h"

namespace korvel {

namespace {

// For "KORVEL-Data-Backup" (18 characters) the dash must stand at index 18 and the UUID start at
// 19; the size test keeps that index inside the name. Writing the parsed UUID back and comparing
// it refuses any spelling but the canonical one, so a lower-case UUID does not match.
bool isPrefixedWithUUID(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() <= prefix.size() || name[prefix.size()] != '-') return false;
    const std::string_view rest = name.substr(prefix.size() + 1);
    const auto identifier = UUID::parse(rest);
    return identifier && identifier->uuidString() == rest;
}

// Removes the items of `folder` that `matches` accepts, passing over what cannot be removed.
std::vector<std::filesystem::path> removeMatching(const std::filesystem::path& folder, FileManager& fileManager,
                                                  const std::function<bool(const std::filesystem::directory_entry&)>& matches) noexcept {
    std::vector<std::filesystem::path> removed;
    try {
        // Matches are collected before the first deletion, because whether a directory iterator
        // notices entries removed during the walk is unspecified.
        std::vector<std::filesystem::path> found;
        std::error_code error;
        // A folder that cannot be opened gives no entries. An error midway ends the walk, and the
        // matches found until then are still removed.
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            if (matches(*it)) found.push_back(it->path());
        }
        for (const std::filesystem::path& item : found) {
            // Each item has its own try, so one failure does not keep the later items from being
            // removed.
            try {
                fileManager.removeItem(item);
                removed.push_back(item);
            } catch (...) {
                // What cannot be removed now waits for the next start-up.
            }
        }
    } catch (...) {
    }
    return removed;
}

}  // namespace

bool KORVELAbandonedWorkingFolders::isWorkingFolderName(std::string_view name) {
    for (const std::string_view prefix : prefixes) {
        if (isPrefixedWithUUID(name, prefix)) return true;
    }
    return false;
}

bool KORVELAbandonedWorkingFolders::isModelStagingFolderName(std::string_view name) { return isPrefixedWithUUID(name, modelStagingPrefix); }

KORVELPendingFolderRecord KORVELAbandonedWorkingFolders::archiveStagingRecord(const std::filesystem::path& storageRoot) {
    return KORVELPendingFolderRecord(storageRoot / "PendingArchiveStaging.json", std::string(archiveStagingPrefix));
}

KORVELPendingFolderRecord KORVELAbandonedWorkingFolders::backupSetRecord(const std::filesystem::path& storageRoot) {
    return KORVELPendingFolderRecord(storageRoot / "PendingBackupSets.json", std::string(backupSetPrefix));
}

bool KORVELAbandonedWorkingFolders::isModelRootWorkingFolderName(std::string_view name) {
    // Of the names in `prefixes` only the restore one counts here; the batch folder must match
    // exactly, as it carries no UUID.
    return isModelStagingFolderName(name) || isPrefixedWithUUID(name, "KORVEL-Backup-Restore") || name == modelBatchRestoreName ||
           ManagedModelLifecycle::isRemovalFolderName(name);
}

bool KORVELAbandonedWorkingFolders::claimFirstCleanup(const std::filesystem::path& temporaryRoot) {
    static std::mutex mutex;
    static std::set<std::filesystem::path> claimed;
    const std::lock_guard lock(mutex);
    // Normalising is purely textual: "/a/b/../c" and "/a/c" share one claim, but a root reached
    // through a link counts as another. A claim is not given back, even when the cleanup after it
    // removes nothing.
    return claimed.insert(temporaryRoot.lexically_normal()).second;
}

std::vector<std::filesystem::path> KORVELAbandonedWorkingFolders::remove(const std::filesystem::path& temporaryRoot,
                                                                         FileManager& fileManager) noexcept {
    // The name alone decides here; the kind of entry is not tested.
    return removeMatching(temporaryRoot, fileManager,
                          [](const std::filesystem::directory_entry& entry) { return isWorkingFolderName(entry.path().filename().string()); });
}

std::vector<std::filesystem::path> KORVELAbandonedWorkingFolders::removeModelStaging(const std::filesystem::path& modelRoot,
                                                                                     FileManager& fileManager) noexcept {
    return removeMatching(modelRoot, fileManager, [](const std::filesystem::directory_entry& entry) {
        std::error_code error;
        // symlink_status does not follow links, so a link to a folder reports itself as a link and
        // stays. A failed query does not report a directory either, so that entry stays too.
        return isModelRootWorkingFolderName(entry.path().filename().string()) && entry.symlink_status(error).type() == std::filesystem::file_type::directory;
    });
}

}  // namespace korvel
