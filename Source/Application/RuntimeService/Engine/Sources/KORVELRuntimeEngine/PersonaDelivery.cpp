/*
 * Builds the string a learned delivery mode is filed under and lays out prompt and instructions
 * for a given mode. Both functions work only on their arguments.
 */
#include "KORVELRuntimeEngine/PersonaDelivery.h"

namespace korvel::runtime::PersonaDelivery {

std::string deliveryKey(std::string_view modelID, std::string_view revision, const std::optional<JSON>& templateContext) {
    // Stays "absent" unless a real Boolean is found: {"enable_thinking": 1} gives "m|r|absent" for
    // model m, revision r.
    std::string_view thinking = "absent";
    if (templateContext && templateContext->is_object()) {
        const auto entry = templateContext->find("enable_thinking");
        if (entry != templateContext->end() && entry->is_boolean()) thinking = entry->get<bool>() ? "true" : "false";
    }
    std::string key;
    key.reserve(modelID.size() + revision.size() + thinking.size() + 2);
    key.append(modelID).append("|").append(revision).append("|").append(thinking);
    return key;
}

PersonaDeliveredPrompt deliver(PersonaDeliveryMode mode, std::string prompt, std::string instructions) {
    switch (mode) {
    case PersonaDeliveryMode::system:
        return {std::move(prompt), std::move(instructions)};
    case PersonaDeliveryMode::framedUser:
        return {"[Companion identity]\n" + instructions + "\n[End companion identity]\n\n" + prompt, std::nullopt};
    }
    // Reached only by a value outside the enumerators, which is then treated like `system`.
    return {std::move(prompt), std::move(instructions)};
}

}  // namespace korvel::runtime::PersonaDelivery
