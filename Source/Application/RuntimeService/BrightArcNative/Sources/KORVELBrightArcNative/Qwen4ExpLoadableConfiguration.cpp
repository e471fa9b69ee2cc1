/*
 * Checks a model configuration before layers are built from it, reporting each refusal as an
 * invalidIndex error that names config.json. It goes from the quantisation record through heads
 * and experts to derived sizes, packed widths and the per-layer embeddings. The order matters,
 * since later steps divide by values that earlier ones have shown to be at least 1.
 */
#include "KORVELBrightArcNative/Qwen4ExpLoadableConfiguration.h"

#include <optional>
#include <vector>

#include "KORVELArray/ArrayError.h"
#include "KORVELBrightArcNative/Qwen4ExpCheckpointSliceLoaderError.h"
#include "KORVELBrightArcNative/Qwen4ExpNGramEmbedding.h"
#include "KORVELBrightArcNative/Qwen4ExpQuantizationSpec.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel::brightarc {

namespace {

// A missing or unknown mode passes whatever the numbers are.
bool usableRecord(std::int64_t groupSize, std::int64_t bits, const std::optional<std::string>& mode) {
    if (!mode || !mx::quantizationModeFromName(*mode)) return true;  // no packing: nothing to check
    return groupSize >= 1 && (bits == 2 || bits == 3 || bits == 4 || bits == 5 || bits == 6 || bits == 8);
}

bool packable(std::int64_t width, const std::optional<Qwen4ExpQuantizationSpec>& quantization) {
    if (!quantization) return true;
    const auto bits = checkedMultiply(width, static_cast<std::int64_t>(quantization->bits));
    // A row must fill whole groups and whole 32-bit words. Width 64 in groups of 64 at 4 bits is
    // 256 bits and passes; width 96 leaves half a group; width 8 in groups of 8 at 3 bits is 24
    // bits and fails.
    return width % quantization->groupSize == 0 && bits && *bits % 32 == 0;
}

}  // namespace

void qwen4ExpCheckLoadableConfiguration(const Qwen4ExpConfiguration& configuration, const std::filesystem::path& directory) {
    // Only builds the error; each caller has to write the throw.
    const auto refuse = [&] { return Qwen4ExpCheckpointSliceLoaderError::invalidIndex(directory / "config.json"); };
    const Qwen4ExpTextConfiguration& text = configuration.textConfiguration;
    const std::optional<Qwen4ExpQuantization>& record = configuration.quantization;
    if (record) {
        if (!usableRecord(record->groupSize, record->bits, record->mode)) throw refuse();
        if (record->experts && !usableRecord(record->experts->groupSize, record->experts->bits, record->experts->mode)) throw refuse();
    }
    const std::int64_t headsPerNgram = text.headsPerNgram.value_or(8);
    if (headsPerNgram < 1 || text.makeNgramVocabSizeDivisibleBy.value_or(128) < 1 || text.hiddenSize < 1) throw refuse();
    // Each divisor is tested before its remainder is taken, so a zero count is refused, not
    // divided by.
    if (text.linearNumKeyHeads < 1 || text.linearNumValueHeads % text.linearNumKeyHeads != 0 || text.numKeyValueHeads < 1 ||
        text.numAttentionHeads % text.numKeyValueHeads != 0) {
        throw refuse();
    }
    if (text.headDim < 64 || text.indexerHeadDim < 64 || text.indexerKVHeads != 1 || text.indexerBudget < text.indexerCompressRatio) throw refuse();
    if (text.numExpertsPerToken < 1 || text.numExpertsPerToken > text.numExperts) throw refuse();

    // Sizes the layers build from, each checked for overflow.
    const auto product = [&](std::int64_t a, std::int64_t b) {
        const auto result = checkedMultiply(a, b);
        // Negative factors are refused on their own, as two of them would give a harmless-looking
        // positive product.
        if (!result || a < 0 || b < 0) throw refuse();
        return *result;
    };
    const std::int64_t streams = product(text.hiddenSize, text.hcCount);
    const std::int64_t valueWidth = product(text.linearNumValueHeads, text.linearValueHeadDim);
    const std::int64_t keyWidth = product(text.linearNumKeyHeads, text.linearKeyHeadDim);
    const std::int64_t convolution = product(2, keyWidth) + valueWidth;
    const std::int64_t attentionWidth = product(text.numAttentionHeads, text.headDim);
    // The result is dropped here and in similar calls below; they are made for the throw on
    // overflow.
    product(attentionWidth, 2);
    product(text.indexerNHeads + 1, text.indexerHeadDim);
    const std::int64_t embedWidth = text.pleEmbedDim.value_or(text.hiddenSize);
    product(embedWidth, streams);
    if (convolution < 0) throw refuse();

    // Every packed product's input width, the fixed 8-bit g64 router and shared gate among them.
    const std::optional<Qwen4ExpQuantizationSpec> layer = Qwen4ExpQuantizationSpec::from(record);
    // Experts without a specification of their own are checked against the layers' one.
    const std::optional<Qwen4ExpQuantizationSpec> experts = Qwen4ExpQuantizationSpec::experts(record) ? Qwen4ExpQuantizationSpec::experts(record) : layer;
    for (const std::int64_t width : {text.hiddenSize, valueWidth, attentionWidth, text.sharedExpertIntermediateSize, text.hcLowrank, streams}) {
        if (!packable(width, layer)) throw refuse();
    }
    if (!packable(text.hiddenSize, experts) || !packable(text.moeIntermediateSize, experts)) throw refuse();
    if (!packable(text.hiddenSize, Qwen4ExpQuantizationSpec::eightBit())) throw refuse();

    // The per-layer embeddings: on linear layers only, with n-gram heads that divide their width,
    // tables of packable rows and shards that 32-bit rows can address.
    if (text.ngramSize < 2) throw refuse();
    // Both factors are at least 1 by now, so the divisions by ngramHeads below are defined. An
    // ngramSize of 3 with 8 heads each gives 16.
    const std::int64_t ngramHeads = product(text.ngramSize - 1, headsPerNgram);
    for (std::size_t position = 0; position < text.pleLayerIDs.size(); ++position) {
        const std::int64_t layerNumber = text.pleLayerIDs[position];
        // Layer numbers count from 1, so layer 3 is layerTypes[2].
        if (layerNumber >= 1 && layerNumber <= static_cast<std::int64_t>(text.layerTypes.size()) &&
            text.layerTypes[static_cast<std::size_t>(layerNumber - 1)] == Qwen4ExpTextConfiguration::LayerType::fullAttention) {
            throw refuse();
        }
        // Both the whole width and one head's share must pack: 1024 over 16 heads leaves 64 per
        // head, and each is tested.
        if (embedWidth < 1 || embedWidth % ngramHeads != 0 || !packable(embedWidth, layer) || !packable(embedWidth / ngramHeads, layer)) {
            throw refuse();
        }
        try {
            // Called for its checks alone, with the place in the list and not the layer number.
            // Its ArrayError becomes the same refusal as the others.
            Qwen4ExpNGramEmbedding::layout(text, embedWidth, static_cast<std::int64_t>(position));
        } catch (const mx::ArrayError&) {
            throw refuse();
        }
    }
}

}  // namespace korvel::brightarc
