/*
 * Supplies the discovery defaults for clients without model listing: both refuse with the same
 * error, whatever the arguments.
 */
#include "Providers/ProviderHTTPClient.h"

#include "Providers/ProviderClientError.h"

namespace korvel {

Task<std::vector<std::string>> ProviderHTTPClient::discover(ProviderConnection, std::optional<std::string>, std::optional<ProviderPrivacyPermit>) {
    throw ProviderClientError::invalidResponse();
    // Never reached, but it makes this a coroutine, so the error passes through its promise.
    co_return std::vector<std::string>{};
}

Task<ProviderDiscoveryResult> ProviderHTTPClient::discoverCapabilities(ProviderConnection, std::optional<std::string>, std::vector<std::string>,
                                                                       bool, std::optional<ProviderPrivacyPermit>) {
    throw ProviderClientError::invalidResponse();
    co_return ProviderDiscoveryResult{};
}

}  // namespace korvel
