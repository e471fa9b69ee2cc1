#include "KORVELAnnouncements/AnnouncementEd25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace korvel::AnnouncementEd25519 {

namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// OpenSSL's reason for the last failure on this thread, and the thread's error queue cleared.
std::string lastOpenSSLReason() {
    const unsigned long code = ERR_peek_last_error();
    std::string reason = code == 0 ? "unknown reason" : ERR_reason_error_string(code) ? ERR_reason_error_string(code) : "unknown reason";
    ERR_clear_error();
    return reason;
}

}  // namespace

bool isValidSignature(std::span<const std::uint8_t> publicKey, std::string_view message, std::span<const std::uint8_t> signature) {
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    if (!key) throw AnnouncementEd25519KeyError(lastOpenSSLReason());
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
    // Ed25519 hashes internally: no digest is named, and the message goes in one call.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        ERR_clear_error();
        return false;
    }
    const int result = EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                                        reinterpret_cast<const unsigned char*>(message.data()), message.size());
    ERR_clear_error();
    return result == 1;
}

}  // namespace korvel::AnnouncementEd25519
