/*
 * Admits one pinned model and turns its config.json into the configuration its network is built
 * from. `makeFactory` checks the identity and returns a factory whose creator, when it is called
 * with the file's bytes, runs the digest check, the review by key and the model's construction in
 * that order. The pin and the projection layout are constant objects shared by the creator's
 * calls. A value that differs from the pin ends the work with a CompatibilityError, never with a
 * default in its place.
 */
#include "KORVELModelAdapters/KORVELNemotronLightningCompatibility.h"

#include <map>

#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELModelAdapters/KORVELNemotronLightningModel.h"
#include "KORVELModels/ModelTypeRegistry.h"
#include "KORVELModels/NemotronHModel.h"
#include "KORVELPlatform/SHA256.h"

namespace korvel::adapters {

namespace {

using CompatibilityError = KORVELNemotronLightningCompatibility::CompatibilityError;

// It never returns, so code after a failed test's `refuse` can use the value that was tested, such
// as a pointer compared with null.
[[noreturn]] void refuse(const std::string& key) { throw CompatibilityError::invalidConfiguration(key); }

// A JSON number that is not a boolean (nlohmann keeps the two apart), equal by value.
bool equalNumber(const JSON& value, double expected) { return value.is_number() && value.get<double>() == expected; }

// The unsigned case comes first because nlohmann reports unsigned numbers as integers too. A
// negative `expected` must not reach the cast, where -1 would become 2^64 - 1. A float matches by
// value, so 64.0 equals 64.
bool equalInteger(const JSON& value, std::int64_t expected) {
    if (value.is_number_unsigned()) return expected >= 0 && value.get<std::uint64_t>() == static_cast<std::uint64_t>(expected);
    if (value.is_number_integer()) return value.get<std::int64_t>() == expected;
    return value.is_number_float() && value.get<double>() == static_cast<double>(expected);
}

// Null means the key is absent. A key whose value is JSON null gives a real pointer, and the
// checks for null keys and for absent keys depend on that difference. The pointer leads into
// `object`, so it must not be kept across a change to it.
const JSON* member(const JSON& object, const std::string& key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// The object must have exactly three members, so an additional entry beside the group size, the
// bits and the mode is refused even when those three are right.
void checkQuantization(const JSON& root, const std::string& key, const NemotronPinnedModel& pin) {
    const JSON* value = member(root, key);
    if (value == nullptr || !value->is_object() || value->size() != 3) refuse(key);
    const JSON* groupSize = member(*value, "group_size");
    const JSON* bits = member(*value, "bits");
    const JSON* mode = member(*value, "mode");
    if (groupSize == nullptr || !equalInteger(*groupSize, pin.quantizationGroupSize) || bits == nullptr ||
        !equalInteger(*bits, pin.quantizationBits) || mode == nullptr || !mode->is_string() || mode->get<std::string>() != pin.quantizationMode) {
        refuse(key);
    }
}

// Translates the list of layer words into one character per layer, in list order: ["mamba", "moe",
// "attention"] becomes "ME*". The result is returned only if it equals the pinned pattern.
std::string joinedLayerPattern(const JSON& root, const NemotronPinnedModel& pin) {
    static const std::map<std::string, char> words{{"mamba", 'M'}, {"attention", '*'}, {"moe", 'E'}, {"mlp", '-'}};
    const JSON* list = member(root, "layers_block_type");
    if (list == nullptr || !list->is_array()) refuse("layers_block_type");
    std::string pattern;
    for (const JSON& entry : *list) {
        // An entry that is not a string is given the map's end too, so it is refused in the same
        // way as an unknown word.
        const auto word = entry.is_string() ? words.find(entry.get<std::string>()) : words.end();
        if (word == words.end()) refuse("layers_block_type");
        pattern.push_back(word->second);
    }
    if (pattern.size() != pin.layerPattern.size() || pattern != pin.layerPattern) refuse("layers_block_type");
    return pattern;
}

// A pin without a revision matches no request, so it yields no factory.
std::shared_ptr<models::LLMModelFactory> factoryFor(const std::string& repository, const std::string& revision, NemotronPinnedModel pin) {
    if (repository != pin.repository || !pin.revision || revision != *pin.revision) throw CompatibilityError::unsupportedIdentity();
    // The layout is read from `pin` before the next statement moves the pin away; the other order
    // would read a moved-from object.
    const auto layout = std::make_shared<const KORVELNemotronLightningModel::ProjectionLayout>(KORVELNemotronLightningModel::ProjectionLayout::of(pin));
    const auto approved = std::make_shared<const NemotronPinnedModel>(std::move(pin));
    // The captured shared pointers keep the pin and the layout alive for as long as the creator
    // exists, which is longer than this call.
    models::ModelCreator creator = [approved, layout](const std::string& configurationBytes) -> std::shared_ptr<models::LanguageModel> {
        const models::NemotronHConfiguration configuration =
            KORVELNemotronLightningCompatibility::verifiedConfiguration(configurationBytes, *approved);
        return std::make_shared<KORVELNemotronLightningModel>(configuration, *layout);
    };
    auto registry = std::make_shared<models::ModelTypeRegistry>(std::map<std::string, models::ModelCreator>{{"nemotron_h", std::move(creator)}});
    return std::make_shared<models::LLMModelFactory>(std::move(registry), models::ModelRegistry::shared());
}

}  // namespace

std::string KORVELNemotronLightningCompatibility::CompatibilityError::description() const {
    switch (kind_) {
    case Kind::invalidConfiguration: return "The Nemotron configuration has an unsupported value for " + subject_ + ".";
    case Kind::unsupportedProjection: return "The Nemotron BF16 projection boundary has an unsupported module or parameter at " + subject_ + ".";
    case Kind::unsupportedIdentity: return "The Nemotron compatibility adapter requires its approved repository and revision.";
    case Kind::configurationDigestMismatch: return "The Nemotron configuration does not match the approved immutable artifact.";
    case Kind::unsupportedInput: return "The Nemotron compatibility adapter supports one text request at a time.";
    }
    // Reached only for a value outside the enumeration, since each named kind returns above.
    return genericErrorDescription("KORVELModelAdapters", "CompatibilityError", static_cast<int>(kind_));
}

// The strings are taken by value so that the coroutine's frame owns them, even if its body runs
// after the caller's own strings are gone.
Task<std::shared_ptr<models::LLMModelFactory>> KORVELNemotronLightningCompatibility::makeFactory(std::string repository, std::string revision) {
    co_return factoryFor(repository, revision, NemotronPinnedModel::production());
}

Task<std::shared_ptr<models::LLMModelFactory>> KORVELNemotronLightningCompatibility::makeFactory(std::string repository, std::string revision,
                                                                                              NemotronPinnedModel pin) {
    co_return factoryFor(repository, revision, std::move(pin));
}

models::NemotronHConfiguration KORVELNemotronLightningCompatibility::verifiedConfiguration(const std::string& configurationBytes,
                                                                                          const NemotronPinnedModel& pin) {
    // The digest covers the raw bytes, so a changed space or key order is refused although the
    // JSON would mean the same. Nothing is parsed before it matches.
    if (!pin.configurationSHA256 || SHA256::hex(configurationBytes) != *pin.configurationSHA256) {
        throw CompatibilityError::configurationDigestMismatch();
    }
    return normalizedConfiguration(configurationBytes, pin);
}

// This can be called without the digest check, so each step tests presence and JSON type before it
// reads a value. A wrong type is then reported under its key and not as a conversion error of the
// JSON library.
models::NemotronHConfiguration KORVELNemotronLightningCompatibility::normalizedConfiguration(const std::string& configurationBytes,
                                                                                            const NemotronPinnedModel& pin) {
    JSON root = readJSON(configurationBytes);
    if (!root.is_object()) refuse("root");

    for (const auto& [key, expected] : pin.integers) {
        const JSON* value = member(root, key);
        if (value == nullptr || !equalInteger(*value, expected)) refuse(key);
    }
    // The type test keeps the number 1 from passing as `true`.
    for (const auto& [key, expected] : pin.booleans) {
        const JSON* value = member(root, key);
        if (value == nullptr || !value->is_boolean() || value->get<bool>() != expected) refuse(key);
    }
    for (const auto& [key, expected] : pin.texts) {
        const JSON* value = member(root, key);
        if (value == nullptr || !value->is_string() || value->get<std::string>() != expected) refuse(key);
    }

    const JSON* architectures = member(root, "architectures");
    if (architectures == nullptr || !architectures->is_array() || architectures->size() != pin.architectures.size()) refuse("architectures");
    // Entries are compared by position, so the same names in another order are refused.
    for (std::size_t i = 0; i < pin.architectures.size(); ++i) {
        const JSON& entry = (*architectures)[i];
        if (!entry.is_string() || entry.get<std::string>() != pin.architectures[i]) refuse("architectures");
    }
    // The comparison is exact, without a tolerance, but an integer 1 does match an expected 1.0.
    for (const auto& [key, expected] : {std::pair{"layer_norm_epsilon", pin.layerNormEpsilon}, std::pair{"routed_scaling_factor", pin.routedScalingFactor}}) {
        const JSON* value = member(root, key);
        if (value == nullptr || !equalNumber(*value, expected)) refuse(key);
    }
    // These keys must be present with the value null; leaving them out is refused.
    for (const char* key : {"moe_latent_size", "sliding_window"}) {
        const JSON* value = member(root, key);
        if (value == nullptr || !value->is_null()) refuse(key);
    }
    // These keys must be missing altogether, and even a null value is refused. For
    // "hybrid_override_pattern" this means that the value added below never replaces one from the
    // file.
    for (const char* key : {"hybrid_override_pattern", "time_step_limit", "time_step_limit_min", "time_step_limit_max"}) {
        if (member(root, key) != nullptr) refuse(key);
    }
    checkQuantization(root, "quantization", pin);
    checkQuantization(root, "quantization_config", pin);
    // This is the only change made to the document, and it follows the other checks.
    // `joinedLayerPattern` does the last check itself and throws before the assignment.
    root["hybrid_override_pattern"] = joinedLayerPattern(root, pin);

    // Written back with sorted keys, then read as the library reads any config.json.
    return models::NemotronHConfiguration::decode(models::NemotronHModel::parseConfiguration(root.dump()));
}

}  // namespace korvel::adapters
