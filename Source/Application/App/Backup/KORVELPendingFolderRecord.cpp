/*
 * Keeps a JSON list of working folders on disk so that a later sweep can remove those a killed run
 * left behind. A working folder is listed before it is made and struck off once it is removed.
 * Recording, forgetting and sweeping each read the list and change it under one process-wide lock,
 * and the sweep deletes only directories whose names fit the record's prefix.
 */
#include "Backup/KORVELPendingFolderRecord.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/AtomicFile.h"

namespace korvel {

namespace {

// Every list of the process: a run records, forgets and sweeps under one lock so that two
// concurrent runs never lose each other's entries.
std::mutex& listsMutex() {
    static std::mutex mutex;
    return mutex;
}

// A list holds a few absolute paths; anything larger is not one of ours and is not read.
constexpr std::uintmax_t listBytesLimit = 1 << 20;

}  // namespace

KORVELPendingFolderRecord::KORVELPendingFolderRecord(std::filesystem::path listFile, std::string prefix)
    : listFile_(std::move(listFile)), prefix_(std::move(prefix)) {}

// Absolute, because sweep skips relative paths and a later run may have another working directory.
std::filesystem::path KORVELPendingFolderRecord::newFolderPath(const std::filesystem::path& parent) const {
    return std::filesystem::absolute(parent) / (prefix_ + "-" + UUID::random().uuidString());
}

// With the prefix "Work", "Work-<UUID>" matches but "Work" and "Work2-<UUID>" do not. The rest
// must equal the parsed identifier's own spelling, so a variant that merely parses is refused.
bool KORVELPendingFolderRecord::matchesName(std::string_view name) const {
    if (!name.starts_with(prefix_) || name.size() <= prefix_.size() || name[prefix_.size()] != '-') return false;
    const std::string_view rest = name.substr(prefix_.size() + 1);
    const auto identifier = UUID::parse(rest);
    return identifier && identifier->uuidString() == rest;
}

// Takes no lock itself: record, forget and sweep call it while holding the mutex, which is not
// recursive. A missing, oversized or malformed list reads as empty, so the next record starts a
// fresh one.
std::vector<std::filesystem::path> KORVELPendingFolderRecord::read() const {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(listFile_, error);
    if (error || size > listBytesLimit) return {};
    try {
        std::vector<std::string> paths;
        fromJSON(readJSON(readWholeFile(listFile_)).at("folders"), paths);
        return {paths.begin(), paths.end()};
    } catch (...) {
        // An unreadable list names nothing that can be trusted.
        return {};
    }
}

void KORVELPendingFolderRecord::write(const std::vector<std::filesystem::path>& folders) const {
    std::vector<std::string> paths;
    for (const std::filesystem::path& folder : folders) paths.push_back(folder.string());
    JSON json = JSON::object();
    json["folders"] = toJSON(paths);
    createFolders(listFile_.parent_path(), 0700);
    writeFileAtomically(listFile_, json.dump(), 0600);
}

bool KORVELPendingFolderRecord::record(const std::filesystem::path& folder) const {
    const std::lock_guard lock(listsMutex());
    std::vector<std::filesystem::path> folders = read();
    if (std::find(folders.begin(), folders.end(), folder) != folders.end()) return false;
    folders.push_back(folder);
    write(folders);
    return true;
}

void KORVELPendingFolderRecord::forget(const std::filesystem::path& folder) const noexcept {
    try {
        const std::lock_guard lock(listsMutex());
        std::vector<std::filesystem::path> folders = read();
        const auto end = std::remove(folders.begin(), folders.end(), folder);
        if (end == folders.end()) return;
        folders.erase(end, folders.end());
        if (folders.empty()) {
            std::error_code ignored;
            std::filesystem::remove(listFile_, ignored);
        } else {
            write(folders);
        }
    } catch (...) {
    }
}

std::vector<std::filesystem::path> KORVELPendingFolderRecord::sweep(FileManager& fileManager) const noexcept {
    std::vector<std::filesystem::path> removed;
    try {
        const std::lock_guard lock(listsMutex());
        bool complete = true;
        for (const std::filesystem::path& folder : read()) {
            struct stat status {};
            // lstat does not follow a link, so a link standing in a folder's place fails the
            // directory test below and its target is left alone. An entry already gone counts as
            // done; any other error keeps the list for another sweep.
            if (::lstat(folder.c_str(), &status) != 0) {
                if (errno != ENOENT) complete = false;
                continue;
            }
            // Entries skipped here do not clear `complete`, so they vanish with the list.
            if (!S_ISDIR(status.st_mode) || !folder.is_absolute() || !matchesName(folder.filename().string())) continue;
            try {
                fileManager.removeItem(folder);
                removed.push_back(folder);
            } catch (...) {
                complete = false;
            }
        }
        // One failure keeps the whole list, removed folders included; the next sweep finds those
        // gone and passes over them.
        if (complete) {
            std::error_code ignored;
            std::filesystem::remove(listFile_, ignored);
        }
    } catch (...) {
    }
    return removed;
}

KORVELRecordedWorkingFolder::KORVELRecordedWorkingFolder(const KORVELPendingFolderRecord& record, const std::filesystem::path& parent,
                                                         FileManager& fileManager)
    : record_(record), fileManager_(fileManager), folder_(record.newFolderPath(parent)) {
    // A kill between this and mkdir leaves an entry without a folder, which sweep passes over; the
    // other order could leave a folder no list names.
    record_.record(folder_);
    if (::mkdir(folder_.c_str(), 0700) != 0) {
        // Saved first, since forget does file work that may change errno.
        const int error = errno;
        record_.forget(folder_);
        // The hidden name means nothing to the user, who chose the folder it was to go in.
        throw FileError("written", parent, error);
    }
    // The umask may narrow the mode; the folder is exactly owner-only either way.
    if (::chmod(folder_.c_str(), 0700) != 0) {
        const int error = errno;
        // A constructor that throws gets no destructor call, so the folder is removed here.
        try {
            fileManager_.removeItem(folder_);
        } catch (...) {
        }
        record_.forget(folder_);
        throw FileError("written", parent, error);
    }
}

KORVELRecordedWorkingFolder::~KORVELRecordedWorkingFolder() {
    try {
        fileManager_.removeItem(folder_);
    } catch (...) {
        // Still listed: the next first start-up removes it.
        return;
    }
    record_.forget(folder_);
}

}  // namespace korvel
