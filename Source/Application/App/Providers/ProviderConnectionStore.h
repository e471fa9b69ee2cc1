#pragma once

#include <optional>

#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Sessions/KORVELProviderTarget.h"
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
};

}  // namespace korvel
