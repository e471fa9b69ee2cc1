#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Foundation/ChangeNotifier.h"
#include "Foundation/ObservationRegistrar.h"

#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Sessions/KORVELProviderTarget.h"
#include "Providers/KORVELClientConnectionsBackupPayload.h"
#include "Providers/KORVELClientRestoreResult.h"
#include "Providers/ProviderConnection.h"

namespace korvel {

// The saved Client connections. This is the part of the store the workspace model reads; the
// store itself adds its operations here. Main thread only.
class ProviderConnectionStore {
public:
    virtual ~ProviderConnectionStore() = default;

    // The target new Sessions use, if one is set.
    virtual std::optional<KORVELProviderTarget> defaultTarget() const = 0;
    // The connection with this identifier, if stored.
    virtual std::optional<ProviderConnection> connection(const UUID& id) const = 0;
    // The credential to send to the connection: none for a connection without authentication; a
    // non-empty `replacement`, once checked; otherwise the saved one, only while it is bound to
    // this connection's destination. Throws ProviderClientError::invalid with the remedy.
    virtual std::optional<std::string> credential(const ProviderConnection& connection, const std::string& replacement) const = 0;

    // Whether the target's connection exists and is enabled and lists the target's model as
    // enabled.
    bool available(const KORVELProviderTarget& target) const;

    // Every stored connection, in stored order. A store that cannot list them answers none.
    virtual std::vector<ProviderConnection> connections() const { return {}; }

    // What only the saved store has; the defaults are a store that loaded nothing and changes
    // nothing (its writes throw std::logic_error). See StoredProviderConnectionStore.
    virtual std::optional<std::string> loadError() const { return std::nullopt; }
    virtual std::optional<std::string> maintenanceNotice() const { return std::nullopt; }
    virtual std::optional<ProviderConnection> savedCredentialConnection(const ProviderConnection&) const { return std::nullopt; }
    virtual ProviderConnection save(const ProviderConnection& connection, const std::string& replacement);
    virtual void deleteConnection(const UUID& id);
    virtual void setDefault(const std::optional<KORVELProviderTarget>& target);
    // The connections as a Client backup, and a Client backup added back; the saved store says
    // how. A store that keeps no connections of its own throws std::logic_error for both.
    virtual KORVELClientConnectionsBackupPayload makeClientBackup(bool includeCredentials) const;
    virtual KORVELClientRestoreResult restoreClientBackup(const KORVELClientConnectionsBackupPayload& backup, bool archiveAuthenticated);
    // The registrar of the store's observable properties ("connections", "defaultTarget",
    // "loadError", "maintenanceNotice"), for views; none for a store without one, whose readers
    // hear `changes()` only.
    virtual ObservationRegistrar* registrar() { return nullptr; }

    // Told after the stored connections or the default target changed.
    ChangeNotifier& changes() { return changes_; }

private:
    ChangeNotifier changes_;
};

}  // namespace korvel
