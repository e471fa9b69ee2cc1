#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/ObservationRegistrar.h"
#include "Foundation/Observed.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Sessions/KORVELProviderTarget.h"
#include "KORVELPlatform/Async/Executor.h"
#include "Providers/KORVELClientConnectionsBackupPayload.h"
#include "Providers/KORVELClientRestoreResult.h"
#include "Providers/ProviderConnection.h"
#include "Providers/ProviderConnectionRegistryFile.h"
#include "Providers/ProviderConnectionStore.h"
#include "Providers/ProviderCredentialStoring.h"

namespace korvel {

// The one owner of the user's Client connections: the list in display order, the default target
// of new Sessions, and two notices. Every change is validated and written to the registry file
// before it becomes visible; secrets live in the credential store (the keyring), each as a
// KORVELClientBoundCredential under its own reference, and a saved secret is handed out only to
// the destination it was saved for: same connection, normalised base URL, method and header.
//
// A change runs in one order: validate, write any new credential item, rewrite the registry file,
// update the observable state, and only then retire old items. A failed file write removes the
// items the same operation wrote; a failed retirement only sets `maintenanceNotice`.
//
// Observable on its own registrar (properties "connections", "defaultTarget", "loadError",
// "maintenanceNotice"; an equal value is stored without a word); a change of the connections or
// the default target is also told through `changes()`. Confined to the registrar's executor, the
// main thread; keyring calls and file writes run synchronously there. No locks.
class StoredProviderConnectionStore final : public ProviderConnectionStore {
public:
    // The moments a crash test may stop a save at.
    enum class SaveStep {
        credentialWritten,         // the new item is in the credential store
        registryTemporaryWritten,  // the new registry is written beside the old one
        registryReplaced,          // the new registry took the old one's name; nothing retired yet
    };

    // Loads `fileURL` (see ProviderConnectionRegistryFile); an unreadable file sets `loadError`
    // for good and leaves the store empty and read-only. The first store of the process over a
    // credential scope (see ProviderCredentialStoring::scope, the registry's one owner of it)
    // whose file loads then removes what a killed change left: every credential item no
    // connection names (a failed removal sets `maintenanceNotice`; a store that cannot be
    // searched is passed over) and the registry's temporary files. With `loadError` nothing is
    // removed, as the unread file may name any item.
    StoredProviderConnectionStore(Executor& mainExecutor, std::filesystem::path fileURL,
                                  std::shared_ptr<ProviderCredentialStoring> credentials);
    ~StoredProviderConnectionStore() override;

    std::vector<ProviderConnection> connections() const override { return connections_(); }
    std::optional<KORVELProviderTarget> defaultTarget() const override { return defaultTarget_(); }
    // "Saved provider settings could not be read. …" when loading failed; set only then.
    std::optional<std::string> loadError() const override { return loadError_(); }
    // Set when an item that should have gone could not be removed; never cleared.
    std::optional<std::string> maintenanceNotice() const override { return maintenanceNotice_(); }

    // The first connection with `id`.
    std::optional<ProviderConnection> connection(const UUID& id) const override;
    // The secret to send to `connection`: none under `none` authentication (the replacement is
    // ignored); a non-empty `replacement` once it passes the secret rule ("Invalid credential.");
    // otherwise the saved one, only while it is bound to this very destination. Throws
    // ProviderClientError: the endpoint policy's refusals, "Enter a credential for this address
    // and authentication method. …", the keyring's "This connection's credential is unavailable.
    // …", and "The credential does not belong to this destination. …".
    std::optional<std::string> credential(const ProviderConnection& connection, const std::string& replacement) const override;
    // The stored connection whose saved credential may serve `connection`: same identifier,
    // method, header name and normalised base URL, with a reference. Throws for a base URL the
    // endpoint policy refuses.
    std::optional<ProviderConnection> savedCredentialConnection(const ProviderConnection& connection) const override;

