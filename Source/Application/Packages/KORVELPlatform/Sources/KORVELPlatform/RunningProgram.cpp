/*
 * Resolves the running executable through the /proc/self/exe link of Linux and builds sibling
 * paths from its folder, giving nothing instead of throwing when the link cannot be read.
 */
#include "KORVELPlatform/RunningProgram.h"

#include <system_error>

namespace korvel {

std::optional<std::filesystem::path> runningExecutablePath() {
    std::error_code error;
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || executable.empty()) return std::nullopt;
    return executable;
}

std::optional<std::filesystem::path> besideRunningExecutable(std::string_view name) {
    const auto executable = runningExecutablePath();
    if (!executable) return std::nullopt;
    // Only joins the path; whether a file exists there is not checked.
    return executable->parent_path() / name;
}

}  // namespace korvel
