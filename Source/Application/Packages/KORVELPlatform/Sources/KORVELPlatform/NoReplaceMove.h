#pragma once

#include <filesystem>

namespace korvel {

// Renames `from` to `to` only when nothing exists at `to`, atomically: renameat2 with
// RENAME_NOREPLACE, or, on a file system without it, a hard link followed by unlinking `from`
// (the link fails when the name exists). Never a plain rename, which would replace. Throws
// FileError; EEXIST when the name is taken.
void moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// The same move between two names inside the folder open as `folderDescriptor` (AT_FDCWD: the
// working folder). The FileError names `to`.
void moveWithoutReplacingAt(int folderDescriptor, const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace korvel
