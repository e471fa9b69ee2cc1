/*
 * Turns the store's connections into a backup payload and merges such a payload back in. Export
 * copies each connection, strips what is local to this store and, on request, attaches secrets
 * obtained through `credential`. Restore picks the entries with unknown identifiers, writes and
 * re-reads their secrets, then stores the merged list in one `persist` call. The observed values
 * change only after that; an earlier failure walks back over the items written so far.
 */
#include <algorithm>
#include <set>

#include "Providers/ProviderClientError.h"
#include "Providers/ProviderEndpointPolicy.h"
#include "Providers/StoredProviderConnectionStore.h"

namespace korvel {
namespace {

using Authentication = ProviderConnection::Authentication;

const char* const unverifiedKeyText = "A saved API key could not be verified. The Client backup was not created.";
const char* const restoreLimitText = "Restoring these connections would exceed the 32-connection limit.";
const char* const unverifiedRestoreText = "A restored API key could not be saved and verified in the keyring.";
const char* const incompleteRollbackText = "The Client restore failed. One or more newly written keyring items could not be removed.";
const char* const incompleteRollbackNotice = "One or more newly written keyring items could not be removed after a failed Client restore.";

}  // namespace

KORVELClientConnectionsBackupPayload StoredProviderConnectionStore::makeClientBackup(bool includeCredentials) const {
    if (const auto& error = loadError_()) throw ProviderClientError::invalid(*error);
    KORVELClientConnectionsBackupPayload payload;
    for (const ProviderConnection& stored : connections_()) {
        KORVELClientConnectionsBackupPayload::Entry entry;
        ProviderConnection& configuration = entry.configuration;
        // Copies everything and then clears single fields, so a field added to ProviderConnection
        // is exported unless it is reset here too.
        configuration = stored;
        configuration.baseURL = ProviderEndpointPolicy::normalized(stored.baseURL);
        configuration.credentialReference.reset();
        configuration.modelsFetchedAt.reset();
        configuration.lastTest.reset();
        for (ProviderModelChoice& model : configuration.models) model.capabilities.reset();
        if (includeCredentials && stored.authentication != Authentication::none && stored.credentialReference) {
            std::optional<std::string> secret;
            try {
                // The empty replacement makes `credential` fetch the saved secret with all its
                // binding checks. A failure ends the whole backup, so a key is not silently left
                // out.
                secret = credential(stored, "");
            } catch (const Error&) {
                secret.reset();
            }
            if (!secret) throw ProviderClientError::invalid(unverifiedKeyText);
            entry.credential = KORVELClientBoundCredential{stored.id, configuration.baseURL, stored.authentication, stored.headerName,
                                                           std::move(*secret)};
        }
        payload.entries.push_back(std::move(entry));
    }
    if (const std::optional<KORVELProviderTarget>& target = defaultTarget_(); target && available(*target)) {
        // Takes the version from the connection as it is now, not from the stored target. The
        // lookup is dereferenced unchecked, so it depends on `available` refusing a target whose
        // connection is gone.
        payload.defaultTarget = KORVELProviderTarget{target->connectionID, target->modelID, connection(target->connectionID)->version};
    }
    payload.validate(includeCredentials);
    return payload;
}

KORVELClientRestoreResult StoredProviderConnectionStore::restoreClientBackup(const KORVELClientConnectionsBackupPayload& backup,
                                                                             bool archiveAuthenticated) {
    if (const auto& error = loadError_()) throw ProviderClientError::invalid(*error);
    backup.validate(archiveAuthenticated);

    const std::vector<ProviderConnection>& current = connections_();
    std::set<UUID> existing;
    for (const ProviderConnection& stored : current) existing.insert(stored.id);
    // Points into `backup.entries`, which must stay unchanged for the length of the call.
    std::vector<const KORVELClientConnectionsBackupPayload::Entry*> fresh;
    for (const auto& entry : backup.entries) {
        if (!existing.contains(entry.configuration.id)) fresh.push_back(&entry);
    }
    KORVELClientRestoreResult result;
    // With five entries of which two are already stored, `fresh` holds three and the kept count is
    // two. If all are stored, the call ends here and the backup's default target is not
    // considered.
    result.keptExistingCount = static_cast<std::int64_t>(backup.entries.size() - fresh.size());
    if (fresh.empty()) return result;
    // With 30 stored connections two new ones still fit; three would make 33 and are refused
    // before any item is written.
    if (current.size() + fresh.size() > ProviderConnectionRegistryFile::maximumConnections) {
        throw ProviderClientError::invalid(restoreLimitText);
    }

    std::vector<UUID> written;
    std::vector<ProviderConnection> restored;
    std::vector<ProviderConnection> updated;
    std::optional<KORVELProviderTarget> target = defaultTarget_();
    const bool hadTarget = target.has_value();
    try {
        for (const auto* entry : fresh) {
            ProviderConnection configuration = entry->configuration;
            if (!entry->credential) {
                // An entry that uses `none` needs no secret, so it keeps its enabled flag and is
                // not counted.
                if (configuration.authentication != Authentication::none) {
                    configuration.enabled = false;
                    ++result.needsCredentialCount;
                }
            } else {
                const UUID reference = UUID::random();
                std::string text = toJSON(*entry->credential).dump();
                std::string readBack;
                try {
                    credentials_->write(text, reference);
                    // Recorded between write and read, so an item that was written but cannot be
                    // read back is still rolled back.
                    written.push_back(reference);
                    readBack = credentials_->read(reference);
                } catch (const Error&) {
                    readBack.clear();
                }
                // A failed write, a failed read and an empty or different text all count as
                // unverified. Both copies are wiped before the throw.
                const bool verified = !readBack.empty() && readBack == text;
                cleanse(text);
                cleanse(readBack);
                if (!verified) throw ProviderClientError::invalid(unverifiedRestoreText);
                configuration.credentialReference = reference;
            }
            if (!archiveAuthenticated) configuration.enabled = false;
            restored.push_back(std::move(configuration));
        }
        if (!hadTarget && backup.defaultTarget) {
            const bool adoptable = std::any_of(restored.begin(), restored.end(), [&](const ProviderConnection& item) {
                // Testing `enabled` covers both reasons for disabling above, so a backup that is
                // not authenticated cannot supply the default target.
                return item.id == backup.defaultTarget->connectionID && item.enabled;
            });
            if (adoptable) target = backup.defaultTarget;
        }
        updated = current;
        updated.insert(updated.end(), restored.begin(), restored.end());
        persist(updated, target);
    } catch (...) {
        bool removedAll = true;
        // A removal that fails with an Error does not stop the loop; the remaining items are still
        // tried.
        for (auto reference = written.rbegin(); reference != written.rend(); ++reference) {
            try {
                credentials_->remove(*reference);
            } catch (const Error&) {
                removedAll = false;
            }
        }
        // Rethrows the failure that began the rollback. Only an item left behind replaces it with
        // the rollback's own message.
        if (removedAll) throw;
        maintenanceNotice_.set(std::string(incompleteRollbackNotice));
        throw ProviderClientError::invalid(incompleteRollbackText);
    }
    // Sits outside the try block because the registry file now names the new items; removing them
    // from here on would leave those connections without their keys.
    setConnections(std::move(updated));
    setDefaultTarget(target);
    result.restoredCount = static_cast<std::int64_t>(restored.size());
    // True only when this call adopted the backup's target, as a store that already had one keeps
    // it.
    result.defaultTargetRestored = !hadTarget && target.has_value();
    return result;
}

}  // namespace korvel
