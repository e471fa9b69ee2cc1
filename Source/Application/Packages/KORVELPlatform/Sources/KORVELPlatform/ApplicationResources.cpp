/*
 * Looks resources up afresh in steps: contents relies on url, which relies on directory, and an
 * absent result at one step passes through to the caller.
 */
#include "KORVELPlatform/ApplicationResources.h"

#include <cstdlib>

#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/RunningProgram.h"

namespace korvel::ApplicationResources {

std::optional<std::filesystem::path> directory() {
    // The string copy supplies the terminating null that getenv needs and a string_view does not
    // promise.
    if (const char* override = std::getenv(std::string(environmentOverride).c_str()); override != nullptr && *override != '\0') {
        return std::filesystem::path(override);
    }
    return besideRunningExecutable("Resources");
}

std::optional<std::filesystem::path> url(std::string_view name, std::string_view extension) {
    const auto folder = directory();
    if (!folder) return std::nullopt;
    std::filesystem::path path = *folder / (std::string(name) + "." + std::string(extension));
    // With the error_code overload a failed status query gives false rather than an exception.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    return path;
}

std::optional<std::string> contents(std::string_view name, std::string_view extension) {
    const auto path = url(name, extension);
    if (!path) return std::nullopt;
    // The file can still disappear or be unreadable after url found it.
    try {
        return readWholeFile(*path);
    } catch (const FileError&) {
        return std::nullopt;
    }
}

}  // namespace korvel::ApplicationResources
