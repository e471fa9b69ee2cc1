// Persona delivery: whether a model's chat template keeps a system role, learned once per model,
// revision and thinking setting by preparing two probe inputs.

#include <utility>

#include "KORVELArray/Ops.h"
#include "KORVELModels/ModelContainer.h"
#include "KORVELRuntimeEngine/MLXRuntimeEngine.h"
#include "KORVELRuntimeEngine/RuntimeUserInput.h"

namespace korvel::runtime {

Task<PersonaDeliveredPrompt> MLXRuntimeEngine::deliverPersona(std::string modelID, std::string revision,
                                                              std::shared_ptr<models::ModelContainer> container,
                                                              std::string prompt, std::optional<std::string> instructions,
                                                              std::optional<JSON> templateContext) {
    if (!instructions) {
        return [](std::string prompt) -> Task<PersonaDeliveredPrompt> {
            co_return PersonaDeliveredPrompt{std::move(prompt), std::nullopt};
        }(std::move(prompt));
    }
    return deliverPersonaOnStrand(std::move(modelID), std::move(revision), std::move(container), std::move(prompt),
                                  std::move(*instructions), std::move(templateContext))
        .on(strand_);
}

Task<PersonaDeliveredPrompt> MLXRuntimeEngine::deliverPersonaOnStrand(std::string modelID, std::string revision,
                                                                      std::shared_ptr<models::ModelContainer> container,
                                                                      std::string prompt, std::string instructions,
                                                                      std::optional<JSON> templateContext) {
    const std::string key = PersonaDelivery::deliveryKey(modelID, revision, templateContext);
    if (const auto known = personaDeliveryModes_.find(key); known != personaDeliveryModes_.end()) {
        co_return PersonaDelivery::deliver(known->second, std::move(prompt), std::move(instructions));
    }
    if (!container) throw EngineError(EngineError::Case::unsupportedModelIdentity);

    // Each preparation is a named task, never a temporary inside the co_await: g++ 12 can destroy
    // such temporaries twice.
    Task<models::LMInput> probeWithoutSystem =
        container->prepare(userInput(std::string(PersonaDelivery::probePrompt), {}, std::nullopt, templateContext));
    const models::LMInput withoutSystem = co_await std::move(probeWithoutSystem);
    Task<models::LMInput> probeWithSystem = container->prepare(userInput(
        std::string(PersonaDelivery::probePrompt), {}, std::string(PersonaDelivery::probeInstructions), templateContext));
    const models::LMInput withSystem = co_await std::move(probeWithSystem);
    // A template that drops the system role renders both probes alike.
    const PersonaDeliveryMode mode = mx::array_equal(withoutSystem.text.tokens, withSystem.text.tokens)
                                         ? PersonaDeliveryMode::framedUser
                                         : PersonaDeliveryMode::system;
    // Another call may have learned the same key meanwhile; both probes agree.
    personaDeliveryModes_.insert_or_assign(key, mode);
    co_return PersonaDelivery::deliver(mode, std::move(prompt), std::move(instructions));
}

}  // namespace korvel::runtime
