#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "KORVELPlatform/Error.h"
#include "Providers/KORVELClientConnectionsBackupPayload.h"

// One small file that carries the Client connections out of the application and back, apart
// from the other backups. Plain mode holds the payload's JSON in the clear with a SHA-256 that
// detects damage, and never an API key; password mode seals the JSON with AES-256-GCM under a
// PBKDF2-HMAC-SHA256 key, the header authenticated with it, and may carry API keys.
//
// Layout: magic (21) ‖ version 0x01 ‖ mode, then
//   plain:    JSON (n) ‖ SHA-256 of everything before it (32)                    — 55 + n bytes
//   password: rounds (4, big-endian) ‖ salt (16) ‖ nonce (12) ‖ ciphertext (n) ‖ tag (16)
//             with bytes 0–42 as associated data                                 — 71 + n bytes
//
// Stateless and synchronous; every operation may run on any thread. Buffers holding the clear
// JSON, the key or the password's bytes are wiped when done with, on failure too.
namespace korvel::KORVELClientConnectionsArchive {

// "KORVEL-CLIENT-BACKUP" and a line feed.
const std::string& magic();
inline constexpr std::uint8_t formatVersion = 1;
inline constexpr std::size_t digestSize = 32;
inline constexpr std::size_t saltLength = 16;
inline constexpr std::size_t keyLength = 32;
inline constexpr std::size_t nonceLength = 12;
inline constexpr std::size_t tagLength = 16;
inline constexpr std::uint32_t roundsWritten = 600'000;
inline constexpr std::uint32_t minimumRoundsRead = 600'000;
inline constexpr std::uint32_t maximumRoundsRead = 2'000'000;
inline constexpr std::size_t maximumPayloadJSONBytes = 4'194'304;
inline constexpr std::size_t minimumFileBytes = 24;
inline constexpr std::size_t maximumFileBytes = 4'194'432;
inline constexpr std::size_t minimumPasswordCharacters = 12;
inline constexpr std::size_t maximumPasswordBytes = 1'024;
inline constexpr std::string_view temporaryFilePrefix = ".korvel-client-backup-";
inline constexpr std::string_view fileExtension = "korvelclientbackup";

// The mode byte at offset 22.
enum class Mode : std::uint8_t { plain = 0, password = 1 };

struct ReadResult {
    KORVELClientConnectionsBackupPayload payload;  // validated
    // Only a password-mode file opened with its password; a plain file's digest proves nothing
    // about who wrote it.
    bool archiveAuthenticated = false;

    friend bool operator==(const ReadResult&, const ReadResult&) = default;
};

// The archive's own failures; each case has one fixed text.
class ArchiveError final : public Error {
public:
    enum class Case {
        invalidArchive,
        passwordRequired,
        invalidPassword,
        authenticationFailed,
        cryptographyUnavailable,
        destinationExists,
        verificationFailed,
    };

    explicit ArchiveError(Case kind) : case_(kind) {}
    Case kind() const { return case_; }
    std::string description() const override;

    friend bool operator==(const ArchiveError& a, const ArchiveError& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

// Told the name of a step `write` reached: "read back" once the temporary file was read back and
// decoded to an equal payload. Tests stop there; production passes none.
using StepObserver = std::function<void(std::string_view)>;

// Writes `payload` as a new file at `destination` (password mode with a password, plain without)
// and verifies it before it takes its name: the bytes go to a 0600 temporary file beside it,
// are flushed, read back and decoded, and only then renamed into place without ever replacing
// anything. Throws ArchiveError, FileError with the failed call's errno, CancellationError (a
// stop requested before it starts or before the rename) and the payload's ProviderClientError.
void write(const KORVELClientConnectionsBackupPayload& payload, const std::filesystem::path& destination,
           const std::optional<std::string>& password, const std::stop_token& stop = {}, const StepObserver& observer = {});

// The bytes of the file at `file`, opened without following a symbolic link, within the size
// bounds. Throws FileError (a link: ELOOP) and ArchiveError::invalidArchive.
std::string readFile(const std::filesystem::path& file);

// The mode of a file's bytes, from the common header only. Throws invalidArchive.
Mode mode(std::string_view bytes);

// The payload of a file's bytes. Throws ArchiveError and the payload's ProviderClientError.
ReadResult decode(std::string_view bytes, const std::optional<std::string>& password);

// At least 12 user-perceived characters and at most 1,024 UTF-8 bytes in NFC, not only white space.
bool isValidPassword(std::string_view password);

// The steps the operations above are built from.
namespace detail {

using Key = std::array<unsigned char, keyLength>;

std::string encode(const KORVELClientConnectionsBackupPayload& payload, const std::optional<std::string>& password);
// The caller wipes the key. Throws cryptographyUnavailable.
Key deriveKey(std::string_view password, std::string_view salt, std::uint32_t rounds);
std::string freshSalt();
// Reads `name` inside the folder open as `directory`, as `readFile` does.
std::string readFile(int directory, const std::string& name);

}  // namespace detail

}  // namespace korvel::KORVELClientConnectionsArchive

template <>
struct std::hash<korvel::KORVELClientConnectionsArchive::ArchiveError> {
    std::size_t operator()(const korvel::KORVELClientConnectionsArchive::ArchiveError& error) const noexcept {
        return std::hash<int>()(static_cast<int>(error.kind()));
    }
};
