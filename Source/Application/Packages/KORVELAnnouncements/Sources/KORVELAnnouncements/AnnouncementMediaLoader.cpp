/*
 * Serves a media file from disk while the copy there still matches its declared length and digest,
 * and otherwise downloads, checks and saves it. The cache name is derived first, since both the
 * lookup and the destination depend on it. Cached and downloaded bytes pass through the same
 * verification, and a download is stored only after its host, type, length and digest have been
 * checked. What calls share is the cache folder on disk.
 */
#include "KORVELAnnouncements/AnnouncementMediaLoader.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "KORVELAnnouncements/AnnouncementHTTPRules.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/SHA256.h"

namespace korvel {

namespace {

// True for empty text, so the caller has to check the length itself.
bool isLowerHex(std::string_view text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string asciiLowercased(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// "<sha>.<ext>" for a content-addressed media path, none for any other.
std::optional<std::string> cacheName(const AnnouncementFeedEndpoint& endpoint, const AnnouncementMedia& media) {
    constexpr std::string_view prefix = "/media/";
    if (endpoint.mediaPathPrefix != prefix || !media.path.starts_with(prefix)) return std::nullopt;
    const std::string_view name = std::string_view(media.path).substr(prefix.size());
    // 64 digits, the dot and at least one extension character make 66; testing the size first
    // keeps name[64] and both substr calls in range.
    if (name.size() < 66 || name[64] != '.' || !isLowerHex(name.substr(0, 64))) return std::nullopt;
    const std::string_view extension = name.substr(65);
    // Either kind will do, as the record does not carry one. An exact table match also keeps
    // slashes out of the name, so the file lands directly in the cache folder.
    if (!announcementMediaType(AnnouncementMediaKind::image, extension) && !announcementMediaType(AnnouncementMediaKind::video, extension)) {
        return std::nullopt;
    }
    return std::string(name);
}

void store(const std::filesystem::path& folder, const std::filesystem::path& destination, std::string_view bytes) {
    createFolders(folder, 0700);
    AtomicWriteOptions options;
    options.mode = 0600;
    // A random name for each write keeps two simultaneous saves of the same media from sharing a
    // temporary file.
    options.temporaryName = "." + UUID::random().uuidString() + ".tmp";
    bool renaming = false;
    options.afterStep = [&](AtomicWriteStep step) {
        if (step == AtomicWriteStep::temporarySynced) renaming = true;
    };
    try {
        // Made O_EXCL with exactly 0600, removed on any failure.
        writeFileAtomically(destination, bytes, options);
    } catch (const FileError&) {
        // Only a failure after the temporary file was synced becomes a media error; earlier ones,
        // such as a failed write, stay FileError.
        if (renaming) throw AnnouncementMediaError::network("verified media could not be saved");
        throw;
    }
}

}  // namespace

std::filesystem::path AnnouncementMediaLoader::defaultCache(const std::filesystem::path& applicationSupport) {
    return applicationSupport / "KORVELTessary" / "Announcements" / "MediaCache";
}

std::optional<std::filesystem::path> AnnouncementMediaLoader::cachedFile(const AnnouncementMedia& media) const {
    const auto name = cacheName(endpoint, media);
    if (!name) return std::nullopt;
    std::filesystem::path file = cacheDirectory / *name;
    struct stat status{};
    // lstat does not follow links, so a dangling link counts as an entry. Any lstat failure, not
    // just a missing file, reads as no entry.
    if (::lstat(file.c_str(), &status) != 0) return std::nullopt;
    return file;
}

std::optional<AnnouncementMediaError> AnnouncementMediaLoader::verify(std::string_view bytes, const AnnouncementMedia& media) const {
    // Comparing lengths first avoids hashing bytes that cannot match, and reports a truncated body
    // as a length mismatch rather than a hash mismatch.
    if (static_cast<std::int64_t>(bytes.size()) != media.byteLength) {
        return AnnouncementMediaError::lengthMismatch(media.byteLength, static_cast<std::int64_t>(bytes.size()));
    }
    if (SHA256::hex(bytes) != media.sha256) return AnnouncementMediaError::of(AnnouncementMediaError::Kind::hashMismatch);
    return std::nullopt;
}

// Takes the media by value because the coroutine still reads it after the co_await, when a
// caller's object could be gone.
Task<std::filesystem::path> AnnouncementMediaLoader::load(AnnouncementMedia media) const {
    const auto name = cacheName(endpoint, media);
    if (!name) throw AnnouncementMediaError::of(AnnouncementMediaError::Kind::invalidPath);
    const std::filesystem::path destination = cacheDirectory / *name;
    // verify returns an error or none, so "!" means the copy is good. A mismatch is dropped here,
    // and the download below replaces the file.
    if (const auto cached = cachedFile(media)) {
        // A copy that cannot be read fails the load: it is not silently downloaded over.
        if (!verify(readWholeFile(*cached), media)) co_return *cached;
    }
    const auto url = endpoint.mediaURL(media);
    if (!url) throw AnnouncementMediaError::of(AnnouncementMediaError::Kind::invalidPath);
    const AnnouncementMediaFetchResult fetched = co_await fetcher->fetch(*url, media.byteLength);
    if (fetched.finalHost && *fetched.finalHost != endpoint.host()) throw AnnouncementMediaError::of(AnnouncementMediaError::Kind::redirectRejected);
    const std::string served = announcementMediaTypeEssence(fetched.contentType);
    // The declared type is only lowercased while the served one also loses its parameters: a
    // declared "image/PNG" matches a served "image/png; q=1".
    if (served != asciiLowercased(media.mimeType)) throw AnnouncementMediaError::mimeTypeMismatch(media.mimeType, served);
    if (auto error = verify(fetched.data, media)) throw *error;
    store(cacheDirectory, destination, fetched.data);
    co_return destination;
}

void AnnouncementMediaLoader::clearCache() const {
    std::error_code error;
    // The error_code overload lets a failure reach the caller as FileError with the folder and
    // error number.
    std::filesystem::remove_all(cacheDirectory, error);
    if (error && error != std::errc::no_such_file_or_directory) throw FileError("removed", cacheDirectory, error.value());
}

}  // namespace korvel
