#pragma once

// Where a path really lies, and whether it lies inside a folder: the checks that keep a backup,
// an export or a restore from writing into the folder it reads.

#include <filesystem>

namespace korvel {

// The path made absolute, with every link of its existing part resolved, normalised and without a
// trailing separator, so a folder still to be made below a link is seen where it would lie.
std::filesystem::path resolvedLocation(const std::filesystem::path& path);

// Lexical tests on resolved paths: `path` lies below `folder` (strictly, or is `folder` itself).
bool isStrictlyInside(const std::filesystem::path& path, const std::filesystem::path& folder);
bool isAtOrInside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace korvel
