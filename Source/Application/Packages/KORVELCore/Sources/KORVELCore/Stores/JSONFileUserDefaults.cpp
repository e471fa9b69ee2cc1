#include "KORVELCore/Stores/JSONFileUserDefaults.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "KORVELCore/Foundation/Base64.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/AtomicFileSweep.h"

namespace korvel {

namespace {
// The one member of the object that holds a data value.
constexpr const char* dataMember = "data";

// Whether a write stores what the key already holds. Integers are compared by value whether they
// were read as signed or unsigned; otherwise the kinds must agree, so 12.0 replaces 12.
bool holdsSameValue(const JSON& stored, const JSON& written) {
    if (stored.is_number_integer() && written.is_number_integer()) return stored == written;
    return stored.type() == written.type() && stored == written;
}
}  // namespace

JSONFileUserDefaults::JSONFileUserDefaults(std::filesystem::path file) : file_(std::move(file)), values_(JSON::object()) {
    // A write cut short by a crash leaves its temporary copy, as large as the file, behind.
    removeStaleTemporaryFiles(file_);
    // Only a file that is not there is an empty store; anything else that cannot be read may
    // have held choices (Private Mode among them) that must not read as never made.
    std::error_code error;
    if (std::filesystem::status(file_, error).type() == std::filesystem::file_type::not_found) return;
    try {
        JSON read = readJSON(readWholeFile(file_));
        if (read.is_object()) {
            values_ = std::move(read);
            return;
        }
    } catch (const Error&) {
        // An unreadable file must not stop the application; defaults then read as unset.
    }
    wasUnreadable_ = unreadableFileInPlace_ = true;
}

std::filesystem::path JSONFileUserDefaults::unreadablePath() const {
    std::filesystem::path aside = file_;
    aside += ".unreadable";
    return aside;
}

void JSONFileUserDefaults::moveUnreadableFileAsideLocked() {
    if (!unreadableFileInPlace_) return;
    const std::filesystem::path aside = unreadablePath();
    std::error_code error;
    std::filesystem::rename(file_, aside, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        // rename() replaces an older file but not a folder by a file or a file by a folder.
        std::error_code removal;
        std::filesystem::remove_all(aside, removal);
        error.clear();
        std::filesystem::rename(file_, aside, error);
    }
    if (error && error != std::errc::no_such_file_or_directory) throw FileError("moved aside", file_, error.value());
    unreadableFileInPlace_ = false;
}

std::filesystem::path JSONFileUserDefaults::defaultPath() {
    std::filesystem::path base;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
        base = config;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        base = std::filesystem::path(home) / ".config";
    } else {
        base = std::filesystem::current_path() / ".config";
    }
    return base / "KORVELTessary" / "defaults.json";
}

std::optional<bool> JSONFileUserDefaults::boolean(std::string_view key) const {
    const std::lock_guard lock(mutex_);
    const auto found = values_.find(key);
    if (found == values_.end() || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
}

std::optional<std::int64_t> JSONFileUserDefaults::integer(std::string_view key) const {
    const std::lock_guard lock(mutex_);
    const auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    if (found->is_number_integer()) {
        if (found->is_number_unsigned() && found->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return found->get<std::int64_t>();
    }
    return std::nullopt;
}

std::optional<std::string> JSONFileUserDefaults::text(std::string_view key) const {
    const std::lock_guard lock(mutex_);
    const auto found = values_.find(key);
    if (found == values_.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<std::vector<std::uint8_t>> JSONFileUserDefaults::data(std::string_view key) const {
    const std::lock_guard lock(mutex_);
    const auto found = values_.find(key);
    if (found == values_.end() || !found->is_object() || found->size() != 1) return std::nullopt;
    const auto bytes = found->find(dataMember);
    if (bytes == found->end() || !bytes->is_string()) return std::nullopt;
    return base64Decoded(bytes->get_ref<const std::string&>());
}

void JSONFileUserDefaults::setBoolean(std::string_view key, bool value) { store(key, JSON(value)); }
void JSONFileUserDefaults::setInteger(std::string_view key, std::int64_t value) { store(key, JSON(value)); }
void JSONFileUserDefaults::setText(std::string_view key, std::string_view value) { store(key, JSON(std::string(value))); }
void JSONFileUserDefaults::setData(std::string_view key, const std::vector<std::uint8_t>& value) {
    JSON tagged = JSON::object();
    tagged[dataMember] = base64Encoded(value);
    store(key, std::move(tagged));
}
void JSONFileUserDefaults::remove(std::string_view key) { store(key, JSON()); }

std::optional<std::string> JSONFileUserDefaults::rawValue(std::string_view key) const {
    const std::lock_guard lock(mutex_);
    const auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->dump(-1, ' ', false, JSON::error_handler_t::replace);
}

void JSONFileUserDefaults::setRawValue(std::string_view key, const std::optional<std::string>& json) {
    if (!json) {
        store(key, JSON());
        return;
    }
    JSON value;
    try {
        value = readJSON(*json);
    } catch (const JSONReaderError&) {
        throw std::invalid_argument("not a stored user-defaults value");
    }
    // A null would read back as an unset key, so it is refused like undecodable text.
    if (value.is_null()) throw std::invalid_argument("not a stored user-defaults value");
    store(key, std::move(value));
}

void JSONFileUserDefaults::removePersistentDomain(std::string_view) {
    std::vector<std::string> erased;
    {
        const std::lock_guard lock(mutex_);
        std::error_code error;
        std::filesystem::create_directories(file_.parent_path(), error);
        if (error) throw FileError("created", file_.parent_path(), error.value());
        moveUnreadableFileAsideLocked();
        writeFileAtomically(file_, "{}", 0600);
        for (const auto& [key, value] : values_.items()) erased.push_back(key);
        values_ = JSON::object();
    }
    for (const auto& key : erased) notifyObservers(key);
}

// A null value removes the key. Observers hear the write once the lock is released, and only when
// the stored value changed.
void JSONFileUserDefaults::store(std::string_view key, JSON value) {
    bool changed = true;
    {
        const std::lock_guard lock(mutex_);
        JSON updated = values_;
        const auto found = updated.find(key);
        if (value.is_null()) {
            if (found == updated.end()) return;
            updated.erase(found);
        } else {
            // An equal value is still written, as every write is, but heard by no one.
            changed = found == updated.end() || !holdsSameValue(*found, value);
            updated[std::string(key)] = std::move(value);
        }
        std::error_code error;
        std::filesystem::create_directories(file_.parent_path(), error);
        if (error) throw FileError("created", file_.parent_path(), error.value());
        moveUnreadableFileAsideLocked();
        writeFileAtomically(file_, updated.dump(2, ' ', false, JSON::error_handler_t::replace), 0600);
        values_ = std::move(updated);
    }
    if (changed) notifyObservers(key);
}

}  // namespace korvel
