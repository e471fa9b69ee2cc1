#include "Providers/ProviderCapabilities.h"

#include "KORVELPlatform/SHA256.h"
#include "Providers/ProviderConnection.h"

namespace korvel {

const char* rawValue(ProviderCapabilities::Feature feature) {
    using F = ProviderCapabilities::Feature;
    switch (feature) {
        case F::text: return "text";
        case F::images: return "images";
        case F::audio: return "audio";
        case F::video: return "video";
        case F::tools: return "tools";
        case F::structuredOutput: return "structuredOutput";
        case F::streaming: return "streaming";
    }
    return "text";
}

ProviderCapabilities::State ProviderCapabilities::state(Feature feature) const {
    const auto found = declarations.find(rawValue(feature));
    return found == declarations.end() ? State::unknown : found->second.state;
}

bool ProviderCapabilities::isCurrent(const ProviderConnection& connection) const { return binding == bindingFor(connection); }

std::string ProviderCapabilities::bindingFor(const ProviderConnection& connection) {
    // An explicit limit reads differently from the unset one, so switching between them changes
    // the binding even when the number stays.
    const std::string limit = connection.hasOutputTokenLimit() ? "explicit-" + std::to_string(connection.maximumOutputTokens)
                                                               : std::to_string(connection.maximumOutputTokens);
    return SHA256::hex(connection.baseURL + "\n" + limit + "|");
}

}  // namespace korvel
