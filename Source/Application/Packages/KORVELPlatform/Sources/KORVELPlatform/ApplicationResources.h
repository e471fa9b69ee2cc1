#pragma once

// The one place that finds the resources shipped with a program (the policy files among them).
// They sit in "Resources" beside the running executable; KORVEL_RESOURCES_DIR, when set to a
// non-empty path, replaces that folder (tests point it at their own copies). Nothing is cached,
// so a changed environment takes effect at the next call. Thread-safe.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::ApplicationResources {

inline constexpr std::string_view environmentOverride = "KORVEL_RESOURCES_DIR";

// The resource folder; absent when neither the override nor the executable's path is known.
std::optional<std::filesystem::path> directory();

// The path of "<name>.<extension>" when it exists there as a regular file.
std::optional<std::filesystem::path> url(std::string_view name, std::string_view extension);

// The whole file; absent when it is missing or cannot be read.
std::optional<std::string> contents(std::string_view name, std::string_view extension);

}  // namespace korvel::ApplicationResources
