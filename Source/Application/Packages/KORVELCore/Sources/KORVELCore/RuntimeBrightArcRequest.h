#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "KORVELCore/JSONCoding.h"

namespace korvel {

// The per-request JSON configuration of the pinned BrightArc model, carried by preflight and
// generate commands. The configuration has one accepted text form, its canonical form.
//
// Provisional: the configuration rules and their canonical form are not in place yet. Until they
// are, validate() refuses every configuration and no command carrying one passes
// RuntimeCommand::validate(), so nothing unchecked reaches an engine.
struct RuntimeBrightArcRequest {
    static constexpr std::string_view modelID = "CM-QWEN38-BRIGHT-ARC-4B";
    // The pinned checkpoint revision (BrightArcPinnedModel::production()).
    static const std::string& revision();
    static constexpr std::uint64_t maximumConfigurationBytes = 8388608;

    std::string configurationJSON;

    // Throws RuntimeContractError(invalidCommand) unless the kept text is in canonical form.
    void validate() const;
    // The "enableThinking" Boolean of the configuration; false when absent, not a Boolean, or
    // when the text does not read as a JSON object. Never fails.
    bool thinkingEnabled() const;

    friend bool operator==(const RuntimeBrightArcRequest&, const RuntimeBrightArcRequest&) = default;
};

// {"configurationJSON": text}.
JSON toJSON(const RuntimeBrightArcRequest& request);
void fromJSON(const JSON& json, RuntimeBrightArcRequest& out);

}  // namespace korvel
