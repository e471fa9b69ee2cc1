#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// A durable list of the hidden working folders an operation makes outside the storage root (in
// a folder the user chose), so that one killed before it removed or published its folder is
// cleaned up at the next start-up. The list lives in one small file under the storage root,
// written atomically and flushed; a folder is added before it is created and dropped once it is
// gone or published. Each record admits only its own folder name, and only a real folder of that
// name is ever removed (never a link, a file or what a link names). Thread-safe within a
// process; one process writes a record at a time (the application is single-instance).
class KORVELWorkingFolderRecord {
public:
    // The hidden folder of a maintenance backup set, ".KORVEL-Backup-<UUID>" (the UUID in its
    // canonical upper-case form), recorded in "<storage root>/.backup-set-folders.json".
    static KORVELWorkingFolderRecord backupSets();
    static bool isBackupSetFolderName(std::string_view name);

    KORVELWorkingFolderRecord(std::filesystem::path file, bool (*acceptsName)(std::string_view));

    const std::filesystem::path& file() const { return file_; }

    // Adds `folder` (absolute, with a name the record admits) and flushes the list before it
    // returns; false when it was listed already. Throws FileError when the list cannot be
    // written, std::invalid_argument for a path it does not admit; the folder must then not be
    // created.
    bool add(const std::filesystem::path& folder) const;
    // Drops `folder` from the list. A list that cannot be rewritten keeps it, which only means
    // an already absent folder is looked for again. Never throws.
    void drop(const std::filesystem::path& folder) const noexcept;
    // The recorded folders; an absent or unreadable list is empty.
    std::vector<std::filesystem::path> folders() const;

    // Removes every recorded folder that is still a real folder with an admitted name, then
    // drops it from the list; an item that is a link, a file or absent is only dropped, and one
    // that cannot be removed stays listed for the next start. Returns the folders removed. Call
    // it only when no operation of this record can be running (before the first use in the
    // process). Never throws.
    std::vector<std::filesystem::path> removeRecorded() const noexcept;

private:
    void write(const std::vector<std::string>& folders) const;

    std::filesystem::path file_;
    bool (*acceptsName_)(std::string_view);
};

}  // namespace korvel
