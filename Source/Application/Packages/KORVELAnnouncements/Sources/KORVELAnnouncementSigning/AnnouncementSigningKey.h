#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELPlatform/Error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace korvel {

// OpenSSL failed to make, read or use a private key; carries OpenSSL's reason.
class AnnouncementSigningError final : public Error {
public:
    explicit AnnouncementSigningError(std::string reason) : reason_(std::move(reason)) {}
    std::string description() const override { return reason_; }

private:
    std::string reason_;
};

// An Ed25519 private key of the feed's publisher, for the signing program and the tests only;
// the application never holds one. Move-only; any thread.
class AnnouncementSigningKey final {
public:
    // A new key from OpenSSL's generator.
    static AnnouncementSigningKey generate();
    // The key of an unencrypted PKCS #8 PEM text, as `privateKeyPEM` writes it.
    static AnnouncementSigningKey fromPEM(std::string_view pem);

    AnnouncementSigningKey(AnnouncementSigningKey&&) noexcept = default;
    AnnouncementSigningKey& operator=(AnnouncementSigningKey&&) noexcept = default;
    ~AnnouncementSigningKey();

    std::string privateKeyPEM() const;
    // The 32 raw public key bytes.
    std::vector<std::uint8_t> publicKey() const;
    // The public key file: {"algorithm":"Ed25519","keyID":<keyID>,"publicKey":<Base64>}.
    std::string publicKeyFile(const std::string& keyID) const;
    // The 64-byte Ed25519 signature of all of `message`.
    std::vector<std::uint8_t> sign(std::string_view message) const;

private:
    struct KeyDeleter {
        void operator()(EVP_PKEY* key) const;
    };
    explicit AnnouncementSigningKey(EVP_PKEY* key) : key_(key) {}

    std::unique_ptr<EVP_PKEY, KeyDeleter> key_;
};

// The signed form of a feed document: the strict decoder must accept `document` (its error is
// thrown unchanged otherwise); the result is its canonical bytes with a "signature" member of
// `keyID` and the signature of those bytes added, written canonically as a whole.
std::string announcementSignedFeed(std::string_view document, const AnnouncementSigningKey& key, const std::string& keyID);

}  // namespace korvel
