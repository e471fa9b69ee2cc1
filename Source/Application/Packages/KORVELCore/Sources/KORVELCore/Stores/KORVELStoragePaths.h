#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// Where the system's data lives: one storage root per installation flavour and the fixed paths of
// the session store, the model library and the announcements below it. Nothing here touches the
// file system, and nothing is cached: every call recomputes its answer. Thread-safe.
struct KORVELStoragePaths {
    // The application's identifier (its Linux application ID). The runtime service's identifier
    // is this followed by ".viverodoro"; test flavours append their own suffix.
    static constexpr std::string_view baseBundleIdentifier = "app.korvel.Tessary";
    static constexpr std::string_view runtimeServiceSuffix = ".viverodoro";

    // The identifier of the running program. Each program's main() sets it; unset (the default)
    // selects the shipping directory.
    static void setMainBundleIdentifier(std::optional<std::string> identifier);
    static std::optional<std::string> mainBundleIdentifier();

    // The directory name (the root's last component) for an identifier: the test flavours and
    // their runtime services map to their own test directory by exact, case-sensitive comparison;
    // anything else, and no identifier, gives "KORVELTessary".
    static std::string directoryName(std::optional<std::string_view> bundleIdentifier);
    // directoryName(mainBundleIdentifier()).
    static std::string directoryName();

    // The user's data directory, where roots live by default: $XDG_DATA_HOME when it is an
    // absolute path, otherwise ~/.local/share (the home from $HOME, else the password database).
    static std::filesystem::path applicationSupportDirectory();

    // The storage root as a directory path (ending in "/"). With a base: the base, as given, plus
    // the directory name. Without one: $KORVEL_STORAGE_ROOT when set (tests point it at a fresh
    // folder, and it replaces the whole root), otherwise applicationSupportDirectory() plus the
    // directory name.
    static std::filesystem::path root(const std::optional<std::filesystem::path>& base = std::nullopt);
    // $KORVEL_STORAGE_ROOT as a directory path when it is set and not empty: the root that
    // replaces the default one.
    static std::optional<std::filesystem::path> environmentRoot();

    // "Database/KORVEL.sqlite" under the root (a file).
    static std::filesystem::path databaseURL(const std::optional<std::filesystem::path>& base = std::nullopt);
    // "Models/" and "Announcements/" under the root (directories).
    static std::filesystem::path modelsRoot(const std::optional<std::filesystem::path>& base = std::nullopt);
    static std::filesystem::path announcementsRoot(const std::optional<std::filesystem::path>& base = std::nullopt);
};

}  // namespace korvel
