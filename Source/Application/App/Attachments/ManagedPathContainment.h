#pragma once

#include <filesystem>
#include <string>

namespace korvel {

// How a path stands to the managed storage root, walked from the path itself up to the root
// without following any symbolic link. Callers word their own refusals from the verdict.
struct ManagedPathContainment {
    enum class Verdict {
        contained,   // a plain file or folder reached through plain folders below the root
        outside,     // the path, or a parent on the way, is not below the root
        unsafe,      // a symbolic link on the way (the root included) or an item of the wrong kind
        unreadable,  // an item's status could not be read: `item` and `errorNumber` say which and why
    };

    Verdict verdict = Verdict::contained;
    std::filesystem::path item;
    int errorNumber = 0;

    // Both paths are standardised first ("." and ".." resolved, no trailing separator), so a
    // path that climbs out through ".." is outside. A relative path is outside. `leafIsFile`
    // asks for a regular file at the path, else a folder; everything above it must be a folder.
    // Reads only; blocking; thread-safe.
    static ManagedPathContainment check(const std::filesystem::path& path, const std::filesystem::path& root, bool leafIsFile);

    // The path without "." and ".." components or a trailing separator: the form that is
    // compared and handed to lstat (which follows a link named with a trailing "/").
    static std::filesystem::path standardized(const std::filesystem::path& path);
    // Whether the standardised `path` lies strictly below the standardised `root`.
    static bool isBelow(const std::filesystem::path& path, const std::filesystem::path& root);
};

}  // namespace korvel
