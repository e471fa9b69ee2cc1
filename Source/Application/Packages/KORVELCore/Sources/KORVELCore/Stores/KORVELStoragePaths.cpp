/*
 * Works out the storage paths from the program's identifier, the environment and the user's home
 * directory. Control runs from the specific paths through `root`, which picks the base, to
 * `directoryName`, which picks the last component. The only shared state is the identifier,
 * guarded by one mutex. Since paths are computed anew on every call, the identifier has to be set
 * before the first path is asked for, or that path names the shipping directory.
 */
#include "KORVELCore/Stores/KORVELStoragePaths.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace korvel {

namespace {

// A function-local static is built on first use, so the identifier can be set or read even while
// other static objects are still being initialised.
std::mutex& identifierMutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<std::string>& storedIdentifier() {
    static std::optional<std::string> identifier;
    return identifier;
}

std::string concatenated(std::string_view first, std::string_view second) {
    std::string text(first);
    text += second;
    return text;
}

// "/a/b" becomes "/a/b/", while "/a/b/" has no file name and stays as it is. An empty path stays
// empty, because adding a separator would give it a meaning it did not have.
std::filesystem::path asDirectory(std::filesystem::path path) {
    // An empty last component makes the path end in a separator, as a directory URL does.
    if (!path.empty() && path.has_filename()) path /= "";
    return path;
}

// A variable set to an empty text counts as unset. The value is copied because a later change to
// the environment may invalidate the pointer from getenv.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

}  // namespace

void KORVELStoragePaths::setMainBundleIdentifier(std::optional<std::string> identifier) {
    std::lock_guard lock(identifierMutex());
    storedIdentifier() = std::move(identifier);
}

std::optional<std::string> KORVELStoragePaths::mainBundleIdentifier() {
    std::lock_guard lock(identifierMutex());
    // Returns a copy made under the lock, so the caller holds no reference into the shared value.
    return storedIdentifier();
}

std::string KORVELStoragePaths::directoryName(std::optional<std::string_view> bundleIdentifier) {
    if (!bundleIdentifier) return "KORVELTessary";
    const std::string base(baseBundleIdentifier);
    // The destructive test service is ".destructivetest.viverodoro", without "host"; the other
    // services append ".viverodoro" to their host's suffix.
    const std::array<std::pair<std::string, std::string_view>, 6> flavours{{
        {concatenated(base, ".personaltesthost"), "KORVELTessaryPersonalTestHost"},
        {concatenated(base, ".personaltesthost.viverodoro"), "KORVELTessaryPersonalTestHost"},
        {concatenated(base, ".legacytesthost"), "KORVELTessaryLegacyTestHost"},
        {concatenated(base, ".legacytesthost.viverodoro"), "KORVELTessaryLegacyTestHost"},
        {concatenated(base, ".destructivetesthost"), "KORVELTessaryDestructiveTestHost"},
        {concatenated(base, ".destructivetest.viverodoro"), "KORVELTessaryDestructiveTestHost"},
    }};
    // Whole identifiers are compared, not prefixes: "app.korvel.Tessary.viverodoro" matches no
    // entry and so shares the application's own directory.
    for (const auto& [identifier, name] : flavours) {
        if (*bundleIdentifier == identifier) return std::string(name);
    }
    return "KORVELTessary";
}

std::string KORVELStoragePaths::directoryName() {
    const auto identifier = mainBundleIdentifier();
    return identifier ? directoryName(std::string_view(*identifier)) : directoryName(std::nullopt);
}

std::filesystem::path KORVELStoragePaths::applicationSupportDirectory() {
    // A relative XDG_DATA_HOME is ignored, as the XDG specification asks. front() needs a
    // non-empty text, which environment() guarantees.
    if (const auto dataHome = environment("XDG_DATA_HOME"); dataHome && dataHome->front() == '/') {
        return asDirectory(*dataHome);
    }
    std::optional<std::string> home = environment("HOME");
    if (!home) {
        // sysconf gives -1 when the system states no limit; the buffer is then 16384 bytes.
        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
        passwd entry{};
        passwd* found = nullptr;
        // getpwuid_r returns 0 even when the user has no entry, so `found` must be checked as
        // well. The entry's texts point into `buffer`, so the home is copied before the buffer
        // goes away.
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
            found->pw_dir != nullptr && *found->pw_dir != '\0') {
            home = std::string(found->pw_dir);
        }
    }
    // With no home at all (a stripped service environment) the data stays beside the working
    // directory rather than landing in a temporary folder that is cleared at boot.
    const std::filesystem::path base = home ? std::filesystem::path(*home) : std::filesystem::path(".");
    return asDirectory(base / ".local" / "share");
}

std::filesystem::path KORVELStoragePaths::root(const std::optional<std::filesystem::path>& base) {
    // An explicit base wins over the environment. Base "/t" gives "/t/KORVELTessary/" for the
    // shipping identifier, whereas KORVEL_STORAGE_ROOT set to "/t" gives "/t/" with no directory
    // name added.
    if (base) return asDirectory(*base / directoryName());
    if (auto overridden = environmentRoot()) return *overridden;
    return asDirectory(applicationSupportDirectory() / directoryName());
}

std::optional<std::filesystem::path> KORVELStoragePaths::environmentRoot() {
    if (const auto overridden = environment("KORVEL_STORAGE_ROOT")) return asDirectory(*overridden);
    return std::nullopt;
}

std::filesystem::path KORVELStoragePaths::databaseURL(const std::optional<std::filesystem::path>& base) {
    return root(base) / "Database" / "KORVEL.sqlite";
}

std::filesystem::path KORVELStoragePaths::modelsRoot(const std::optional<std::filesystem::path>& base) {
    return asDirectory(root(base) / "Models");
}

std::filesystem::path KORVELStoragePaths::announcementsRoot(const std::optional<std::filesystem::path>& base) {
    return asDirectory(root(base) / "Announcements");
}

}  // namespace korvel
