#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "KORVELPlatform/Error.h"

namespace korvel {

// OpenSSL refused to build an Ed25519 public key; carries OpenSSL's own reason.
class AnnouncementEd25519KeyError final : public Error {
public:
    explicit AnnouncementEd25519KeyError(std::string reason) : reason_(std::move(reason)) {}
    std::string description() const override { return "ed25519 public key refused: " + reason_; }
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

// Pure Ed25519 (RFC 8032) through OpenSSL 3's EVP interface. Any thread.
namespace AnnouncementEd25519 {

inline constexpr std::size_t publicKeyBytes = 32;
inline constexpr std::size_t signatureBytes = 64;

// Whether `signature` is a valid Ed25519 signature of all of `message` under the raw 32-byte
// `publicKey`. A signature of the wrong length is simply not valid. Throws
// AnnouncementEd25519KeyError when OpenSSL refuses the key.
bool isValidSignature(std::span<const std::uint8_t> publicKey, std::string_view message, std::span<const std::uint8_t> signature);

}  // namespace AnnouncementEd25519

}  // namespace korvel
