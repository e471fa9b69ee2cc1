#pragma once

#include <filesystem>

#include "KORVELAnnouncements/AnnouncementHistory.h"
#include "KORVELAnnouncements/AnnouncementHistoryStoreError.h"

namespace korvel {

// The older stand-alone "AnnouncementHistory.json": one history in its JSON form, keys sorted and
// indented by two spaces. The application reads such files only when it migrates older state.
// Synchronous and unlocked: two saves at once each write their own temporary file and the last
// rename wins.
struct AnnouncementHistoryStore {
    std::filesystem::path fileURL;

    // Keeps the path; touches nothing on disk.
    explicit AnnouncementHistoryStore(std::filesystem::path file) : fileURL(std::move(file)) {}
    // "KORVELTessary/Announcements/AnnouncementHistory.json" below `applicationSupport`.
    static AnnouncementHistoryStore defaultLocation(const std::filesystem::path& applicationSupport);

    // An empty history when there is no file. A read failure passes on as FileError; a file that
    // does not decode, or holds another schema than 1, is `corrupt`.
    AnnouncementHistory load() const;
    // Creates missing folders (0700), writes a temporary file "." + name + "." + UUID + ".tmp"
    // beside the target exclusively with mode 0600, syncs it and renames it over the target.
    // Folder, encoding and write failures pass on (FileError, EncodingError); a failed rename is
    // `corrupt("history could not be committed")`. The target is untouched on every failure and
    // no temporary file is left behind, except when setting its permissions failed.
    void save(const AnnouncementHistory& history) const;
};

}  // namespace korvel
