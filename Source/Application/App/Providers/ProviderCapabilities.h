#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "KORVELCore/Foundation/Date.h"

namespace korvel {

struct ProviderConnection;

// What a provider declares about one model of a Client connection, bound to the connection
// settings it was discovered under: a record whose `binding` differs from the binding of the
// connection's current settings (`bindingFor`) is stale and counts as absent. Plain value; any thread.
struct ProviderCapabilities {
    enum class State { supported, unsupported, unknown };
    enum class Feature { text, images, audio, video, tools, structuredOutput, streaming };

    struct Declaration {
        State state = State::unknown;
        std::string source;

        friend bool operator==(const Declaration&, const Declaration&) = default;
    };

    std::string modelID;
    Date checkedAt;
    std::string binding;  // 64 lower-case hexadecimal digits
    std::map<std::string, Declaration> declarations;  // keyed by the feature's raw value
    std::optional<std::int64_t> contextTokens;
    std::optional<std::int64_t> outputTokens;
    std::optional<std::string> limitsSource;
    std::string status;

    // The declared state; `unknown` for a feature without a declaration.
    State state(Feature feature) const;
    // Whether the record was made under the connection's current settings.
    bool isCurrent(const ProviderConnection& connection) const;

    // The SHA-256, as lower-case hexadecimal, of the connection settings that decide where
    // requests go and what shape they take: its base URL and its output-token limit.
    static std::string bindingFor(const ProviderConnection& connection);

    friend bool operator==(const ProviderCapabilities&, const ProviderCapabilities&) = default;
};

// The raw value of a feature: "text", "images", "audio", "video", "tools", "structuredOutput",
// "streaming".
const char* rawValue(ProviderCapabilities::Feature feature);

}  // namespace korvel
