#include "Providers/ProviderConnectionStore.h"

#include <algorithm>

namespace korvel {

bool ProviderConnectionStore::available(const KORVELProviderTarget& target) const {
    const std::optional<ProviderConnection> found = connection(target.connectionID);
    if (!found || !found->enabled) return false;
    return std::any_of(found->models.begin(), found->models.end(),
                       [&](const ProviderModelChoice& choice) { return choice.id == target.modelID && choice.enabled; });
}

}  // namespace korvel
