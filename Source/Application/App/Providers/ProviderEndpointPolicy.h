#pragma once

#include <string>
#include <string_view>

namespace korvel {

struct ProviderConnection;

// Which base URLs and connection settings are accepted, checked before every save, request,
// discovery, load and restore. Only HTTPS is allowed, apart from plain HTTP to this computer's
// loopback server; no URL may carry credentials, a query or a fragment. Refusals are
// ProviderClientError::invalid with a sentence the views show unchanged. Pure; any thread.
struct ProviderEndpointPolicy {
    // The one form a base URL is saved, sent to and bound under: trimmed, the host lower-cased,
    // trailing slashes removed; scheme, port and the path's case as entered. Throws for a URL
    // the policy refuses, and for a model-list or generation endpoint in place of the base.
    static std::string normalized(std::string_view baseURL);

    // Checks a whole connection: its base URL (which need not be normalised yet), capability
    // path, name, model IDs, output limit, time-out, output-token field and, for `header`
    // authentication, its header name. Throws the first failure.
    static void validate(const ProviderConnection& connection);

    // "localhost" resolves to loopback inside the transfer library itself (never through
    // /etc/hosts or DNS), so allowing HTTP to it keeps the traffic on this computer.
    static bool isLoopbackHost(std::string_view lowercasedHost);
};

}  // namespace korvel
