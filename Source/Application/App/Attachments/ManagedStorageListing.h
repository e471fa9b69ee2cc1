#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

// One visible entry of a managed-storage folder with its own type, read without following it.
struct ManagedStorageEntry {
    std::string name;
    std::optional<mode_t> type;  // the S_IFMT bits; none when its properties could not be read
};

// Opens `relativePath` beneath `root` as a folder, following no symbolic link below the root
// (the root itself may sit behind links), and lists its entries whose names do not begin with
// ".", in listing order. None when the folder cannot be opened or listed. Reads only; blocking;
// thread-safe.
std::optional<std::vector<ManagedStorageEntry>> listManagedStorageFolder(const std::filesystem::path& root,
                                                                         const std::filesystem::path& relativePath);

}  // namespace korvel
