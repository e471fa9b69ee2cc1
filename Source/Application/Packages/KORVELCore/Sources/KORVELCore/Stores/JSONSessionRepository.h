#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "KORVELCore/Stores/SessionRepository.h"

namespace korvel {

// Sessions kept in one JSON file: an array of Session objects in repository order, indented, keys
// sorted, times as ISO-8601 UTC text in whole seconds ("2025-03-01T09:30:00Z"), so a Session read
// back has its times cut to whole seconds. No header, version or checksum.
//
// Every call reads the whole file; every change rewrites it whole, atomically (a reader or a crash
// sees the old file or the new one, never a mix). Nothing is cached between calls. A missing file
// lists as empty; a file that exists but cannot be read or decoded (an empty one too) fails every
// operation with the reader's or decoder's error and is never overwritten. Errors pass through
// unchanged, except that text that cannot be written as JSON (invalid UTF-8) fails as an
// EncodingError instead of being replaced.
//
// Thread-safe: calls on one object run one at a time. Two objects on one file do not coordinate.
// The file is created readable by its owner only.
class JSONSessionRepository final : public SessionRepository {
public:
    // Touches no file.
    explicit JSONSessionRepository(std::filesystem::path fileURL) : fileURL_(std::move(fileURL)) {}
    JSONSessionRepository(const JSONSessionRepository&) = delete;
    JSONSessionRepository& operator=(const JSONSessionRepository&) = delete;

    const std::filesystem::path& fileURL() const { return fileURL_; }

    // In file order.
    std::vector<KORVELSession> sessions() override;
    // Replaces the first Session with the same id in place, or appends.
    void save(const KORVELSession& session) override;
    // Removes every Session with this id; writes the file even when none matched, so on a missing
    // file it creates the parent folders and a file holding [].
    void deleteSession(const UUID& id) override;

private:
    std::vector<KORVELSession> load() const;
    void write(const std::vector<KORVELSession>& sessions) const;

    const std::filesystem::path fileURL_;
    std::mutex mutex_;
};

// The file's text for `sessions`, and its reading; exposed for tests and tools.
std::string encodeSessionFile(const std::vector<KORVELSession>& sessions);
std::vector<KORVELSession> decodeSessionFile(std::string_view text);

}  // namespace korvel
