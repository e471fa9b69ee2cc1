#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELCore/Sessions/KORVELProviderTarget.h"
#include "KORVELPlatform/AtomicFile.h"
#include "Providers/ProviderConnection.h"

namespace korvel {

// The Client registry file, `Client/Connections.json`: every connection's configuration and the
// default target of new Sessions, never a secret. Loaded once, when made; a file that cannot be
// read leaves the registry empty with `loadError` set for good, and every later `persist` is
// refused so the unreadable file stays as it is. The connection store owns one. Main thread only.
class ProviderConnectionRegistryFile final {
public:
    static constexpr std::size_t maximumFileBytes = 2'097'152;
    static constexpr std::size_t maximumConnections = 32;

    // Loads `fileURL`; an absent file is an empty registry without error.
    explicit ProviderConnectionRegistryFile(std::filesystem::path fileURL);

    const std::filesystem::path& fileURL() const { return fileURL_; }
    const std::vector<ProviderConnection>& connections() const { return connections_; }
    const std::optional<KORVELProviderTarget>& defaultTarget() const { return defaultTarget_; }
    // "Saved provider settings could not be read. …" after a failed load; none otherwise.
    const std::optional<std::string>& loadError() const { return loadError_; }

    // Replaces the file with the whole new list and target, atomically (a reader sees the old
    // file or the new one, never a part), as 0600 in folders made 0700, and with the folder
    // flushed before it returns. The registry's own lists are not changed: the store takes the
    // new values after this returns. Throws ProviderClientError::invalid with the load error or
    // "Provider storage must not be a symbolic link.", ProviderClientError::limit over 2 MiB,
    // and FileError when the file system fails; the old file then stays.
    void persist(const std::vector<ProviderConnection>& connections, const std::optional<KORVELProviderTarget>& defaultTarget) const;

    // ".Connections-<UUID>.tmp", the UUID in its canonical upper-case form: the name `persist`
    // writes the new file under before it takes the file's name.
    static bool isTemporaryFileName(std::string_view name);
    // Removes the regular files of that name beside the file, which a write killed before its
    // rename left; links and folders of that name, and a linked folder, are left alone. Call it
    // only when no `persist` of the file can be running. Never throws.
    void removeLeftoverTemporaryFiles() const noexcept;

    // For crash tests: called after each step of the write.
    std::function<void(AtomicWriteStep)> afterWriteStep;

private:
    void load();

    std::filesystem::path fileURL_;
    std::vector<ProviderConnection> connections_;
    std::optional<KORVELProviderTarget> defaultTarget_;
    std::optional<std::string> loadError_;
};

}  // namespace korvel
