#pragma once

// The per-layer embedding branch of the decoder layers "ple_layer_ids" names. It looks up the
// tokens' hashed n-gram embedding, projects it to a key per hyper-connection stream and one
// value, gates the value per stream by the signed square root of the key's agreement with the
// stream, and adds a short dilated depthwise convolution of the normalised gated value. Slot 2 of
// the request's arrays cache carries the convolution's history between calls, slot 3 the n-gram
// history. One forward pass at a time uses a layer.

#include <cstdint>
#include <optional>

#include "KORVELArray/Module.h"
#include "KORVELBrightArcNative/Qwen4ExpConfiguration.h"
#include "KORVELBrightArcNative/Qwen4ExpNGramEmbedding.h"
#include "KORVELBrightArcNative/Qwen4ExpQuantizationSpec.h"
#include "KORVELBrightArcNative/Qwen4ExpVerificationCapture.h"
#include "KORVELModels/ArraysCache.h"

namespace korvel::brightarc {

class Qwen4ExpPLELayer final : public mx::Module {
public:
    // Children "ple_embedding" (width E = "ple_embed_dim", else the hidden size), "key_proj"
    // (E → W = hidden · streams), "value_proj" (E → hidden), "norm_key", "norm_query",
    // "norm_conv" (W in groups of hidden, eps 1e-6) and "conv1d" (depthwise over W, kernel
    // "ple_conv_kernel_size", dilation "ngram_size", no bias). `layerIndex` is the decoder layer's
    // and is not used; a lazy storage serves the n-gram table. Throws mx::ArrayError for sizes
    // that overflow or that the parts refuse.
    Qwen4ExpPLELayer(const Qwen4ExpTextConfiguration& configuration, std::int64_t layerIndex, std::int64_t pleLayerIndex, std::uint64_t seed,
                     const std::optional<Qwen4ExpQuantizationSpec>& quantization,
                     std::shared_ptr<Qwen4ExpLazyNGramStorage> lazyStorage = nullptr);

    // Streams [B, L, W] and token ids [B, L] → the branch output [B, L, W]. `mask` bool [B, L]
    // (false: a padding position, whose gated value and convolution input are zero) or null;
    // `cache` (four slots) carries slots 2 and 3. Throws mx::ArrayError for inputs of the wrong
    // shape.
    mx::Array operator()(const mx::Array& hiddenStates, const mx::Array& inputIDs, models::ArraysCache* cache = nullptr,
                         const mx::Array& mask = {}, const Qwen4ExpVerificationSink* verificationSink = nullptr) const;

    std::optional<Qwen4ExpNGramCacheStats> ngramCacheStats() const { return embedding().cacheStats(); }
    std::optional<Qwen4ExpPLELookupStats> ngramLookupStats() const { return embedding().ngramLookupStats(); }
    void resetNgramLookupStats() { embedding().resetNgramLookupStats(); }

    std::int64_t hiddenSize() const { return hiddenSize_; }
    std::int64_t streamCount() const { return streamCount_; }
    std::int64_t dilation() const { return dilation_; }
    std::int64_t shortConvStateLength() const { return shortConvStateLength_; }
    std::int64_t embedDimension() const { return embedDimension_; }
    Qwen4ExpNGramEmbedding& embedding() const { return childAs<Qwen4ExpNGramEmbedding>("ple_embedding"); }

private:
    std::int64_t hiddenSize_;
    std::int64_t streamCount_;
    std::int64_t dilation_;
    std::int64_t shortConvStateLength_;
    std::int64_t width_;
    std::int64_t embedDimension_;
};

}  // namespace korvel::brightarc
