/*
 * Supplies what stores share: `available` is worked out from the virtual `connection`, while the
 * writing and backup operations default to throwing std::logic_error. A store that supports one of
 * those must override it.
 */
#include "Providers/ProviderConnectionStore.h"

#include <algorithm>
#include <stdexcept>

namespace korvel {

bool ProviderConnectionStore::available(const KORVELProviderTarget& target) const {
    const std::optional<ProviderConnection> found = connection(target.connectionID);
    if (!found || !found->enabled) return false;
    // The identifier must match exactly and the same entry must be enabled. A connection without
    // models answers false, as `any_of` does over an empty range.
    return std::any_of(found->models.begin(), found->models.end(),
                       [&](const ProviderModelChoice& choice) { return choice.id == target.modelID && choice.enabled; });
}

ProviderConnection ProviderConnectionStore::save(const ProviderConnection&, const std::string&) {
    throw std::logic_error("this connection store saves nothing");
}

void ProviderConnectionStore::deleteConnection(const UUID&) { throw std::logic_error("this connection store deletes nothing"); }

void ProviderConnectionStore::setDefault(const std::optional<KORVELProviderTarget>&) {
    throw std::logic_error("this connection store keeps no default target");
}

KORVELClientConnectionsBackupPayload ProviderConnectionStore::makeClientBackup(bool) const {
    throw std::logic_error("this connection store keeps no Client backups");
}

KORVELClientRestoreResult ProviderConnectionStore::restoreClientBackup(const KORVELClientConnectionsBackupPayload&, bool) {
    throw std::logic_error("this connection store keeps no Client backups");
}

}  // namespace korvel
