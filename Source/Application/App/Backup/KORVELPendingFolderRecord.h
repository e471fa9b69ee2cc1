#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELPlatform/FileManager.h"

namespace korvel {

// A durable list of working folders that operations make outside the storage root (beside a
// destination the user chose), so that the first start-up after a killed run can remove what it
// left there. One list file per kind of folder; every folder of a kind is named
// "<prefix>-<UUID>", the UUID in its canonical upper-case form, and the sweep removes nothing
// else, never through a link.
//
// A path is recorded and flushed before its folder is made, and dropped once its run removed it.
// Thread-safe within a process; one process owns a storage root at a time.
class KORVELPendingFolderRecord final {
public:
    KORVELPendingFolderRecord(std::filesystem::path listFile, std::string prefix);

    const std::filesystem::path& listFile() const { return listFile_; }
    // A new absolute path "<prefix>-<UUID>" in `parent`, not yet made.
    std::filesystem::path newFolderPath(const std::filesystem::path& parent) const;
    // Whether `name` is "<prefix>-<UUID>".
    bool matchesName(std::string_view name) const;

    // Adds `folder` (an absolute path) to the list and flushes it; false when it was listed
    // already. Throws FileError.
    bool record(const std::filesystem::path& folder) const;
    // Drops `folder` from the list. Never throws: a path left listed names a folder that is gone,
    // which the sweep passes over.
    void forget(const std::filesystem::path& folder) const noexcept;
    // Removes every listed folder that still exists when it is a real folder with a matching
    // name (a link, a file or another name is left alone), then the list. A folder that cannot
    // be removed keeps the list for the next start-up. Returns the folders removed; never throws.
    std::vector<std::filesystem::path> sweep(FileManager& fileManager = FileManager::defaultManager()) const noexcept;

private:
    std::vector<std::filesystem::path> read() const;
    void write(const std::vector<std::filesystem::path>& folders) const;

    std::filesystem::path listFile_;
    std::string prefix_;
};

// Records a folder's path and makes the folder (0700) for one run, and removes both when the
// scope ends, ignoring a failure: what is left goes at the next first start-up.
class KORVELRecordedWorkingFolder final {
public:
    // Throws FileError; one that makes the folder names `parent`.
    KORVELRecordedWorkingFolder(const KORVELPendingFolderRecord& record, const std::filesystem::path& parent,
                                FileManager& fileManager = FileManager::defaultManager());
    ~KORVELRecordedWorkingFolder();
    KORVELRecordedWorkingFolder(const KORVELRecordedWorkingFolder&) = delete;
    KORVELRecordedWorkingFolder& operator=(const KORVELRecordedWorkingFolder&) = delete;

    const std::filesystem::path& path() const { return folder_; }

private:
    const KORVELPendingFolderRecord& record_;
    FileManager& fileManager_;
    std::filesystem::path folder_;
};

}  // namespace korvel
