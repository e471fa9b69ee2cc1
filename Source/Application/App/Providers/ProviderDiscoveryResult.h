#pragma once

#include <map>
#include <string>
#include <vector>

#include "Providers/ProviderCapabilities.h"

namespace korvel {

// What capability discovery found for a Client connection: the models the provider listed, a
// record for every model of the connection and of the list, and a sentence for the user. Plain
// value; any thread.
struct ProviderDiscoveryResult {
    std::vector<std::string> modelIDs;  // as listed, sorted
    std::map<std::string, ProviderCapabilities> capabilities;
    std::string summary;

    friend bool operator==(const ProviderDiscoveryResult&, const ProviderDiscoveryResult&) = default;
};

}  // namespace korvel