    // Adds the connection, or replaces the one with its identifier, and returns it as saved: the
    // base URL normalised, the credential reference chosen here (a fresh item for a non-empty
    // `replacement`, the stored one otherwise, none under `none`), a new `version`, its valid
    // test carried over under the new fingerprint, capability records bound to the submitted
    // settings rebound to the saved ones, and the connection moved to the end of the list.
    // Throws ProviderClientError (the load error, the policy, "A maximum of 32 provider
    // connections is supported.", the credential refusals, the keyring's write refusal) or the
    // registry file's errors; the store, file and items are then as they were.
    ProviderConnection save(const ProviderConnection& connection, const std::string& replacement) override;
    // Removes every connection with `id`, clears the default target when it named it, then
    // removes the connection's item. An unknown identifier rewrites the same content. Throws the
    // registry file's errors, and then nothing changed.
    void deleteConnection(const UUID& id) override;
    // Sets or clears the default target of new Sessions. A target must be `available`: "Enable
    // this connection and model before choosing it as a new-Session default.". Throws the registry
    // file's errors too.
    void setDefault(const std::optional<KORVELProviderTarget>& target) override;

    // The connections as a Client backup, in list order: each with its normalised base URL and
    // without its reference, fetch date, test and capability records, and with
    // `includeCredentials` its saved secret bound to it; the default target with the connection's
    // current `version`, or none when it is not `available`. Changes nothing. Throws the load
    // error, "A saved API key could not be verified. The Client backup was not created." when a
    // saved secret cannot be read for its destination, and the payload's validation refusals.
    KORVELClientConnectionsBackupPayload makeClientBackup(bool includeCredentials) const override;
    // Adds the backup's connections whose identifiers the store does not hold; existing ones are
    // never changed. Secrets are restored only from an `archiveAuthenticated` backup, each under a
    // fresh reference and read back byte for byte before the file is written; without that
    // every restored connection arrives disabled, and one whose method needs a missing secret is
    // disabled either way. The backup's default target is adopted only when the store has none
    // and the target's connection arrived enabled. All or nothing: on any failure the items this
    // restore wrote are removed (newest first) and the store and file stay as they were. Throws
    // the load error, the payload's validation refusals, "Restoring these connections would
    // exceed the 32-connection limit.", "A restored API key could not be saved and verified in the
    // keyring.", the registry file's errors, or, when the rollback could not remove an item,
    // "The Client restore failed. One or more newly written keyring items could not be removed."
    // with `maintenanceNotice` set.
    KORVELClientRestoreResult restoreClientBackup(const KORVELClientConnectionsBackupPayload& backup, bool archiveAuthenticated) override;

    const std::filesystem::path& fileURL() const { return registry_.fileURL(); }
    const ProviderCredentialStoring& credentials() const { return *credentials_; }
    ObservationRegistrar* registrar() override { return &registrar_; }

    // For crash tests: called after each step of a save; nothing in production.
    std::function<void(SaveStep)> afterSaveStep;

private:
    void persist(const std::vector<ProviderConnection>& connections, const std::optional<KORVELProviderTarget>& defaultTarget);
    // Removes a retired item; a failure only becomes the maintenance notice.
    void retire(const UUID& reference);
    // Store a new value, told through `changes()` too when it differs.
    void setConnections(std::vector<ProviderConnection> connections);
    void setDefaultTarget(std::optional<KORVELProviderTarget> target);
    void reached(SaveStep step) const;
    // Removes the keyring items no stored connection names; the notice of a failed removal.
    // Runs while the store is made, on any thread, so it reads the registry and no observed value.
    static std::optional<std::string> removeAbandonedItems(const ProviderConnectionRegistryFile& registry,
                                                           ProviderCredentialStoring& credentials);
    // Overwrites a text that held a secret once it is no longer needed.
    static void cleanse(std::string& text);

    ProviderConnectionRegistryFile registry_;
    std::shared_ptr<ProviderCredentialStoring> credentials_;
    ObservationRegistrar registrar_;
    Observed<std::vector<ProviderConnection>> connections_;
    Observed<std::optional<KORVELProviderTarget>> defaultTarget_;
    Observed<std::optional<std::string>> loadError_;
    Observed<std::optional<std::string>> maintenanceNotice_;
};

}  // namespace korvel
