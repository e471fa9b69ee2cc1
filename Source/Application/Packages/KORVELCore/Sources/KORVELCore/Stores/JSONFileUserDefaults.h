#pragma once

#include <filesystem>
#include <mutex>

#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELPlatform/UserDefaults.h"

namespace korvel {

// User defaults kept in one JSON object file ($XDG_CONFIG_HOME/KORVELTessary/defaults.json by
// default). The file is read once when the store is made; every change rewrites it atomically, so
// a crash leaves the old or the new file, never a torn one. A file that is missing reads as empty.
// One that exists but cannot be read as a JSON object (bytes that do not parse, another top level,
// a read error, a folder) also reads as empty; the first change moves it aside to
// "<name>.unreadable" beside it (replacing an older one) before writing, so no write erases it.
// One store per file per process: two stores on one file overwrite each other.
//
// Booleans, integers and texts are stored as the JSON values they are. A data value is stored as
// an object with one member, {"data": "<Base64 of the bytes>"}, so it never reads as text and no
// text reads as data.
class JSONFileUserDefaults final : public UserDefaults {
public:
    // Removes the temporary copies that interrupted writes left beside the file
    // (removeStaleTemporaryFiles), then reads it.
    explicit JSONFileUserDefaults(std::filesystem::path file);

    // $XDG_CONFIG_HOME/KORVELTessary/defaults.json, with ~/.config when the variable is unset.
    static std::filesystem::path defaultPath();

    std::optional<bool> boolean(std::string_view key) const override;
    std::optional<std::int64_t> integer(std::string_view key) const override;
    std::optional<std::string> text(std::string_view key) const override;
    std::optional<std::vector<std::uint8_t>> data(std::string_view key) const override;

    // Throw FileError when the file cannot be written; the value in memory is then unchanged.
    void setBoolean(std::string_view key, bool value) override;
    void setInteger(std::string_view key, std::int64_t value) override;
    void setText(std::string_view key, std::string_view value) override;
    void setData(std::string_view key, const std::vector<std::uint8_t>& value) override;
    void remove(std::string_view key) override;
    std::optional<std::string> rawValue(std::string_view key) const override;
    void setRawValue(std::string_view key, const std::optional<std::string>& json) override;
    // The file holds one domain, the application's: erasing any domain empties it, atomically.
    void removePersistentDomain(std::string_view domainName) override;

    const std::filesystem::path& file() const { return file_; }
    // Whether the file existed when the store was made but could not be read, so every value it
    // held reads as unset. Stays true after the file was moved aside.
    bool wasUnreadable() const { return wasUnreadable_; }
    // Where an unreadable file is moved on the first change.
    std::filesystem::path unreadablePath() const;

private:
    void store(std::string_view key, JSON value);
    // Before the first write over an unreadable file; under `mutex_`. Throws FileError.
    void moveUnreadableFileAsideLocked();

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    JSON values_;
    bool wasUnreadable_ = false;
    bool unreadableFileInPlace_ = false;
};

}  // namespace korvel
