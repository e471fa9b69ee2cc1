#include "KORVELCore/Stores/JSONSessionRepository.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "KORVELPlatform/AtomicFile.h"

namespace korvel {

std::string encodeSessionFile(const std::vector<KORVELSession>& sessions) {
    const ScopedDateCodingForm iso8601(DateCodingForm::iso8601);
    const JSON document = toJSON(sessions);  // nlohmann objects keep their keys sorted
    try {
        return document.dump(2, ' ', false, JSON::error_handler_t::strict) + "\n";
    } catch (const JSON::type_error& error) {
        // Replacing bad bytes would silently change the user's text on every save.
        throw EncodingError(error.what());
    }
}

std::vector<KORVELSession> decodeSessionFile(std::string_view text) {
    const ScopedDateCodingForm iso8601(DateCodingForm::iso8601);
    return decodeJSONText<std::vector<KORVELSession>>(text);
}

std::vector<KORVELSession> JSONSessionRepository::load() const {
    struct stat status {};
    if (::lstat(fileURL_.c_str(), &status) != 0) {
        // Only a missing file means "no Sessions"; any other failure (a folder we may not search)
        // must not read as an empty store that the next save would then overwrite.
        if (errno == ENOENT) return {};
        throw FileError("opened", fileURL_, errno);
    }
    return decodeSessionFile(readWholeFile(fileURL_));
}

void JSONSessionRepository::write(const std::vector<KORVELSession>& sessions) const {
    if (const auto folder = fileURL_.parent_path(); !folder.empty()) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) throw FileError("created", folder, error.value());
    }
    writeFileAtomically(fileURL_, encodeSessionFile(sessions), 0600);
}

std::vector<KORVELSession> JSONSessionRepository::sessions() {
    const std::lock_guard lock(mutex_);
    return load();
}

void JSONSessionRepository::save(const KORVELSession& session) {
    const std::lock_guard lock(mutex_);
    auto sessions = load();
    const auto found = std::find_if(sessions.begin(), sessions.end(), [&](const auto& stored) { return stored.id == session.id; });
    if (found != sessions.end()) {
        *found = session;
    } else {
        sessions.push_back(session);
    }
    write(sessions);
}

void JSONSessionRepository::deleteSession(const UUID& id) {
    const std::lock_guard lock(mutex_);
    auto sessions = load();
    std::erase_if(sessions, [&](const auto& stored) { return stored.id == id; });
    write(sessions);
}

}  // namespace korvel
