/*
 * Keeps three places in step: the registry file, the credential items and the observed values. A
 * change builds the complete new list and target, hands them to `persist`, and touches the
 * observed state only once that returns, so a throw leaves readers with the old values. New
 * credential items are written before the file names them, and old ones are removed after it has
 * stopped naming them. A process that dies in between can therefore leave a surplus item but not a
 * connection whose key is gone, and construction sweeps up such surplus items.
 */
#include "Providers/StoredProviderConnectionStore.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <set>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "Providers/KORVELClientBoundCredential.h"
#include "Providers/ProviderCapabilities.h"
#include "Providers/ProviderClientError.h"
#include "Providers/ProviderEndpointPolicy.h"

namespace korvel {
namespace {

using Authentication = ProviderConnection::Authentication;

const char* const missingCredentialText =
    "Enter a credential for this address and authentication method. A saved key is never forwarded to a changed server.";
const char* const foreignCredentialText = "The credential does not belong to this destination. Replace it in Settings → Client.";
const char* const limitText = "A maximum of 32 provider connections is supported.";
const char* const unusableTargetText = "Enable this connection and model before choosing it as a new-Session default.";

}  // namespace

// Members initialise in declaration order, so the registry is loaded and `credentials_` is set
// before the last initialiser runs the sweep. The sweep's result becomes the first value of
// `maintenanceNotice`.
StoredProviderConnectionStore::StoredProviderConnectionStore(Executor& mainExecutor, std::filesystem::path fileURL,
                                                             std::shared_ptr<ProviderCredentialStoring> credentials)
    : registry_(std::move(fileURL)),
      credentials_(std::move(credentials)),
      registrar_(mainExecutor),
      connections_(registrar_, "connections", registry_.connections()),
      defaultTarget_(registrar_, "defaultTarget", registry_.defaultTarget()),
      loadError_(registrar_, "loadError", registry_.loadError()),
      maintenanceNotice_(registrar_, "maintenanceNotice", removeAbandonedItems(registry_, *credentials_)) {
    registry_.afterWriteStep = [this](AtomicWriteStep step) {
        if (step == AtomicWriteStep::temporaryWritten) reached(SaveStep::registryTemporaryWritten);
    };
}

std::optional<std::string> StoredProviderConnectionStore::removeAbandonedItems(const ProviderConnectionRegistryFile& registry,
                                                                               ProviderCredentialStoring& credentials) {
    // A change writes its new item before the registry and retires the old one after, so a kill
    // in between leaves an item no connection names. Later stores of this process leave the
    // items alone: only a change of this process can be between those steps now. One registry
    // names the items of one scope (the keyring's service), so the claim is the scope's.
    static std::mutex mutex;
    // Scopes already claimed for sweeping, kept until the process ends and guarded by `mutex`.
    static std::set<std::string> swept;
    // Leaves before the scope is claimed, so a later store whose file does load can still sweep
    // it.
    if (registry.loadError()) return std::nullopt;
    const std::string key = credentials.scope();
    {
        // An early way out that spares a second keyring search. The lock is released while the
        // keyring is searched, so two stores made at once can both get past here.
        const std::lock_guard lock(mutex);
        if (swept.contains(key)) return std::nullopt;
    }
    registry.removeLeftoverTemporaryFiles();
    std::vector<UUID> stored;
    try {
        stored = credentials.references();
    } catch (...) {
        // Nothing is known to be orphaned; a later store of this process tries again.
        return std::nullopt;
    }
    {
        // Claims the scope only after the listing succeeded. `insert` reports true to one caller
        // alone, so of two stores that both listed the items just one goes on to remove them.
        const std::lock_guard lock(mutex);
        if (!swept.insert(key).second) return std::nullopt;
    }
    std::set<UUID> named;
    for (const ProviderConnection& item : registry.connections()) {
        if (item.credentialReference) named.insert(*item.credentialReference);
    }
    std::optional<std::string> notice;
    for (const UUID& reference : stored) {
        if (named.contains(reference)) continue;
        try {
            credentials.remove(reference);
        } catch (const Error& error) {
            // The loop carries on after a failed removal, so the notice holds the text of the last
            // failure.
            notice = error.description();
        }
    }
    return notice;
}

StoredProviderConnectionStore::~StoredProviderConnectionStore() = default;

std::optional<ProviderConnection> StoredProviderConnectionStore::connection(const UUID& id) const {
    const std::vector<ProviderConnection>& list = connections_();
    const auto found = std::find_if(list.begin(), list.end(), [&](const ProviderConnection& item) { return item.id == id; });
    if (found == list.end()) return std::nullopt;
    return *found;
}

// Both addresses are normalised before they are compared, so a difference in spelling that
// normalisation removes does not cost the user the saved key. This compares registry data only;
// `credential` checks the item itself as well.
std::optional<ProviderConnection> StoredProviderConnectionStore::savedCredentialConnection(const ProviderConnection& given) const {
    if (given.authentication == Authentication::none) return std::nullopt;
    std::optional<ProviderConnection> stored = connection(given.id);
    if (!stored) return std::nullopt;
    if (stored->authentication != given.authentication || stored->headerName != given.headerName) return std::nullopt;
    if (ProviderEndpointPolicy::normalized(stored->baseURL) != ProviderEndpointPolicy::normalized(given.baseURL)) return std::nullopt;
    if (!stored->credentialReference) return std::nullopt;
    return stored;
}

std::optional<std::string> StoredProviderConnectionStore::credential(const ProviderConnection& target, const std::string& replacement) const {
    // Runs before the `none` shortcut, so an address the policy refuses is refused even when no
    // secret would be sent.
    ProviderEndpointPolicy::validate(target);
    if (target.authentication == Authentication::none) return std::nullopt;
    if (!replacement.empty()) {
        if (!KORVELClientBoundCredential::isValidSecret(replacement)) throw ProviderClientError::invalid("Invalid credential.");
        return replacement;
    }
    // A saved secret must pass two checks: the registry entry has to match the target here, and
    // the binding stored inside the item has to match it below.
    const std::optional<ProviderConnection> saved = savedCredentialConnection(target);
    if (!saved || !saved->credentialReference) throw ProviderClientError::invalid(missingCredentialText);
    std::string text = credentials_->read(*saved->credentialReference);
    const std::string baseURL = ProviderEndpointPolicy::normalized(target.baseURL);
    std::optional<KORVELClientBoundCredential> bound;
    try {
        bound = decodeJSONText<KORVELClientBoundCredential>(text);
    } catch (const std::exception&) {
        // Text that cannot be decoded is treated like an item bound elsewhere, so both end in the
        // same refusal.
        bound.reset();
    }
    // Wiped before the checks that may throw. From here on the secret lives only in `bound`.
    cleanse(text);
    // The item carries its own copy of the binding. If the registry file came to name another
    // address for this connection, the lookup above would match, but the item would still name the
    // old address and the secret would be withheld.
    if (!bound || bound->connectionID != target.id || bound->baseURL != baseURL || bound->authentication != target.authentication ||
        bound->headerName != target.headerName) {
        if (bound) cleanse(bound->secret);
        throw ProviderClientError::invalid(foreignCredentialText);
    }
    return std::move(bound->secret);
}

// Nothing is written until the load error, address, limit and credential checks have passed. After
// that the credential item, the registry file, the observed list and the removal of the old item
// follow in that order.
ProviderConnection StoredProviderConnectionStore::save(const ProviderConnection& submitted, const std::string& replacement) {
    if (const auto& error = loadError_()) throw ProviderClientError::invalid(*error);
    ProviderConnection saved = submitted;
    // Normalised first, so the registry entry, the new item's binding and the later comparison in
    // `credential` all use one spelling.
    saved.baseURL = ProviderEndpointPolicy::normalized(submitted.baseURL);
    ProviderEndpointPolicy::validate(saved);
    const std::vector<ProviderConnection>& current = connections_();
    const std::optional<ProviderConnection> previous = connection(saved.id);
    // At the maximum, an edit of a stored connection still passes because it does not lengthen the
    // list; only a new identifier is refused.
    if (current.size() >= ProviderConnectionRegistryFile::maximumConnections && !previous) throw ProviderClientError::invalid(limitText);
    // Checks the replacement, or that a saved secret serves this very destination; the secret
    // itself is not kept.
    if (std::optional<std::string> checked = credential(saved, replacement)) cleanse(*checked);

    const std::optional<UUID> retiring = previous ? previous->credentialReference : std::nullopt;
    // Asked of the submitted settings, since `saved` may already have another address and will get
    // another reference and version.
    std::optional<ProviderTestResult> test = submitted.validTest();

    std::optional<UUID> written;
    if (saved.authentication == Authentication::none) {
        saved.credentialReference.reset();
    } else if (!replacement.empty()) {
        // A fresh reference leaves the old item untouched, so if the file write fails the registry
        // still names a working key.
        const UUID reference = UUID::random();
        std::string text =
            toJSON(KORVELClientBoundCredential{saved.id, saved.baseURL, saved.authentication, saved.headerName, replacement}).dump();
        try {
            credentials_->write(text, reference);
        } catch (...) {
            cleanse(text);
            throw;
        }
        cleanse(text);
        // Set only after the write succeeded; it tells the rollback below that there is an item to
        // remove.
        written = reference;
        saved.credentialReference = reference;
        reached(SaveStep::credentialWritten);
    } else {
        saved.credentialReference = retiring;
    }

    // Normalising the address can change the binding, which would detach capability records that
    // still apply. Records that match the submitted binding follow it to the new one; records
    // bound to anything else keep their old binding.
    const std::string submittedBinding = ProviderCapabilities::bindingFor(submitted);
    const std::string savedBinding = ProviderCapabilities::bindingFor(saved);
    for (ProviderModelChoice& model : saved.models) {
        if (model.capabilities && model.capabilities->binding == submittedBinding) model.capabilities->binding = savedBinding;
    }
    saved.version = UUID::random();
    // The fingerprint is taken after address, reference, capabilities and version are final.
    // Without a valid test, the assignment below also drops any `lastTest` that was submitted.
    if (test) test->fingerprint = saved.fingerprint();
    saved.lastTest = std::move(test);

    std::vector<ProviderConnection> updated;
    updated.reserve(current.size() + 1);
    // Drops the old entry before the new one is appended: saving A in the list A, B, C gives B, C,
    // A.
    std::copy_if(current.begin(), current.end(), std::back_inserter(updated), [&](const ProviderConnection& item) { return item.id != saved.id; });
    updated.push_back(saved);

    try {
        persist(updated, defaultTarget_());
    } catch (...) {
        // Only an item written by this call is removed; a reference kept from the previous entry
        // is still in use. The bare `throw` afterwards passes on the original file error.
        if (written) {
            try {
                credentials_->remove(*written);
            } catch (const std::exception&) {
                // The save fails with the file's error either way; the unused item names no
                // connection and holds only what the user just typed.
            }
        }
        throw;
    }
    reached(SaveStep::registryReplaced);
    setConnections(std::move(updated));
    // Suppose the stored entry names item A. A new key writes B and removes A; an empty
    // replacement keeps A, so the references are equal and nothing is removed; a change to `none`
    // leaves no reference and removes A.
    if (retiring && retiring != saved.credentialReference) retire(*retiring);
    return saved;
}

void StoredProviderConnectionStore::deleteConnection(const UUID& id) {
    const std::optional<ProviderConnection> existing = connection(id);
    std::optional<KORVELProviderTarget> target = defaultTarget_();
    // The target is cleared in the same file write as the connection, so the file does not keep a
    // default that names a deleted entry.
    if (target && target->connectionID == id) target.reset();
    std::vector<ProviderConnection> remaining;
    for (const ProviderConnection& item : connections_()) {
        if (item.id != id) remaining.push_back(item);
    }
    persist(remaining, target);
    setConnections(std::move(remaining));
    setDefaultTarget(std::move(target));
    // `existing` is a copy made before the list changed, so its reference is still at hand.
    if (existing && existing->credentialReference) retire(*existing->credentialReference);
}

void StoredProviderConnectionStore::setDefault(const std::optional<KORVELProviderTarget>& target) {
    // Clearing the default skips this check and is possible whatever state the connections are in.
    if (target && !available(*target)) throw ProviderClientError::invalid(unusableTargetText);
    persist(connections_(), target);
    setDefaultTarget(target);
}

// Save, delete, default and restore all write through here, always with the full list and target.
// Callers must update the observed values only after it returns.
void StoredProviderConnectionStore::persist(const std::vector<ProviderConnection>& connections,
                                            const std::optional<KORVELProviderTarget>& defaultTarget) {
    registrar_.assertOnExecutor();
    registry_.persist(connections, defaultTarget);
}

// Called once the registry no longer names the item, so a failure leaves an unused item behind and
// must not fail the change that has already been stored.
void StoredProviderConnectionStore::retire(const UUID& reference) {
    try {
        credentials_->remove(reference);
    } catch (const Error& error) {
        maintenanceNotice_.set(error.description());
    }
}

void StoredProviderConnectionStore::setConnections(std::vector<ProviderConnection> connections) {
    // Compared before the move empties the argument; listeners are told after the new value is in
    // place, so they can read it.
    const bool changed = connections != connections_();
    connections_.set(std::move(connections));
    if (changed) changes().notifyChanged();
}

void StoredProviderConnectionStore::setDefaultTarget(std::optional<KORVELProviderTarget> target) {
    const bool changed = target != defaultTarget_();
    defaultTarget_.set(std::move(target));
    if (changed) changes().notifyChanged();
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on a buffer that is not read
// again. The string keeps its length, now filled with zeros.
void StoredProviderConnectionStore::cleanse(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

void StoredProviderConnectionStore::reached(SaveStep step) const {
    if (afterSaveStep) afterSaveStep(step);
}

}  // namespace korvel
