#pragma once

#include <filesystem>
#include <vector>

namespace korvel {

// Sorts paths by their file names the way a file manager lists them: case-insensitive, with runs
// of digits compared by value ("2.zip" before "10.zip"). Stable for names that compare equal.
void sortByFileName(std::vector<std::filesystem::path>& paths);

}  // namespace korvel
