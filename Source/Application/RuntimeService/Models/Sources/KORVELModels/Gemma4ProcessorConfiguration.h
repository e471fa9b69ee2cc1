#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel::models {

// The "image_processor" section of a Gemma 4 processor_config.json.
struct Gemma4ImageProcessorConfiguration {
    std::optional<bool> doResize;                    // "do_resize"
    std::optional<bool> doRescale;                   // "do_rescale"
    std::optional<double> rescaleFactor;             // "rescale_factor"
    std::optional<bool> doNormalize;                 // "do_normalize"
    std::optional<std::vector<double>> imageMean;    // "image_mean"
    std::optional<std::vector<double>> imageStd;     // "image_std"
    std::int64_t patchSize = 0;                      // "patch_size", required
    std::int64_t poolingKernelSize = 0;              // "pooling_kernel_size", required
    std::optional<std::int64_t> modelPatchSize;      // "model_patch_size"
    std::int64_t maxSoftTokens = 0;                  // "max_soft_tokens", required
};

// A Gemma 4 processor configuration (processor_config.json): the image processing of the model's
// soft tokens and the media token settings. "processor_class" and the image processor's patch
// size, pooling kernel size and soft-token budget are required; the rest is optional. A value
// record; decoding throws DecodingError naming the key of a missing or mistyped member.
struct Gemma4ProcessorConfiguration {
    std::string processorClass;                        // "processor_class", any text
    Gemma4ImageProcessorConfiguration imageProcessor;  // "image_processor"
    std::optional<std::int64_t> imageSeqLength;        // "image_seq_length"
    std::optional<std::int64_t> audioSeqLength;        // "audio_seq_length"
    std::optional<std::int64_t> audioMsPerToken;       // "audio_ms_per_token"
    std::optional<std::int64_t> imageTokenID;          // "image_token_id"
    std::optional<std::int64_t> audioTokenID;          // "audio_token_id"
    std::optional<std::int64_t> videoTokenID;          // "video_token_id"
    std::optional<std::int64_t> boiTokenID;            // "boi_token_id"
    std::optional<std::int64_t> eoiTokenID;            // "eoi_token_id"

    // The configuration in `text` (the bytes of a processor_config.json). Throws JSONReaderError
    // for text that is not JSON and DecodingError for a member that is missing or of the wrong
    // type.
    static Gemma4ProcessorConfiguration decode(std::string_view text);
};

JSON toJSON(const Gemma4ImageProcessorConfiguration& value);
void fromJSON(const JSON& json, Gemma4ImageProcessorConfiguration& out);
JSON toJSON(const Gemma4ProcessorConfiguration& value);
void fromJSON(const JSON& json, Gemma4ProcessorConfiguration& out);

}  // namespace korvel::models
