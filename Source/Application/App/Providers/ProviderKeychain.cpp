/*
 * Stores, reads, removes and lists credentials as keyring items through libsecret's blocking
 * calls, each item found by the schema, the service name and the reference's `uuidString()`.
 * Reading and writing share one lookup that keeps "no item" apart from "the service failed".
 * Reading treats both as unavailable, whereas writing goes on only when there is neither an item
 * nor a failure. GLib errors end here: they are freed and replaced by a ProviderClientError with
 * the text of the operation that failed.
 */
#include "Providers/ProviderKeychain.h"

#include <libsecret/secret.h>

#include <memory>
#include <optional>
#include <vector>

#include "KORVELCore/Foundation/UnicodeText.h"
#include "Providers/ProviderClientError.h"

namespace korvel {
namespace {

// libsecret takes the schema by pointer, so it is a static that outlives each call. The entry with
// a null name ends the attribute list.
const SecretSchema* credentialSchema() {
    static const SecretSchema schema = {
        "app.korvel.Tessary.ProviderCredential",
        SECRET_SCHEMA_NONE,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

struct ValueRelease {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValueHandle = std::unique_ptr<SecretValue, ValueRelease>;

// `unique_ptr` skips its deleter for a null pointer, so `g_error_free` runs only when a call did
// set an error.
struct ErrorRelease {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorHandle = std::unique_ptr<GError, ErrorRelease>;

// The item under the reference: none when there is none; throws nothing, and reports a failure
// of the service through `failed`.
ValueHandle lookup(const std::string& service, const std::string& account, bool& failed) {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(credentialSchema(), nullptr, &error, "service", service.c_str(), "account",
                                                            account.c_str(), nullptr);
    const ErrorHandle owned(error);
    // Tests the raw pointer while `owned` still holds the error; the error is freed on return, so
    // only this flag reaches the caller.
    failed = error != nullptr;
    return ValueHandle(value);
}

}  // namespace

std::string ProviderKeychain::read(const UUID& reference) const {
    bool failed = false;
    const ValueHandle value = lookup(service_, reference.uuidString(), failed);
    if (failed || !value) throw ProviderClientError::invalid(unavailableText());
    gsize length = 0;
    // The bytes belong to `value` and are copied into `text` before the handle releases them. The
    // explicit length keeps any zero byte inside the secret.
    const gchar* bytes = secret_value_get(value.get(), &length);
    if (bytes == nullptr || length > maximumStoredBytes) throw ProviderClientError::invalid(unavailableText());
    std::string text(bytes, length);
    if (!unicode::isValidUTF8(text)) throw ProviderClientError::invalid(unavailableText());
    return text;
}

void ProviderKeychain::write(std::string_view text, const UUID& reference) {
    checkStorable(text);
    const std::string account = reference.uuidString();
    bool failed = false;
    // The order of the operands matters: `lookup` sets `failed`, which is then read. A failed
    // lookup also refuses the write, because it cannot show that the reference is free.
    if (lookup(service_, account, failed) || failed) throw ProviderClientError::invalid(saveFailedText());

    // The length is passed along because a `string_view` need not end in a zero byte.
    const ValueHandle value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
    GError* error = nullptr;
    const gboolean stored = secret_password_store_binary_sync(credentialSchema(), SECRET_COLLECTION_DEFAULT, "KORVEL Tessary Client credential",
                                                              value.get(), nullptr, &error, "service", service_.c_str(), "account",
                                                              account.c_str(), nullptr);
    const ErrorHandle owned(error);
    if (!stored || error != nullptr) throw ProviderClientError::invalid(saveFailedText());
}

void ProviderKeychain::remove(const UUID& reference) {
    const std::string account = reference.uuidString();
    GError* error = nullptr;
    // False without an error means there was nothing to remove, which is success.
    (void)secret_password_clear_sync(credentialSchema(), nullptr, &error, "service", service_.c_str(), "account", account.c_str(), nullptr);
    const ErrorHandle owned(error);
    if (error != nullptr) throw ProviderClientError::invalid(removeFailedText());
}

// Lists the references that have an item under this service name, in the order the search returns
// them. An item that does not fit is skipped, while a failed search throws, so an empty list means
// that nothing matched.
std::vector<UUID> ProviderKeychain::references() const {
    GError* error = nullptr;
    // Without SECRET_SEARCH_LOAD_SECRETS no secret crosses D-Bus; attributes are readable even
    // while an item's collection is locked.
    GList* found = secret_password_search_sync(credentialSchema(), SECRET_SEARCH_ALL, nullptr, &error, "service", service_.c_str(), nullptr);
    const ErrorHandle owned(error);
    // Owns both the list and its items: each element holds an object reference that has to be
    // dropped along with the list node.
    const std::unique_ptr<GList, void (*)(GList*)> items(found, [](GList* list) { g_list_free_full(list, g_object_unref); });
    if (error != nullptr) throw ProviderClientError::invalid(unavailableText());
    std::vector<UUID> references;
    for (GList* item = items.get(); item != nullptr; item = item->next) {
        GHashTable* attributes = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(item->data));
        if (attributes == nullptr) continue;
        // The attribute table is a new reference for each item. `service` and `account` point into
        // it, so it has to live until the end of the pass.
        const std::unique_ptr<GHashTable, void (*)(GHashTable*)> ownedAttributes(attributes, g_hash_table_unref);
        const auto* service = static_cast<const gchar*>(g_hash_table_lookup(attributes, "service"));
        const auto* account = static_cast<const gchar*>(g_hash_table_lookup(attributes, "account"));
        if (service == nullptr || account == nullptr || service_ != service) continue;
        const std::string text(account);
        const auto reference = UUID::parse(text);
        // Accepts only the exact spelling that `read` and `remove` search for. An account in
        // lower-case letters may parse as a UUID, but its `uuidString()` is upper case, so the
        // item is left out rather than listed under a reference that would not find it.
        if (reference && reference->uuidString() == text) references.push_back(*reference);
    }
    return references;
}

}  // namespace korvel
