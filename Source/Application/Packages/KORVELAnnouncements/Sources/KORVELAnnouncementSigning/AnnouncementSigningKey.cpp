/*
 * Holds an OpenSSL Ed25519 key and signs announcement feeds with it. A key enters through generate
 * or fromPEM, which hand the raw pointer to the object that will free it; the const methods export
 * it or sign with it. announcementSignedFeed joins this to the decoder and canonicaliser: it
 * checks the document, signs its canonical bytes, adds the signature and checks the result.
 */
#include "KORVELAnnouncementSigning/AnnouncementSigningKey.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "KORVELAnnouncements/AnnouncementCanonicaliser.h"
#include "KORVELAnnouncements/AnnouncementEd25519.h"
#include "KORVELAnnouncements/AnnouncementManifestDecoder.h"
#include "KORVELCore/Foundation/Base64.h"

namespace korvel {

namespace {

// Takes the newest queued error for the message, then empties the queue so that a later failure
// cannot report this one. With nothing queued, `code` is 0 and the message ends in "unknown
// reason".
[[noreturn]] void failWithOpenSSLReason(const char* what) {
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
    ERR_clear_error();
    throw AnnouncementSigningError(std::string(what) + ": " + (reason ? reason : "unknown reason"));
}

struct BIODeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

void AnnouncementSigningKey::KeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

AnnouncementSigningKey::~AnnouncementSigningKey() = default;

AnnouncementSigningKey AnnouncementSigningKey::generate() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (key == nullptr) failWithOpenSSLReason("cannot generate an Ed25519 key");
    return AnnouncementSigningKey(key);
}

AnnouncementSigningKey AnnouncementSigningKey::fromPEM(std::string_view pem) {
    std::unique_ptr<BIO, BIODeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) failWithOpenSSLReason("cannot read the private key");
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (key == nullptr) failWithOpenSSLReason("cannot read the private key");
    // `key` is still a raw pointer here, so this path frees it by hand before throwing; on success
    // the returned object takes it over.
    if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        throw AnnouncementSigningError("the private key is not an Ed25519 key");
    }
    return AnnouncementSigningKey(key);
}

std::string AnnouncementSigningKey::privateKeyPEM() const {
    std::unique_ptr<BIO, BIODeleter> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        failWithOpenSSLReason("cannot write the private key");
    }
    // `data` points into the BIO's own buffer and has no terminator, so the text is copied by
    // length before the BIO is freed on return.
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::vector<std::uint8_t> AnnouncementSigningKey::publicKey() const {
    std::vector<std::uint8_t> bytes(AnnouncementEd25519::publicKeyBytes);
    // Goes in as the buffer's size and comes back as the bytes written; anything but a full key is
    // a failure.
    std::size_t length = bytes.size();
    if (EVP_PKEY_get_raw_public_key(key_.get(), bytes.data(), &length) != 1 || length != bytes.size()) {
        failWithOpenSSLReason("cannot read the public key");
    }
    return bytes;
}

std::string AnnouncementSigningKey::publicKeyFile(const std::string& keyID) const {
    const JSON file{{"algorithm", "Ed25519"}, {"keyID", keyID}, {"publicKey", base64Encoded(publicKey())}};
    return file.dump(2) + "\n";
}

std::vector<std::uint8_t> AnnouncementSigningKey::sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
    std::vector<std::uint8_t> signature(AnnouncementEd25519::signatureBytes);
    std::size_t length = signature.size();
    // Ed25519 does its own hashing, so the digest argument is null and the whole message goes
    // through one EVP_DigestSign call.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        length != signature.size()) {
        failWithOpenSSLReason("cannot sign");
    }
    return signature;
}

std::string announcementSignedFeed(std::string_view document, const AnnouncementSigningKey& key, const std::string& keyID) {
    AnnouncementManifestDecoder::decode(document);
    // An earlier signature is dropped here, so signing a signed feed again replaces it and covers
    // the same bytes.
    const std::string signedBytes = AnnouncementCanonicaliser::canonicalBytes(document);
    JSON canonical = readJSON(signedBytes, AnnouncementManifestDecoder::readOptions);
    // Added after signing, so the signature does not cover itself; canonicalBytes removes this
    // member again and returns exactly `signedBytes` for the result.
    canonical["signature"] = {{"algorithm", "Ed25519"}, {"keyID", keyID}, {"value", base64Encoded(key.sign(signedBytes))}};
    std::string signedFeed = AnnouncementCanonicaliser::canonicalText(canonical);
    // A key identifier the decoder refuses would make a feed no reader takes.
    AnnouncementManifestDecoder::decode(signedFeed);
    return signedFeed;
}

}  // namespace korvel
