#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELRuntimeEngine/PersonaDeliveryMode.h"

namespace korvel::runtime {

// The prompt and instructions a model is given once companion instructions were delivered.
struct PersonaDeliveredPrompt {
    std::string prompt;
    std::optional<std::string> instructions;

    friend bool operator==(const PersonaDeliveredPrompt&, const PersonaDeliveredPrompt&) = default;
};

// The parts of persona delivery that need no model: the key a learned mode is kept under, the
// probe texts, and the framing. Pure; any thread.
namespace PersonaDelivery {

inline constexpr std::string_view probePrompt = "KORVEL processor role probe";
inline constexpr std::string_view probeInstructions = "KORVEL system role probe";

// model ID + "|" + revision + "|" + the template context's "enable_thinking": "true", "false", or
// "absent" (also without a context, or when the entry is not a Boolean). One template renders
// alike for equal keys.
std::string deliveryKey(std::string_view modelID, std::string_view revision, const std::optional<JSON>& templateContext);

// `system` passes both unchanged; `framedUser` frames the instructions into the prompt and drops
// them.
PersonaDeliveredPrompt deliver(PersonaDeliveryMode mode, std::string prompt, std::string instructions);

}  // namespace PersonaDelivery

}  // namespace korvel::runtime
