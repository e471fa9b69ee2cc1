#include "KORVELPlatform/ApplicationResources.h"

#include <cstdlib>
#include <system_error>

#include "KORVELPlatform/AtomicFile.h"

namespace korvel::ApplicationResources {

std::optional<std::filesystem::path> directory() {
    if (const char* override = std::getenv(std::string(environmentOverride).c_str()); override != nullptr && *override != '\0') {
        return std::filesystem::path(override);
    }
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || executable.empty()) return std::nullopt;
    return executable.parent_path() / "Resources";
}

std::optional<std::filesystem::path> url(std::string_view name, std::string_view extension) {
    const auto folder = directory();
    if (!folder) return std::nullopt;
    std::filesystem::path path = *folder / (std::string(name) + "." + std::string(extension));
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    return path;
}

std::optional<std::string> contents(std::string_view name, std::string_view extension) {
    const auto path = url(name, extension);
    if (!path) return std::nullopt;
    try {
        return readWholeFile(*path);
    } catch (const FileError&) {
        return std::nullopt;
    }
}

}  // namespace korvel::ApplicationResources
