#pragma once

#include <string>
#include <vector>

#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// A model that a Client connection offers, and whether the user enabled it.
struct ProviderModelChoice {
    std::string id;  // the provider's model identifier
    bool enabled = false;

    friend bool operator==(const ProviderModelChoice&, const ProviderModelChoice&) = default;
};

// A saved Client connection. `version` is renewed each time the connection is saved, so a
// Session set up against an older configuration can tell.
struct ProviderConnection {
    UUID id;
    UUID version;
    bool enabled = false;
    std::vector<ProviderModelChoice> models;

    friend bool operator==(const ProviderConnection&, const ProviderConnection&) = default;
};

}  // namespace korvel
