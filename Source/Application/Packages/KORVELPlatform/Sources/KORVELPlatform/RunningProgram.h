#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace korvel {

// The file of the running executable, links resolved; absent when the system does not say.
// Thread-safe.
std::optional<std::filesystem::path> runningExecutablePath();

// `name` in the folder of the running executable: where the programs built together find one
// another (the application finds the runtime beside itself). Absent when that folder is unknown.
std::optional<std::filesystem::path> besideRunningExecutable(std::string_view name);

}  // namespace korvel
