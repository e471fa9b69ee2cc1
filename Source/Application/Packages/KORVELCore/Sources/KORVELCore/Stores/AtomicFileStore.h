#pragma once

// Whole files under one root, written so that a reader never sees a half-written file, each
// write answered with a record of the file's size and SHA-256 that a later read must match.
// One call at a time per store (calls are serialised inside); two stores over one root do not
// coordinate.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELPlatform/Error.h"

namespace korvel {

// What a write stored. `relativePath` is kept exactly as the caller passed it (not normalised).
struct StoredFileRecord {
    std::string relativePath;
    std::int64_t byteCount = 0;
    std::string sha256;  // 64 lower-case hexadecimal characters

    friend bool operator==(const StoredFileRecord&, const StoredFileRecord&) = default;
};

// Decoding requires the three keys and ignores others.
JSON toJSON(const StoredFileRecord& record);
void fromJSON(const JSON& json, StoredFileRecord& out);

// No text of its own; callers choose the words.
class AtomicFileStoreError final : public Error {
public:
    enum class Case { invalidRelativePath, integrityMismatch };
    explicit AtomicFileStoreError(Case kind) : case_(kind) {}
    Case kind() const { return case_; }
    std::string description() const override;
    friend bool operator==(const AtomicFileStoreError& a, const AtomicFileStoreError& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

class AtomicFileStore final {
public:
    // Keeps the root with its "." and ".." segments removed by their text. Touches nothing.
    explicit AtomicFileStore(const std::filesystem::path& rootURL);

    const std::filesystem::path& rootURL() const { return rootURL_; }

    // Creates missing parent folders, writes a temporary sibling, flushes it to disk, renames it
    // over the destination and flushes the folder. On failure the temporary file is removed and an
    // earlier file at the destination is left as it was. Throws AtomicFileStoreError
    // (invalidRelativePath, before touching anything: empty, absolute, holding a NUL, or leaving
    // the root) or FileError / std::filesystem errors.
    StoredFileRecord write(std::string_view bytes, std::string_view relativePath);

    // The file's bytes, only when their count and lower-case digest equal the record's exactly.
    // Throws AtomicFileStoreError or FileError.
    std::string read(const StoredFileRecord& record);

private:
    std::filesystem::path resolve(std::string_view relativePath) const;

    std::filesystem::path rootURL_;
    std::mutex mutex_;
};

}  // namespace korvel

template <>
struct std::hash<korvel::StoredFileRecord> {
    std::size_t operator()(const korvel::StoredFileRecord& record) const noexcept;
};
