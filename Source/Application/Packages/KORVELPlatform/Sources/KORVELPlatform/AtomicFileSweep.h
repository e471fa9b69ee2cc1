#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace korvel {

// Removes what interrupted atomic writes of `path` (writeFileAtomically with its own temporary
// names) left in its folder: the regular files named "." + the file name + ".tmp-" + 12
// lower-case hexadecimal digits, and nothing else: no other name, no link (never followed), no
// folder, and no temporary file this process is writing now. A store calls it when it is made,
// before it reads `path`. A removal that fails is logged and skipped. Returns how many files were
// removed.
std::size_t removeStaleTemporaryFiles(const std::filesystem::path& path);

// The same sweep for a writer that gives its temporary files names of its own
// (AtomicWriteOptions::temporaryName): removes the regular files directly in `folder` whose names
// `isTemporaryName` admits, with the same guarantees (no link, no folder, no write in progress).
std::size_t removeStaleTemporaryFiles(const std::filesystem::path& folder, const std::function<bool(std::string_view)>& isTemporaryName);

}  // namespace korvel
