#pragma once

// The BrightArc checkpoint's config.json as validated records. Every loader and layer of the
// network reads its sizes from here; nothing is defaulted at decoding time except where noted
// (the vision record, "architectures").

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELPlatform/Error.h"

namespace korvel::brightarc {

// Why config.json cannot be used. The texts are the product's own (French) and shown as they
// stand.
class Qwen4ExpConfigurationError final : public Error {
public:
    enum class Case { missingConfig, invalidJSON, unsupportedModelType, layerTypeCount, invariant, missingFullAttention };

    static Qwen4ExpConfigurationError missingConfig(std::filesystem::path file);
    static Qwen4ExpConfigurationError invalidJSON(std::filesystem::path file);
    static Qwen4ExpConfigurationError unsupportedModelType(std::string found);
    static Qwen4ExpConfigurationError layerTypeCount(std::int64_t expected, std::int64_t actual);
    static Qwen4ExpConfigurationError invariant(std::string message);
    static Qwen4ExpConfigurationError missingFullAttention();

    std::string description() const override;
    Case kind() const { return case_; }
    // The file of missingConfig and invalidJSON.
    const std::filesystem::path& file() const { return file_; }

    friend bool operator==(const Qwen4ExpConfigurationError& a, const Qwen4ExpConfigurationError& b) {
        return a.case_ == b.case_ && a.file_ == b.file_ && a.text_ == b.text_ && a.expected_ == b.expected_ &&
               a.actual_ == b.actual_;
    }

private:
    explicit Qwen4ExpConfigurationError(Case kind) : case_(kind) {}

    Case case_;
    std::filesystem::path file_;
    std::string text_;
    std::int64_t expected_ = 0;
    std::int64_t actual_ = 0;
};

// "text_config". Required keys fail decoding when absent; optional ones stay empty.
struct Qwen4ExpTextConfiguration {
    enum class LayerType { linearAttention, fullAttention };

    std::int64_t hiddenSize = 0;
    std::int64_t numHiddenLayers = 0;
    std::int64_t numAttentionHeads = 0;
    std::int64_t numKeyValueHeads = 0;
    std::int64_t headDim = 0;
    std::optional<std::string> hiddenAct;
    std::optional<std::string> outputGateType;
    std::vector<LayerType> layerTypes;
    std::int64_t fullAttentionInterval = 0;
    std::int64_t linearNumKeyHeads = 0;
    std::int64_t linearNumValueHeads = 0;
    std::int64_t linearKeyHeadDim = 0;
    std::int64_t linearValueHeadDim = 0;
    std::int64_t linearConvKernelDim = 0;
    std::int64_t numExperts = 0;
    std::int64_t numExpertsPerToken = 0;
    std::int64_t moeIntermediateSize = 0;
    std::int64_t sharedExpertIntermediateSize = 0;
    std::int64_t indexerBudget = 0;
    std::int64_t indexerCompressRatio = 0;
    std::int64_t indexerHeadDim = 0;
    std::int64_t indexerKVHeads = 0;
    std::int64_t indexerNHeads = 0;
    std::int64_t hcCount = 0;
    std::int64_t hcLowrank = 0;
    std::int64_t ngramSize = 0;
    std::int64_t ngramVocabSizeBase = 0;
    std::int64_t splitNgramParts = 0;
    std::optional<std::int64_t> headsPerNgram;
    std::optional<std::int64_t> pleEmbedDim;
    std::optional<std::int64_t> makeNgramVocabSizeDivisibleBy;
    std::optional<std::int32_t> eosTokenID;
    std::vector<std::int64_t> pleLayerIDs;
    std::int64_t pleConvKernelSize = 0;
    std::int64_t vocabSize = 0;
    std::int64_t maxPositionEmbeddings = 0;

    friend bool operator==(const Qwen4ExpTextConfiguration&, const Qwen4ExpTextConfiguration&) = default;
};

// "vision_config": every key required when the object is present; absent, the defaults below
// apply as a whole.
struct Qwen4ExpVisionConfiguration {
    std::int64_t hiddenSize = 1152;
    std::int64_t intermediateSize = 4304;
    std::int64_t depth = 27;
    std::int64_t numHeads = 16;
    std::int64_t patchSize = 16;
    std::int64_t spatialMergeSize = 2;
    std::int64_t temporalPatchSize = 2;
    std::int64_t outHiddenSize = 2560;

    friend bool operator==(const Qwen4ExpVisionConfiguration&, const Qwen4ExpVisionConfiguration&) = default;
};

// "experts" inside the quantisation object: the routed experts' quantisation where it differs.
struct Qwen4ExpQuantizationOverride {
    std::int64_t groupSize = 0;
    std::int64_t bits = 0;
    std::optional<std::string> mode;

    friend bool operator==(const Qwen4ExpQuantizationOverride&, const Qwen4ExpQuantizationOverride&) = default;
};

// "quantization" (or, when that is absent, "quantization_config"). Other members of the object,
// such as per-module entries, are not read.
struct Qwen4ExpQuantization {
    std::int64_t groupSize = 0;
    std::int64_t bits = 0;
    std::optional<std::string> mode;
    std::optional<Qwen4ExpQuantizationOverride> experts;

    friend bool operator==(const Qwen4ExpQuantization&, const Qwen4ExpQuantization&) = default;
};

// The whole config.json. `load` keeps no state: every loader may read the file again.
struct Qwen4ExpConfiguration {
    std::string modelType;
    std::vector<std::string> architectures;
    std::optional<std::int32_t> imageTokenID;
    std::optional<std::int32_t> videoTokenID;
    std::optional<std::int32_t> visionStartTokenID;
    std::optional<std::int32_t> visionEndTokenID;
    Qwen4ExpTextConfiguration textConfiguration;
    Qwen4ExpVisionConfiguration visionConfiguration;
    std::optional<Qwen4ExpQuantization> quantization;

    // A file larger than this is refused as invalidJSON without reading it whole.
    static constexpr std::uint64_t maximumFileBytes = 16ull << 20;

    // Reads, decodes and validates `directory`/config.json. Throws Qwen4ExpConfigurationError.
    static Qwen4ExpConfiguration load(const std::filesystem::path& directory);
    // Throws Qwen4ExpConfigurationError for the first invariant that fails.
    void validate() const;

    friend bool operator==(const Qwen4ExpConfiguration&, const Qwen4ExpConfiguration&) = default;
};

void fromJSON(const JSON& json, Qwen4ExpTextConfiguration& out);
void fromJSON(const JSON& json, Qwen4ExpVisionConfiguration& out);
void fromJSON(const JSON& json, Qwen4ExpQuantizationOverride& out);
void fromJSON(const JSON& json, Qwen4ExpQuantization& out);
// Throws DecodingError; `load` turns that into invalidJSON.
void fromJSON(const JSON& json, Qwen4ExpConfiguration& out);

}  // namespace korvel::brightarc

namespace korvel {
template <>
struct EnumCoding<brightarc::Qwen4ExpTextConfiguration::LayerType> {
    using L = brightarc::Qwen4ExpTextConfiguration::LayerType;
    static constexpr std::array<std::pair<L, std::string_view>, 2> cases{
        {{L::linearAttention, "linear_attention"}, {L::fullAttention, "full_attention"}}};
};
}  // namespace korvel
