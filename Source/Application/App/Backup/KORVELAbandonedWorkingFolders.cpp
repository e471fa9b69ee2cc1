#include "Backup/KORVELAbandonedWorkingFolders.h"

#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

bool KORVELAbandonedWorkingFolders::isWorkingFolderName(std::string_view name) {
    for (const std::string_view prefix : prefixes) {
        if (!name.starts_with(prefix) || name.size() <= prefix.size() || name[prefix.size()] != '-') continue;
        const std::string_view rest = name.substr(prefix.size() + 1);
        const auto identifier = UUID::parse(rest);
        if (identifier && identifier->uuidString() == rest) return true;
    }
    return false;
}

bool KORVELAbandonedWorkingFolders::claimFirstCleanup(const std::filesystem::path& temporaryRoot) {
    static std::mutex mutex;
    static std::set<std::filesystem::path> claimed;
    const std::lock_guard lock(mutex);
    return claimed.insert(temporaryRoot.lexically_normal()).second;
}

std::vector<std::filesystem::path> KORVELAbandonedWorkingFolders::remove(const std::filesystem::path& temporaryRoot,
                                                                         FileManager& fileManager) noexcept {
    std::vector<std::filesystem::path> removed;
    try {
        std::vector<std::filesystem::path> found;
        std::error_code error;
        for (std::filesystem::directory_iterator it(temporaryRoot, error), end; !error && it != end; it.increment(error)) {
            if (isWorkingFolderName(it->path().filename().string())) found.push_back(it->path());
        }
        for (const std::filesystem::path& item : found) {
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

}  // namespace korvel
