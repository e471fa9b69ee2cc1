#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELPlatform/Error.h"
#include "KORVELPlatform/SHA256.h"

namespace korvel {

class KORVELBoundedFileHashError final : public Error {
public:
    enum class Case {
        openFailed,
        metadataUnavailable,
        uncachedIOUnavailable,
        readFailed,
        notRegularFile,
        fileChanged,
        incompleteRead,
        sessionClosed,
    };

    KORVELBoundedFileHashError(Case kind, int errorNumber = 0) : case_(kind), errorNumber_(errorNumber) {}
    Case kind() const { return case_; }
    // The system's error number for the first four cases, 0 otherwise.
    int errorNumber() const { return errorNumber_; }
    std::string description() const override;

    friend bool operator==(const KORVELBoundedFileHashError& a, const KORVELBoundedFileHashError& b) {
        return a.case_ == b.case_ && a.errorNumber_ == b.errorNumber_;
    }

private:
    Case case_;
    int errorNumber_;
};

// The SHA-256 of one file on disk, computed in 1 MiB steps that the caller drives, with proof
// that the bytes hashed are those of one unchanged ordinary file. The file is opened beneath a
// trusted folder without following any symbolic link on the way (the folder itself may sit
// behind links), reads do not keep the file in the page cache, reading stops at the size the
// file had when opened, and the identity of the descriptor and of the path are compared at the
// end. One caller at a time; no locks.
class KORVELBoundedFileHashSession final {
public:
    struct Identity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::uint16_t mode = 0;
        std::uint64_t sizeBytes = 0;
        std::int64_t modifiedSeconds = 0;
        std::int64_t modifiedNanoseconds = 0;
        std::int64_t changedSeconds = 0;
        std::int64_t changedNanoseconds = 0;

        friend bool operator==(const Identity&, const Identity&) = default;
    };

    static constexpr std::size_t bufferByteCount = 1048576;

    // Switches a descriptor to uncached reads; returns 0 or an error number. Replaceable so
    // tests can stand in for a device that refuses.
    using UncachedReadSwitch = std::function<int(int descriptor)>;

    // Opens `relativePath` beneath `trustedRoot`. Fails with KORVELBoundedFileHashError.
    KORVELBoundedFileHashSession(const std::filesystem::path& trustedRoot, const std::filesystem::path& relativePath,
                                 std::optional<std::uint64_t> expectedByteCount = std::nullopt,
                                 const UncachedReadSwitch& uncachedReads = {});
    ~KORVELBoundedFileHashSession();
    KORVELBoundedFileHashSession(const KORVELBoundedFileHashSession&) = delete;
    KORVELBoundedFileHashSession& operator=(const KORVELBoundedFileHashSession&) = delete;

    // Hashes the next chunk; true when bytes were hashed, false at the end of the file.
    bool readNextChunk();
    // Checks the identity again and gives the digest as 64 lower-case hex digits. Calling it
    // again gives the same text.
    std::string finalize();

    const Identity& identityBefore() const { return identityBefore_; }
    const std::optional<Identity>& identityAfter() const { return identityAfter_; }
    std::uint64_t bytesRead() const { return bytesRead_; }

private:
    std::filesystem::path trustedRoot_;
    std::filesystem::path relativePath_;
    int descriptor_ = -1;
    Identity identityBefore_;
    std::optional<Identity> identityAfter_;
    std::uint64_t bytesRead_ = 0;
    std::unique_ptr<std::uint8_t[]> buffer_;
    SHA256 hash_;
    bool eof_ = false;
    std::optional<std::string> finalDigest_;
};

JSON toJSON(const KORVELBoundedFileHashSession::Identity& identity);
void fromJSON(const JSON& json, KORVELBoundedFileHashSession::Identity& out);

}  // namespace korvel
