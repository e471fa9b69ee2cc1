#include "KORVELPlatform/FileManager.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "KORVELPlatform/AtomicFile.h"

namespace korvel {

std::optional<FileManager::ItemProperties> FileManager::itemProperties(const std::filesystem::path& path) {
    struct stat status {};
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

FileManager& FileManager::defaultManager() {
    static FileManager manager;
    return manager;
}

}  // namespace korvel
