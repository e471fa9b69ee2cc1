#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// One public key a feed signature may be checked with: the identifier a signature names and the
// 32 raw Ed25519 key bytes. Equal when both fields are.
struct AnnouncementTrustedKey {
    std::string keyID;
    std::vector<std::uint8_t> publicKey;

    // The key from strict standard Base64 of exactly 32 bytes; the identifier is taken as given.
    // Throws AnnouncementDecodingError `invalid` "public key must be 32 bytes base64".
    static AnnouncementTrustedKey fromBase64(std::string keyID, std::string_view publicKeyBase64);
    // The key from a public key file: a JSON object with "algorithm" ("Ed25519"), "keyID" and
    // "publicKey" (Base64), other members ignored. Throws AnnouncementDecodingError `invalid`
    // "public key file malformed", or the Base64 message above.
    static AnnouncementTrustedKey fromPublicKeyFile(std::string_view publicKeyFile);

    const std::string& id() const { return keyID; }

    friend bool operator==(const AnnouncementTrustedKey&, const AnnouncementTrustedKey&) = default;
};

}  // namespace korvel
