#pragma once

#include <cstddef>
#include <filesystem>

namespace korvel {

// Removes what interrupted atomic writes of `path` (writeFileAtomically with its own temporary
// names) left in its folder: the regular files named "." + the file name + ".tmp-" + 12
// lower-case hexadecimal digits, and nothing else: no other name, no link (never followed), no
// folder, and no temporary file this process is writing now. A store calls it when it is made,
// before it reads `path`. A removal that fails is logged and skipped. Returns how many files were
// removed.
std::size_t removeStaleTemporaryFiles(const std::filesystem::path& path);

}  // namespace korvel
