/*
 * Decides which base URLs and connection settings are acceptable. `normalized` parses a URL,
 * applies the scheme and host rules and returns a rebuilt text; `validate` runs it only for its
 * refusals, then checks the remaining settings, throwing at the first broken rule and changing
 * nothing. The registry validates each connection it loads, so tightening a rule here can make a
 * whole saved file fail to load.
 */
#include "Providers/ProviderEndpointPolicy.h"

#include <algorithm>
#include <set>

#include "KORVELCore/Foundation/UnicodeText.h"
#include "Providers/ProviderCapabilities.h"
#include "Providers/ProviderClientError.h"
#include "Providers/ProviderConnection.h"
#include "Providers/ProviderURLComponents.h"

namespace korvel {
namespace {

constexpr std::size_t maximumBaseURLBytes = 2048;
// Counted in bytes, so a name in non-ASCII text reaches the bound with fewer than 160 characters.
constexpr std::size_t maximumNameBytes = 160;
constexpr std::size_t maximumModelCount = 2000;
constexpr std::size_t maximumModelIDBytes = 512;
constexpr std::size_t maximumHeaderNameCharacters = 80;
constexpr std::int64_t minimumTimeoutSeconds = 10;
constexpr std::int64_t maximumTimeoutSeconds = 600;

ProviderClientError schemeRefusal() {
    return ProviderClientError::invalid(
        "Use an HTTPS API base URL without credentials, query or fragment. HTTP is supported only for this computer's loopback server.");
}

ProviderClientError settingsRefusal() {
    return ProviderClientError::invalid("Check the name, model IDs, optional positive output limit and timeout (10–600 seconds).");
}

// Touches only A to Z, whatever the locale, so bytes of non-ASCII text come through unchanged.
std::string asciiLowercased(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return lowered;
}

// 1 to 512 bytes, no line break (U+000A…U+000D, U+0085, U+2028, U+2029) and no other ASCII
// control below U+0020; U+007F and non-ASCII text are allowed.
bool validModelID(std::string_view id) {
    if (id.empty() || id.size() > maximumModelIDBytes) return false;
    std::size_t offset = 0;
    while (offset < id.size()) {
        const char32_t scalar = unicode::decodeNext(id, offset);
        if (scalar < 0x20 || scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029) return false;
    }
    return true;
}

bool validHeaderName(std::string_view name) {
    if (name.empty() || name.size() > maximumHeaderNameCharacters) return false;
    const bool allowed = std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!allowed) return false;
    // HTTP header names ignore case, so "Host" and "HOST" must both meet the reserved list.
    const std::string lowered = asciiLowercased(name);
    for (const std::string_view reserved : {"host", "content-length", "content-type", "cookie", "connection", "transfer-encoding"}) {
        if (lowered == reserved) return false;
    }
    return true;
}

}  // namespace

bool ProviderEndpointPolicy::isLoopbackHost(std::string_view lowercasedHost) {
    return lowercasedHost == "localhost" || lowercasedHost == "127.0.0.1" || lowercasedHost == "::1" || lowercasedHost == "[::1]";
}

std::string ProviderEndpointPolicy::normalized(std::string_view baseURL) {
    // Measured before trimming, so padding cannot smuggle an oversized input through.
    if (baseURL.size() > maximumBaseURLBytes) throw schemeRefusal();
    auto parts = ProviderURLComponents::parse(unicode::trimmingWhitespace(baseURL));
    if (!parts || !parts->host) throw schemeRefusal();
    const std::string host = asciiLowercased(*parts->host);  // the grammar admits ASCII hosts only
    if (host.empty()) throw schemeRefusal();
    if (parts->userInfo || parts->query || parts->fragment) throw schemeRefusal();
    const bool secure = parts->scheme == "https";
    const bool loopback = parts->scheme == "http" && isLoopbackHost(host);
    if (!secure && !loopback) throw schemeRefusal();

    // Lower-cased only for this comparison; the rebuilt URL keeps the path's own case, because
    // servers may tell paths apart by it.
    const std::string path = asciiLowercased(parts->path);
    if (path.ends_with("/chat/completions") || path.ends_with("/models")) {
        throw ProviderClientError::invalid(
            "Enter the API base URL (for example https://api.example.com/v1), rather than a model-list or generation endpoint.");
    }
    parts->host = host;
    while (parts->path.ends_with('/')) parts->path.pop_back();
    const auto rebuilt = parts->string();
    if (!rebuilt) throw ProviderClientError::invalid("The API URL is invalid.");
    return *rebuilt;
}

void ProviderEndpointPolicy::validate(const ProviderConnection& connection) {
    (void)normalized(connection.baseURL);
    ProviderCapabilities::validatePath(connection.capabilityMetadataPath);

    // Trimming serves only the emptiness test, so a name of spaces is refused, while the length
    // test counts the surrounding spaces too.
    if (unicode::trimmingWhitespace(connection.name).empty() || connection.name.size() > maximumNameBytes) throw settingsRefusal();
    if (connection.models.size() > maximumModelCount) throw settingsRefusal();
    // Holds views into the connection's own strings, which outlive the set, so no identifier is
    // copied.
    std::set<std::string_view> seen;
    for (const ProviderModelChoice& model : connection.models) {
        if (!seen.insert(model.id).second) throw settingsRefusal();
    }
    for (const ProviderModelChoice& model : connection.models) {
        if (!validModelID(model.id)) throw settingsRefusal();
    }
    // The maximum matters only while a limit is in force. A record without the flag and with a
    // maximum of 0 counts as limited, since 0 is not 1024, and is refused.
    if (connection.hasOutputTokenLimit() && connection.maximumOutputTokens < 1) throw settingsRefusal();
    if (connection.timeoutSeconds < minimumTimeoutSeconds || connection.timeoutSeconds > maximumTimeoutSeconds) throw settingsRefusal();
    if (connection.outputTokenField != "max_tokens" && connection.outputTokenField != "max_completion_tokens") throw settingsRefusal();

    // The header name is kept under the other authentication methods too, where an invalid one
    // does not block the connection.
    if (connection.authentication == ProviderConnection::Authentication::header && !validHeaderName(connection.headerName)) {
        throw ProviderClientError::invalid("Choose a valid credential header such as X-API-Key.");
    }
}

}  // namespace korvel
