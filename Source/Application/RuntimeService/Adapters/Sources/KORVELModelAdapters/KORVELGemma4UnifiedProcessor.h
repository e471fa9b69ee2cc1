#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELMediaDecoding/MediaTime.h"
#include "KORVELModels/Gemma4ImageProcessing.h"
#include "KORVELModels/LMInput.h"
#include "KORVELModels/Tokenizer.h"
#include "KORVELModels/UserInputProcessor.h"
#include "KORVELPlatform/Error.h"

namespace korvel {

// The input processor of the unified Gemma 4 model: images, videos and audio clips in one prompt.
// Construction reviews the model's config.json and tokenizer against the values this adapter was
// written for and refuses any other model. At request time every media placeholder of the
// rendered chat template becomes the exact number of soft tokens its medium occupies, between
// begin and end markers; every video frame is introduced by its "mm:ss" time.
//
// Immutable after construction: any number of `prepare` calls may run at once, on any thread.
class KORVELGemma4UnifiedProcessor final : public models::UserInputProcessor {
public:
    class ProcessorError;
    struct ReviewedModelConfiguration;

    // One sampled frame of a video: its presentation time and its soft tokens.
    struct VideoFrameExpansion {
        media::MediaTime timestamp;
        std::int64_t tokenCount = 0;
    };

    // Reads config.json and processor_config.json of `modelDirectory`. Throws ProcessorError for a
    // configuration or tokenizer that differs from the reviewed values, FileError when a file
    // cannot be read, JSONReaderError or DecodingError when one does not decode, and ModelError
    // for image settings the preprocessing cannot use.
    KORVELGemma4UnifiedProcessor(const std::filesystem::path& modelDirectory, std::shared_ptr<const models::Tokenizer> tokenizer);

    // The model input of `input`: the chat template's tokens [1, N] with every placeholder
    // expanded and a mask of ones (int8), the processed images, video frames and audio clips.
    // Throws ProcessorError, what the template, the tokenizer and the media library throw, and
    // ModelError for media this processor cannot read (videos and audio given as arrays).
    Task<models::LMInput> prepare(models::UserInput input) const override;
    // The same work on the calling thread.
    models::LMInput prepareNow(const models::UserInput& input) const;

    // "mm:ss" of a frame time, whole seconds rounded down (0 for a time that is not a positive
    // finite number), minutes growing past 99.
    static std::string frameLabel(double seconds);

    const std::shared_ptr<const models::Tokenizer> tokenizer;
    const models::Gemma4UnifiedImageProcessor imageProcessor;
    const models::Gemma4UnifiedImageProcessor videoProcessor;
    const std::int64_t imageTokenID = 258880;
    const std::int64_t audioTokenID = 258881;
    const std::int64_t videoTokenID = 258884;
    const std::int64_t beginningOfImageTokenID = 255999;
    const std::int64_t beginningOfAudioTokenID = 256000;
    const std::int64_t endOfImageTokenID = 258882;
    const std::int64_t endOfAudioTokenID = 258883;
    const double audioSampleRate = 16000;
    const std::int64_t audioSamplesPerToken = 640;
    const std::int64_t maximumAudioTokens = 750;
    const std::int64_t maximumVideoFrames = 32;

private:
    struct Media;
    Media prepareMedia(const models::UserInput& input) const;
    std::vector<std::int32_t> expandPlaceholders(const std::vector<std::int32_t>& prompt, const Media& media) const;
};

// What the processor refuses.
class KORVELGemma4UnifiedProcessor::ProcessorError final : public Error {
public:
    enum class Kind {
        incompatibleModelConfiguration,  // `subject`: the label of the first failed condition
        incompatibleTokenizer,           // `subject`: the token text
        mediaPlaceholderMismatch,        // `subject`: "image", "video" or "audio"
        emptyAudio,
        audioDurationExceeded,
        emptyVideo,
    };

    explicit ProcessorError(Kind kind, std::string subject = {}) : kind_(kind), subject_(std::move(subject)) {}
    Kind kind() const { return kind_; }
    const std::string& subject() const { return subject_; }
    std::string description() const override;

private:
    Kind kind_;
    std::string subject_;
};

// The members of config.json the processor reviews; every key is required.
struct KORVELGemma4UnifiedProcessor::ReviewedModelConfiguration {
    struct AudioConfiguration {
        std::int64_t audioEmbedDim = 0;               // "audio_embed_dim"
        std::int64_t audioSamplesPerToken = 0;        // "audio_samples_per_token"
        std::int64_t outputProjectionDimensions = 0;  // "output_proj_dims"
    };
    struct VisionConfiguration {
        std::int64_t modelPatchSize = 0;     // "model_patch_size"
        std::int64_t patchSize = 0;          // "patch_size"
        std::int64_t poolingKernelSize = 0;  // "pooling_kernel_size"
    };

    std::string modelType;                      // "model_type"
    std::int64_t imageTokenID = 0;              // "image_token_id"
    std::int64_t audioTokenID = 0;              // "audio_token_id"
    std::int64_t videoTokenID = 0;              // "video_token_id"
    std::int64_t beginningOfImageTokenID = 0;   // "boi_token_id"
    std::int64_t beginningOfAudioTokenID = 0;   // "boa_token_id"
    std::int64_t endOfImageTokenID = 0;         // "eoi_token_id"
    std::int64_t endOfAudioTokenID = 0;         // "eoa_token_index"
    AudioConfiguration audioConfiguration;      // "audio_config"
    VisionConfiguration visionConfiguration;    // "vision_config"

    // The label of the first of the fourteen reviewed conditions that fails, or none.
    std::optional<std::string> firstMismatch() const;
};

void fromJSON(const JSON& json, KORVELGemma4UnifiedProcessor::ReviewedModelConfiguration& out);
void fromJSON(const JSON& json, KORVELGemma4UnifiedProcessor::ReviewedModelConfiguration::AudioConfiguration& out);
void fromJSON(const JSON& json, KORVELGemma4UnifiedProcessor::ReviewedModelConfiguration::VisionConfiguration& out);

}  // namespace korvel
