/*
 * Computes SHA-256 through OpenSSL's EVP interface, with the context hidden in `State` so that the
 * header needs no OpenSSL. Data flows from `update` into the context and leaves once through
 * `finalize`; the static helpers run that whole sequence on a temporary object. Failed OpenSSL
 * calls surface as exceptions.
 */
#include "KORVELPlatform/SHA256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace korvel {

struct SHA256::State {
    EVP_MD_CTX* context = nullptr;
    // Freeing a null context does nothing, so this also holds when the allocation failed.
    ~State() { EVP_MD_CTX_free(context); }
};

SHA256::SHA256() : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
        // The destructor of SHA256 does not run after this throw, but the finished member `state_`
        // is destroyed and frees the context.
        throw std::bad_alloc();
    }
}

// Defaulted here because unique_ptr needs the complete `State` to delete it.
SHA256::~SHA256() = default;
SHA256::SHA256(SHA256&&) noexcept = default;
SHA256& SHA256::operator=(SHA256&&) noexcept = default;

void SHA256::update(const void* bytes, std::size_t count) {
    // An empty string_view may carry a null pointer, which thus never reaches OpenSSL.
    if (count == 0) return;
    if (EVP_DigestUpdate(state_->context, bytes, count) != 1) throw std::runtime_error("SHA-256 update failed");
}

SHA256::Digest SHA256::finalize() {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 || length != digest.size()) {
        throw std::runtime_error("SHA-256 finalisation failed");
    }
    return digest;
}

std::string SHA256::finalizeHex() { return hexText(finalize()); }

SHA256::Digest SHA256::digest(std::string_view bytes) {
    SHA256 hash;
    hash.update(bytes);
    return hash.finalize();
}

std::string SHA256::hex(std::string_view bytes) { return hexText(digest(bytes)); }

std::string SHA256::hexText(const Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(64, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        // High half first: the byte 0xAB becomes "ab" and 0x0F becomes "0f".
        text[2 * i] = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 0x0F];
    }
    return text;
}

bool SHA256::isValidHex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace korvel
