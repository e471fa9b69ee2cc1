#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace korvel::models {

// How a Llama model stretches its rotary frequencies ("rope_scaling" in config.json).
struct LlamaRoPEScaling {
    enum class Type {
        // No scaling: "rope_scaling" null or absent, or of type "default".
        none,
        // "linear": positions divided by `factor`.
        linear,
        // "llama3": long wavelengths slowed down by `factor`, short ones kept, a blend between.
        llama3,
    };

    Type type = Type::none;
    double factor = 1;
    double lowFrequencyFactor = 1;
    double highFrequencyFactor = 4;
    std::int64_t originalMaxPositionEmbeddings = 8192;
};

// The sizes and switches of a Llama network, decoded from config.json. Anything the network here
// does not compute (biases on the projections, interleaved rotary pairs, sliding attention, an
// activation other than SiLU, another rope scaling) is refused rather than ignored.
struct LlamaConfiguration {
    std::int64_t vocabularySize = 0;
    std::int64_t hiddenSize = 0;
    std::int64_t layerCount = 0;
    std::int64_t attentionHeads = 0;
    std::int64_t keyValueHeads = 0;
    std::int64_t headDimensions = 0;
    std::int64_t intermediateSize = 0;
    float rmsNormEps = 1e-5f;
    float ropeTheta = 10000;
    LlamaRoPEScaling ropeScaling;
    std::optional<std::int64_t> maxPositionEmbeddings;
    // The head is the embedding table when true; a missing key means tied.
    bool tieWordEmbeddings = true;

    // Throws ModelLoadingError (`invalidFile`, naming config.json, its detail naming the key) for
    // a missing or malformed size, sizes that do not fit together, or a feature that is refused.
    static LlamaConfiguration decode(const nlohmann::json& configuration);
};

}  // namespace korvel::models
