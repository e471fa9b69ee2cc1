/*
 * Reveals and hides one saved API key for a settings view. toggle clears the old state, looks the
 * connection up again in the store, reads its key and leaves a revealed key, a failure mark or
 * nothing, but not both. The destructor and toggle share clear for dropping a key.
 */
#include "Application/ProviderSettings/ProviderAPIKeyDisclosure.h"

#include <openssl/crypto.h>

#include "KORVELPlatform/Error.h"
#include "Providers/KORVELClientBoundCredential.h"
#include "Providers/ProviderConnectionStore.h"

namespace korvel {
namespace {

void cleanse(std::string& text) {
    // OPENSSL_cleanse is used because a plain overwrite of memory about to be freed may be
    // optimised away.
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace

ProviderAPIKeyDisclosure::~ProviderAPIKeyDisclosure() { clear(); }

bool ProviderAPIKeyDisclosure::hasSavedKey(const ProviderConnection& connection) {
    return connection.authentication != ProviderConnection::Authentication::none && connection.credentialReference.has_value();
}

void ProviderAPIKeyDisclosure::clear() {
    // reset alone would free the string without overwriting its bytes.
    if (revealed_) cleanse(revealed_->key);
    revealed_.reset();
    failedConnectionID_.reset();
}

void ProviderAPIKeyDisclosure::toggle(const ProviderConnection& connection, const ProviderConnectionStore& store) {
    // Decided before clear, which drops the state this compares with.
    const bool hiding = hasSavedKey(connection) && revealed_ && revealed_->id == connection.id && revealed_->version == connection.version;
    clear();
    if (hiding) return;
    const std::optional<ProviderConnection> stored = store.connection(connection.id);
    if (!stored || stored->version != connection.version || !hasSavedKey(*stored)) return;
    std::optional<std::string> key;
    try {
        key = store.credential(*stored, "");
    } catch (const Error&) {
        key.reset();
    }
    const bool valid = key && KORVELClientBoundCredential::isValidSecret(*key);
    // Copied, not moved: a short key moved out of its string would leave its bytes behind.
    if (valid) revealed_ = Revealed{stored->id, stored->version, *key};
    // The local copy is overwritten whether or not it passed the check.
    if (key) cleanse(*key);
    if (!valid) failedConnectionID_ = stored->id;
}

}  // namespace korvel
