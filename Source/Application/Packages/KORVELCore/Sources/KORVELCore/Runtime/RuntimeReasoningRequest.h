#pragma once

#include <cstdint>
#include <optional>

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// The reasoning part of a preflight or generate command. Only two shapes pass the command check:
// enabled with a contract version of 1 or more (switch optional), or disabled with neither the
// version nor the switch.
struct RuntimeReasoningRequest {
    bool enabled = false;
    std::optional<std::int64_t> contractVersion;
    // The model-thinking switch; absent when the model's adapter takes none.
    std::optional<bool> modelThinkingEnabled;

    friend bool operator==(const RuntimeReasoningRequest&, const RuntimeReasoningRequest&) = default;
};

// "enabled" always, then "contractVersion" and "modelThinkingEnabled" when present.
JSON toJSON(const RuntimeReasoningRequest& request);
void fromJSON(const JSON& json, RuntimeReasoningRequest& out);

}  // namespace korvel
