/*
 * Carries out the default file operations with direct system calls and `std::filesystem`. Queries
 * report a failure as an empty or false result, while operations that change something throw.
 * Reading a whole file is left to `readWholeFile`.
 */
#include "KORVELPlatform/FileManager.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "KORVELPlatform/AtomicFile.h"

namespace korvel {

std::optional<FileManager::ItemProperties> FileManager::itemProperties(const std::filesystem::path& path) {
    struct stat status {};
    // `lstat` describes a link itself, so a link to a folder reports `isDirectory` false and
    // `isSymbolicLink` true.
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    return ItemProperties{S_ISDIR(status.st_mode), S_ISLNK(status.st_mode)};
}

bool FileManager::itemExists(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

std::string FileManager::contents(const std::filesystem::path& path) { return readWholeFile(path); }

void FileManager::moveItem(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) throw FileError("moved", from, errno);
}

void FileManager::removeItem(const std::filesystem::path& path) { std::filesystem::remove_all(path); }

void FileManager::createDirectory(const std::filesystem::path& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0) throw FileError("created", path, errno);
}

std::optional<std::vector<FileManager::ListedItem>> FileManager::listRecursively(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::recursive_directory_iterator entries(folder, std::filesystem::directory_options::none, error);
    if (error) return std::nullopt;
    std::vector<ListedItem> items;
    for (const std::filesystem::recursive_directory_iterator end; entries != end; entries.increment(error)) {
        if (error) return std::nullopt;
        ListedItem item{entries->path()};
        std::error_code statusError;
        // An entry whose kind cannot be read, perhaps because it has just vanished, stays in the
        // list with `propertiesRead` false; it does not end the listing.
        const std::filesystem::file_status status = entries->symlink_status(statusError);
        if (!statusError) {
            item.propertiesRead = true;
            item.isRegularFile = std::filesystem::is_regular_file(status);
            item.isSymbolicLink = std::filesystem::is_symlink(status);
        }
        items.push_back(std::move(item));
    }
    // A failed `increment` turns the iterator into the end iterator, so the loop stops before its
    // own check. Without this test a listing cut short would pass for a complete one.
    if (error) return std::nullopt;
    return items;
}

FileManager& FileManager::defaultManager() {
    static FileManager manager;
    return manager;
}

}  // namespace korvel
