/*
 * Fills a fresh parameter set for one generation: the model ID selects between two sampling
 * profiles, and the rest is the same for both.
 */
#include "KORVELRuntimeEngine/GenerationSettings.h"

#include "KORVELRuntimeEngine/RuntimeModelIDs.h"

namespace korvel::runtime {

models::GenerateParameters generationParameters(std::string_view modelID, std::int64_t maxTokens) {
    const bool nemotron = modelID == RuntimeModelIDs::nemotron;
    models::GenerateParameters parameters;
    parameters.maxTokens = maxTokens;
    // An ID that is not exactly the Nemotron one, even an unknown or empty one, gets the general
    // profile; no ID is refused here.
    parameters.temperature = nemotron ? 1.0f : 0.6f;
    parameters.topP = nemotron ? 0.95f : 1.0f;
    parameters.topK = 0;
    parameters.minP = 0.0f;
    parameters.repetitionPenalty = nemotron ? 1.0f : 1.1f;
    parameters.repetitionContextSize = 64;
    // An empty optional leaves the setting off, which is different from a penalty of zero being
    // set.
    parameters.presencePenalty.reset();
    parameters.presenceContextSize = 20;
    parameters.frequencyPenalty.reset();
    parameters.frequencyContextSize = 20;
    parameters.prefillStepSize = 512;
    parameters.maxKVSize.reset();
    parameters.kvBits.reset();
    parameters.kvGroupSize = 64;
    parameters.quantizedKVStart = 0;
    parameters.kvScheme.reset();
    parameters.seed.reset();
    return parameters;
}

}  // namespace korvel::runtime
