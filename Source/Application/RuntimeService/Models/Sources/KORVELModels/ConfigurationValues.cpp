/*
 * Reads one member of a config.json object at a time and either returns a value of the asked type
 * and range or throws an error naming the key. Every reader finds its key through `member`, which
 * makes an absent key and a null one the same case: the fallback if there is one, a refusal
 * otherwise. The integer readers share `integer`, which also applies the per-key ceiling of
 * `sizeBound`, and `tokenID` builds on them. Refusals end in `refuse`, which does not return, so
 * the code after a check may rely on it having passed.
 */
#include "KORVELModels/ConfigurationValues.h"

#include <cmath>
#include <limits>

#include "KORVELModels/ModelLoadingError.h"

namespace korvel::models::configuration {

namespace {

// The result points into `object` and is valid only while that object lives unchanged. A value
// that is not an object gives null instead of throwing, so reading from an array looks as if every
// member were missing.
const nlohmann::json* member(const nlohmann::json& object, const std::string& key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

// The largest value a size member may take, far above any real network, so that a configuration
// cannot make building the model (its layer list, its rotary tables) cost more than a few MiB
// before its weights are compared with it. Members not named here are bounded by their type only.
std::optional<std::int64_t> sizeBound(const std::string& key) {
    struct Bound {
        const char* key;
        std::int64_t maximum;
    };
    static constexpr Bound bounds[] = {
        {"num_hidden_layers", maximumLayerCount},
        {"vocab_size", maximumVocabularySize},
        {"hidden_size", maximumHiddenSize},
        {"hidden_size_per_layer_input", maximumHiddenSize},
        {"mm_embed_dim", maximumHiddenSize},
        {"audio_embed_dim", maximumHiddenSize},
        {"intermediate_size", maximumIntermediateSize},
        {"moe_intermediate_size", maximumIntermediateSize},
        {"moe_shared_expert_intermediate_size", maximumIntermediateSize},
        {"num_attention_heads", maximumHeadCount},
        {"num_key_value_heads", maximumHeadCount},
        {"num_global_key_value_heads", maximumHeadCount},
        {"mamba_num_heads", maximumHeadCount},
        {"n_groups", maximumHeadCount},
        {"head_dim", maximumHeadDimensions},
        {"global_head_dim", maximumHeadDimensions},
        {"mamba_head_dim", maximumHeadDimensions},
        {"ssm_state_size", maximumHeadDimensions},
        {"num_experts", maximumExpertCount},
        {"n_routed_experts", maximumExpertCount},
        {"top_k_experts", maximumExpertCount},
        {"num_experts_per_tok", maximumExpertCount},
    };
    // Matches on the key alone, so a "hidden_size" inside a section has the same ceiling as one at
    // the top level.
    for (const Bound& bound : bounds) {
        if (key == bound.key) return bound.maximum;
    }
    return std::nullopt;
}

[[noreturn]] void refuseMissing(const std::string& section, const std::string& key) { refuse(keyName(section, key) + " is missing"); }

// `what` words the refusal and has to agree with `minimum`. A fallback is returned as given:
// neither the minimum nor the ceiling is applied to it.
std::int64_t integer(const nlohmann::json& object, const std::string& key, const std::string& section,
                     std::optional<std::int64_t> fallback, std::int64_t minimum, const char* what) {
    const nlohmann::json* value = member(object, key);
    if (value == nullptr) {
        if (fallback) return *fallback;
        refuseMissing(section, key);
    }
    // A float is refused even when it is whole, so 4096 passes and 4096.0 does not. The unsigned
    // test comes before the signed read because 9223372036854775808 does not fit std::int64_t and
    // would be compared as a different number.
    if (!value->is_number_integer() || (value->is_number_unsigned() && value->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) ||
        value->get<std::int64_t>() < minimum) {
        refuse(keyName(section, key) + " must be " + what + ", not " + value->dump());
    }
    const std::int64_t number = value->get<std::int64_t>();
    // The ceiling itself is allowed: 1024 layers pass, 1025 are refused.
    if (const auto maximum = sizeBound(key); maximum && number > *maximum) {
        refuse(keyName(section, key) + " is " + std::to_string(number) + ", above the supported maximum of " + std::to_string(*maximum));
    }
    return number;
}

}  // namespace

void refuse(const std::string& detail) { throw ModelLoadingError(ModelLoadingError::Kind::invalidFile, "config.json", detail); }

std::string keyName(const std::string& section, const std::string& key) {
    return "\"" + (section.empty() ? key : section + "." + key) + "\"";
}

bool has(const nlohmann::json& object, const std::string& key) { return member(object, key) != nullptr; }

std::int64_t positiveInteger(const nlohmann::json& object, const std::string& key, const std::string& section,
                             std::optional<std::int64_t> fallback) {
    return integer(object, key, section, fallback, 1, "a positive integer");
}

std::int64_t nonNegativeInteger(const nlohmann::json& object, const std::string& key, const std::string& section,
                                std::optional<std::int64_t> fallback) {
    return integer(object, key, section, fallback, 0, "a non-negative integer");
}

double positiveNumber(const nlohmann::json& object, const std::string& key, const std::string& section, std::optional<double> fallback) {
    const nlohmann::json* value = member(object, key);
    if (value == nullptr) {
        if (fallback) return *fallback;
        refuseMissing(section, key);
    }
    // Integers are accepted as well, so 10000 and 10000.0 read alike. Writing `!(x > 0)` instead
    // of `x <= 0` also refuses NaN, for which both comparisons are false.
    if (!value->is_number() || !(value->get<double>() > 0) || !std::isfinite(value->get<double>())) {
        refuse(keyName(section, key) + " must be a positive number, not " + value->dump());
    }
    return value->get<double>();
}

bool flag(const nlohmann::json& object, const std::string& key, const std::string& section, bool fallback) {
    const nlohmann::json* value = member(object, key);
    if (value == nullptr) return fallback;
    if (!value->is_boolean()) refuse(keyName(section, key) + " must be true or false, not " + value->dump());
    return value->get<bool>();
}

std::string text(const nlohmann::json& object, const std::string& key, const std::string& section, std::optional<std::string> fallback) {
    const nlohmann::json* value = member(object, key);
    if (value == nullptr) {
        if (fallback) return *fallback;
        refuseMissing(section, key);
    }
    // Nothing is converted: the number 5 is refused where "5" is accepted.
    if (!value->is_string()) refuse(keyName(section, key) + " must be a string, not " + value->dump());
    return value->get<std::string>();
}

std::optional<std::int32_t> tokenID(const nlohmann::json& object, const std::string& key, const std::string& section) {
    // Tested first because `nonNegativeInteger` is called without a fallback and would refuse an
    // absent id as missing.
    if (member(object, key) == nullptr) return std::nullopt;
    const std::int64_t id = nonNegativeInteger(object, key, section);
    // Guards the narrowing below: 2147483647 passes, 2147483648 would not fit.
    if (id > std::numeric_limits<std::int32_t>::max()) refuse(keyName(section, key) + " is not a token id");
    return static_cast<std::int32_t>(id);
}

}  // namespace korvel::models::configuration
