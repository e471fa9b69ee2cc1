#pragma once

// The few file operations that deleting or publishing managed folders goes through, behind one
// interface so tests can make a step fail. The default manager calls the system directly and
// never follows a symbolic link at the path it is given. Thread-safe.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

class FileManager {
public:
    struct ItemProperties {
        bool isDirectory = false;
        bool isSymbolicLink = false;
    };

    // One entry of a recursive listing, as the entry itself says (links are not followed).
    struct ListedItem {
        std::filesystem::path path;
        // False when the entry's kind could not be read; the two flags are then false.
        bool propertiesRead = false;
        bool isRegularFile = false;
        bool isSymbolicLink = false;
    };

    virtual ~FileManager() = default;

    // The item itself, without following a link; absent when it cannot be read (missing, say).
    virtual std::optional<ItemProperties> itemProperties(const std::filesystem::path& path);
    // Whether anything, a dangling link included, exists at the path.
    virtual bool itemExists(const std::filesystem::path& path);
    // The whole file. Throws FileError.
    virtual std::string contents(const std::filesystem::path& path);
    // One rename on the same file system; fails rather than replacing a non-empty folder.
    // Throws FileError.
    virtual void moveItem(const std::filesystem::path& from, const std::filesystem::path& to);
    // Removes the item and, for a folder, everything in it; links are removed, not followed.
    // Throws std::filesystem::filesystem_error.
    virtual void removeItem(const std::filesystem::path& path);

    // Makes one new folder with `mode` (narrowed by the umask); missing parents are not made and
    // an existing item is an error. Throws FileError.
    virtual void createDirectory(const std::filesystem::path& path, mode_t mode = 0755);
    // Every entry below `folder`, subfolders included, each once, without following links into
    // other folders; absent when the folder cannot be listed or the listing breaks off.
    virtual std::optional<std::vector<ListedItem>> listRecursively(const std::filesystem::path& folder);

    static FileManager& defaultManager();
};

}  // namespace korvel
