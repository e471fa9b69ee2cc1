/*
 * Turns a request with text, images, videos and audio into the token sequence and arrays a Gemma 4
 * Unified model reads. Construction checks the model folder and tokenizer once, so later calls can
 * rely on fixed token ids. `prepareNow` then works in three steps: the chat template yields a
 * prompt with one placeholder per media item, `prepareMedia` decodes the files and counts the
 * tokens each needs, and `expandPlaceholders` swaps each placeholder for that many tokens. The
 * counts in `Media` tie the last two steps together, and items are matched to placeholders by
 * position alone.
 */
#include "KORVELModelAdapters/KORVELGemma4UnifiedProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "KORVELArray/Ops.h"
#include "KORVELMediaDecoding/AudioDecoding.h"
#include "KORVELMediaDecoding/ImageArrays.h"
#include "KORVELMediaDecoding/VideoFrameSampler.h"
#include "KORVELModelAdapters/KORVELGemma4MessageGenerator.h"
#include "KORVELModels/InputMedia.h"
#include "KORVELModels/ModelError.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/RegularFile.h"

namespace korvel {

namespace {

using ProcessorError = KORVELGemma4UnifiedProcessor::ProcessorError;
using VideoFrameExpansion = KORVELGemma4UnifiedProcessor::VideoFrameExpansion;

// The image settings of every video frame: 70 soft tokens at most, whatever a still image gets.
constexpr const char* builtInVideoConfiguration = R"({
  "processor_class": "Gemma4UnifiedProcessor",
  "image_processor": {
    "do_resize": true,
    "do_rescale": true,
    "rescale_factor": 0.00392156862745098,
    "do_normalize": true,
    "image_mean": [0.0, 0.0, 0.0],
    "image_std": [1.0, 1.0, 1.0],
    "patch_size": 16,
    "pooling_kernel_size": 3,
    "model_patch_size": 48,
    "max_soft_tokens": 70
  },
  "image_seq_length": 70,
  "audio_seq_length": 750,
  "audio_ms_per_token": 40,
  "image_token_id": 258880,
  "audio_token_id": 258881,
  "video_token_id": 258884,
  "boi_token_id": 255999,
  "eoi_token_id": 258882
})";

// The special tokens in review order, with their ids.
struct SpecialToken {
    const char* text;
    std::int32_t id;
};
// The ids recur in `firstMismatch`, and five of them in the built-in video configuration, so a
// change has to reach those too. The order decides which token an error names when several differ.
constexpr SpecialToken specialTokens[] = {
    {"<|image|>", 258880}, {"<|audio|>", 258881}, {"<|video|>", 258884}, {"<|image>", 255999},
    {"<|audio>", 256000},  {"<image|>", 258882},  {"<audio|>", 258883},
};

// A configuration file of the model folder: a regular file (a FIFO is refused, not waited on) of
// at most 16 MiB. Throws FileError.
std::string configurationFile(const std::filesystem::path& path) {
    try {
        return readBoundedRegularFile(path, 16ull << 20);
    } catch (const RegularFileError& error) {
        throw FileError("read", path, error.errorNumber());
    }
}

// Hands back the tokenizer it was given, but only after the folder's config.json and the
// tokenizer's special tokens have matched. That lets the check sit in the constructor's
// initializer list: a mismatch throws there and no processor comes to exist.
std::shared_ptr<const models::Tokenizer> reviewed(const std::filesystem::path& directory, std::shared_ptr<const models::Tokenizer> tokenizer) {
    if (!tokenizer) throw models::ModelError("The Gemma 4 processor needs the model's tokenizer.");
    const auto configuration = decodeJSONText<KORVELGemma4UnifiedProcessor::ReviewedModelConfiguration>(configurationFile(directory / "config.json"));
    if (const auto label = configuration.firstMismatch()) throw ProcessorError(ProcessorError::Kind::incompatibleModelConfiguration, *label);
    for (const SpecialToken& token : specialTokens) {
        if (tokenizer->tokenToID(token.text) != token.id) throw ProcessorError(ProcessorError::Kind::incompatibleTokenizer, token.text);
    }
    return tokenizer;
}

models::Gemma4ProcessorConfiguration processorConfiguration(const std::filesystem::path& directory) {
    return models::Gemma4ProcessorConfiguration::decode(configurationFile(directory / "processor_config.json"));
}

// A sampled frame as a picture: [1, H, W, C] loses its first axis.
media::Image frameImage(const mx::Array& frame) {
    return media::imageFromArray(frame.ndim() == 4 && frame.shape(0) == 1 ? mx::squeeze(frame, {0}) : frame);
}

const std::filesystem::path& mediaFile(const std::variant<std::filesystem::path, mx::Array>& item, const char* kind) {
    const auto* path = std::get_if<std::filesystem::path>(&item);
    if (path == nullptr) throw models::ModelError(std::string("The Gemma 4 processor reads ") + kind + " from files only.");
    return *path;
}

}  // namespace

std::string ProcessorError::description() const {
    switch (kind_) {
    case Kind::incompatibleModelConfiguration:
        return "The installed Gemma 4 model configuration is not compatible with KORVEL's reviewed Unified adapter: " + subject_;
    case Kind::incompatibleTokenizer: return "The installed Gemma 4 tokenizer does not expose the expected " + subject_ + " token.";
    case Kind::mediaPlaceholderMismatch: return "The Gemma 4 prompt does not contain the expected " + subject_ + " media placeholder.";
    case Kind::emptyAudio: return "The selected audio file contains no decodable samples.";
    case Kind::audioDurationExceeded: return "Gemma 4 audio input is limited to 30 seconds.";
    case Kind::emptyVideo: return "The selected video contains no decodable frames.";
    }
    return genericErrorDescription("KORVELModelAdapters", "KORVELGemma4UnifiedProcessor.ProcessorError", static_cast<int>(kind_));
}

// The table order decides what is reported, since the first failed condition wins: a file with
// both a wrong `image_token_id` and a wrong vision `patch_size` yields "image_token_id". No value
// means that every condition holds. The label ends up in the text of the error `reviewed` throws.
std::optional<std::string> KORVELGemma4UnifiedProcessor::ReviewedModelConfiguration::firstMismatch() const {
    const std::pair<bool, const char*> conditions[] = {
        {modelType == "gemma4_unified", "model_type"},
        {imageTokenID == 258880, "image_token_id"},
        {audioTokenID == 258881, "audio_token_id"},
        {videoTokenID == 258884, "video_token_id"},
        {beginningOfImageTokenID == 255999, "boi_token_id"},
        {beginningOfAudioTokenID == 256000, "boa_token_id"},
        {endOfImageTokenID == 258882, "eoi_token_id"},
        {endOfAudioTokenID == 258883, "eoa_token_index"},
        {audioConfiguration.audioEmbedDim == 640, "audio_embed_dim"},
        {audioConfiguration.audioSamplesPerToken == 640, "audio_samples_per_token"},
        {audioConfiguration.outputProjectionDimensions == 640, "audio output_proj_dims"},
        {visionConfiguration.modelPatchSize == 48, "vision model_patch_size"},
        {visionConfiguration.patchSize == 16, "vision patch_size"},
        {visionConfiguration.poolingKernelSize == 3, "vision pooling_kernel_size"},
    };
    for (const auto& [holds, label] : conditions) {
        if (!holds) return label;
    }
    return std::nullopt;
}

void fromJSON(const JSON& json, KORVELGemma4UnifiedProcessor::ReviewedModelConfiguration::AudioConfiguration& out) {
    const JSONObjectReader reader(json);
    reader.required("audio_embed_dim", out.audioEmbedDim);
    reader.required("audio_samples_per_token", out.audioSamplesPerToken);
    reader.required("output_proj_dims", out.outputProjectionDimensions);
}

void fromJSON(const JSON& json, KORVELGemma4UnifiedProcessor::ReviewedModelConfiguration::VisionConfiguration& out) {
    const JSONObjectReader reader(json);
    reader.required("model_patch_size", out.modelPatchSize);
    reader.required("patch_size", out.patchSize);
    reader.required("pooling_kernel_size", out.poolingKernelSize);
}

void fromJSON(const JSON& json, KORVELGemma4UnifiedProcessor::ReviewedModelConfiguration& out) {
    const JSONObjectReader reader(json);
    reader.required("model_type", out.modelType);
    reader.required("image_token_id", out.imageTokenID);
    reader.required("audio_token_id", out.audioTokenID);
    reader.required("video_token_id", out.videoTokenID);
    reader.required("boi_token_id", out.beginningOfImageTokenID);
    reader.required("boa_token_id", out.beginningOfAudioTokenID);
    reader.required("eoi_token_id", out.endOfImageTokenID);
    reader.required("eoa_token_index", out.endOfAudioTokenID);
    reader.required("audio_config", out.audioConfiguration);
    reader.required("vision_config", out.visionConfiguration);
}

// `videoProcessor` takes nothing from the model folder, so editing processor_config.json changes
// still images and leaves video frames at their built-in settings.
KORVELGemma4UnifiedProcessor::KORVELGemma4UnifiedProcessor(const std::filesystem::path& modelDirectory,
                                                           std::shared_ptr<const models::Tokenizer> tokenizer)
    : tokenizer(reviewed(modelDirectory, std::move(tokenizer))),
      imageProcessor(processorConfiguration(modelDirectory)),
      videoProcessor(models::Gemma4ProcessorConfiguration::decode(builtInVideoConfiguration)) {}

// Minutes do not roll over into hours: 75.9 s gives 01:15 and 3725 s gives 62:05. Zero, negative,
// infinite and NaN times give 00:00. The cap also bounds the text: 1e15 s makes 14 minute digits,
// which fit the 48 characters.
std::string KORVELGemma4UnifiedProcessor::frameLabel(double seconds) {
    // Far beyond any video; keeps the conversion to an integer defined.
    constexpr double longest = 1e15;
    const auto whole = seconds > 0 && std::isfinite(seconds) ? static_cast<long long>(std::floor(std::min(seconds, longest))) : 0LL;
    char label[48];
    std::snprintf(label, sizeof label, "%02lld:%02lld", whole / 60, whole % 60);
    return label;
}

// What `prepareMedia` passes on. The arrays go into the model input as they are; the count lists
// serve only `expandPlaceholders`. When the request has no item of a kind, its optional and its
// list both stay empty.
struct KORVELGemma4UnifiedProcessor::Media {
    std::optional<models::LMInput::ProcessedImage> image;
    std::vector<std::int64_t> imageCounts;
    std::optional<models::LMInput::ProcessedImage> video;
    // The outer index is the video, the inner one the frame in sampling order; each entry holds
    // the frame's time and its number of soft tokens.
    std::vector<std::vector<VideoFrameExpansion>> videoFrames;
    std::optional<models::LMInput::ProcessedAudio> audio;
    std::vector<std::int64_t> audioCounts;
};

KORVELGemma4UnifiedProcessor::Media KORVELGemma4UnifiedProcessor::prepareMedia(const models::UserInput& input) const {
    Media media;
    if (!input.images.empty()) {
        std::vector<media::Image> images;
        for (const models::InputImage& image : input.images) images.push_back(models::mediaImage(image));
        models::Gemma4ProcessedImages processed = imageProcessor(images);
        media.image = std::move(processed.image);
        media.imageCounts = std::move(processed.softTokenCounts);
    }

    if (!input.videos.empty()) {
        std::vector<mx::Array> pixels;
        std::vector<mx::Array> positions;
        models::LMInput::ProcessedImage video;
        const double frames = static_cast<double>(maximumVideoFrames);
        for (const models::InputVideo& item : input.videos) {
            // The rate spreads the frames over the whole clip: a maximum of 32 and a duration of
            // 64 s give 0.5 frames per second. The floor of 1/30 s keeps a zero duration from
            // dividing by zero.
            const std::vector<media::SampledVideoFrame> sampled = media::sampleVideoFrames(
                mediaFile(item, "videos"), [frames](double duration) { return frames / std::max(duration, 1.0 / 30.0); },
                maximumVideoFrames);
            if (sampled.empty()) throw ProcessorError(ProcessorError::Kind::emptyVideo);
            std::vector<media::Image> images;
            for (const media::SampledVideoFrame& frame : sampled) images.push_back(frameImage(frame.frame));
            models::Gemma4ProcessedImages processed = videoProcessor(images);
            std::vector<VideoFrameExpansion> expansion;
            for (std::size_t i = 0; i < sampled.size(); ++i) expansion.push_back({sampled[i].time, processed.softTokenCounts[i]});
            media.videoFrames.push_back(std::move(expansion));
            pixels.push_back(std::move(processed.image.pixels));
            positions.push_back(*processed.image.patchPositions);
            video.grids.insert(video.grids.end(), processed.image.grids.begin(), processed.image.grids.end());
        }
        // The frames of all videos are joined along axis 0 in the order in which `grids` and
        // `videoFrames` grew, so the three stay aligned. The other axes must have equal sizes.
        video.pixels = mx::concatenate(pixels, 0);
        video.patchPositions = mx::concatenate(positions, 0);
        media.video = std::move(video);
    }

    if (!input.audio.empty()) {
        // A whole number of tokens, so a clip of exactly this length still fits: the rounding up
        // below gives `maximumAudioTokens` and no more.
        const std::int64_t limit = maximumAudioTokens * audioSamplesPerToken;
        std::vector<std::vector<float>> clips;
        for (const models::InputAudio& item : input.audio) {
            // Decoding stops one sample past the limit, so a long file is refused without being read whole.
            const mx::Array samples = mx::reshape(
                media::decodeAudio(mediaFile(item, "audio"), static_cast<int>(audioSampleRate), limit), {-1});
            if (samples.size() < 1) throw ProcessorError(ProcessorError::Kind::emptyAudio);
            if (samples.size() > limit) throw ProcessorError(ProcessorError::Kind::audioDurationExceeded);
            clips.push_back(mx::astype(samples, mx::float32).toVector<float>());
            // Rounds up, so a partly filled last token counts. At 640 samples per token, 1601
            // samples give (1601 + 639) / 640 = 3 and 1280 samples give 2.
            media.audioCounts.push_back((samples.size() + audioSamplesPerToken - 1) / audioSamplesPerToken);
        }
        const std::int64_t longest = *std::max_element(media.audioCounts.begin(), media.audioCounts.end());
        const auto clipCount = static_cast<std::int64_t>(clips.size());
        // A flat block of clips × longest × samples per token, zero where a clip is shorter. With
        // counts 3 and 2 at 640 samples per token it holds 3840 values, the second clip starts at
        // 1920, and the mask reads 1 1 1, then 1 1 0. Zeros that fill up a clip's own last token
        // still count as real in the mask.
        std::vector<float> features(static_cast<std::size_t>(clipCount * longest * audioSamplesPerToken), 0.0f);
        std::vector<bool> mask(static_cast<std::size_t>(clipCount * longest), false);
        for (std::int64_t a = 0; a < clipCount; ++a) {
            const std::vector<float>& clip = clips[static_cast<std::size_t>(a)];
            std::copy(clip.begin(), clip.end(), features.begin() + a * longest * audioSamplesPerToken);
            std::fill_n(mask.begin() + a * longest, media.audioCounts[static_cast<std::size_t>(a)], true);
        }
        models::LMInput::ProcessedAudio audio;
        audio.features = mx::Array(features, {clipCount, longest, audioSamplesPerToken});
        audio.mask = mx::Array(mask, {clipCount, longest});
        media.audio = std::move(audio);
    }
    return media;
}

// Walks the prompt twice: the first pass counts and checks, the second writes. An image needing
// 256 tokens grows from one placeholder to 258, with a begin and an end token around the run;
// ordinary tokens pass through. The n-th placeholder of a kind takes the n-th item of that kind.
std::vector<std::int32_t> KORVELGemma4UnifiedProcessor::expandPlaceholders(const std::vector<std::int32_t>& prompt, const Media& media) const {
    // Each frame's label and the space between frames, encoded once.
    const std::vector<std::int32_t> space = tokenizer->encode(" ", false);
    // Indexed like `media.videoFrames`, by video and then frame. Both passes use these stored
    // lists, so the counted and the written label lengths cannot differ.
    std::vector<std::vector<std::vector<std::int32_t>>> labels;
    for (const auto& frames : media.videoFrames) {
        std::vector<std::vector<std::int32_t>> encoded;
        for (const VideoFrameExpansion& frame : frames) encoded.push_back(tokenizer->encode(frameLabel(frame.timestamp.seconds()) + " ", false));
        labels.push_back(std::move(encoded));
    }

    // The exact length first, checking the placeholders in the order the walk meets them; then one
    // allocation that the walk fills.
    std::size_t images = 0;
    std::size_t videos = 0;
    std::size_t audios = 0;
    std::size_t length = 0;
    const auto mismatch = [](const char* kind) { return ProcessorError(ProcessorError::Kind::mediaPlaceholderMismatch, kind); };
    for (const std::int32_t token : prompt) {
        if (token == imageTokenID) {
            if (images >= media.imageCounts.size()) throw mismatch("image");
            length += static_cast<std::size_t>(media.imageCounts[images++]) + 2;
        } else if (token == videoTokenID) {
            if (videos >= media.videoFrames.size()) throw mismatch("video");
            const auto& frames = media.videoFrames[videos];
            // Spaces stand between frames only. With a space of one token, labels of six and 70
            // soft tokens per frame, two frames take 2 × (6 + 70 + 2) + 1 = 157.
            for (std::size_t k = 0; k < frames.size(); ++k) {
                if (k > 0) length += space.size();
                length += labels[videos][k].size() + static_cast<std::size_t>(frames[k].tokenCount) + 2;
            }
            ++videos;
        } else if (token == audioTokenID) {
            if (audios >= media.audioCounts.size()) throw mismatch("audio");
            length += static_cast<std::size_t>(media.audioCounts[audios++]) + 2;
        } else {
            ++length;
        }
    }
    // The loop rejects a placeholder without an item; these lines reject an item without a
    // placeholder. Together they force equal numbers, which is why the second pass can index
    // without tests.
    if (images < media.imageCounts.size()) throw mismatch("image");
    if (videos < media.videoFrames.size()) throw mismatch("video");
    if (audios < media.audioCounts.size()) throw mismatch("audio");

    // `at` writes without bounds checks, so every token the second pass emits must have been
    // counted above. A change to one pass needs the same change in the other, or the writes run
    // past the end or leave zeros behind.
    std::vector<std::int32_t> out(length);
    auto at = out.begin();
    const auto run = [&at](std::int64_t id, std::int64_t count) { at = std::fill_n(at, count, static_cast<std::int32_t>(id)); };
    images = videos = audios = 0;
    for (const std::int32_t token : prompt) {
        if (token == imageTokenID) {
            run(beginningOfImageTokenID, 1);
            run(imageTokenID, media.imageCounts[images++]);
            run(endOfImageTokenID, 1);
        } else if (token == videoTokenID) {
            const auto& frames = media.videoFrames[videos];
            for (std::size_t k = 0; k < frames.size(); ++k) {
                if (k > 0) at = std::copy(space.begin(), space.end(), at);
                at = std::copy(labels[videos][k].begin(), labels[videos][k].end(), at);
                // A frame is bracketed by the image tokens, while the run inside uses the video
                // token.
                run(beginningOfImageTokenID, 1);
                run(videoTokenID, frames[k].tokenCount);
                run(endOfImageTokenID, 1);
            }
            ++videos;
        } else if (token == audioTokenID) {
            run(beginningOfAudioTokenID, 1);
            run(audioTokenID, media.audioCounts[audios++]);
            run(endOfAudioTokenID, 1);
        } else {
            *at++ = token;
        }
    }
    return out;
}

// The media step must precede the expansion, which needs its counts. Templating comes first, so a
// prompt that cannot be rendered fails before any media file is decoded.
models::LMInput KORVELGemma4UnifiedProcessor::prepareNow(const models::UserInput& input) const {
    const std::vector<nlohmann::json> messages = models::templateMessages(input, *KORVELGemma4MessageGenerator::shared());
    const std::vector<std::int32_t> prompt =
        tokenizer->applyChatTemplate(messages, input.tools.value_or(nullptr), input.additionalContext.value_or(nullptr));
    Media media = prepareMedia(input);
    const std::vector<std::int32_t> tokens = expandPlaceholders(prompt, media);

    models::LMInput result;
    const auto count = static_cast<std::int64_t>(tokens.size());
    result.text.tokens = mx::Array(tokens, {1, count});
    // One unpadded sequence, so each position is valid and the mask is all ones.
    result.text.mask = mx::ones({1, count}, mx::int8);
    // Moved out only after `expandPlaceholders` has read `media`; an absent kind stays empty in
    // the result.
    result.image = std::move(media.image);
    result.video = std::move(media.video);
    result.audio = std::move(media.audio);
    return result;
}

// `input` is taken by value and so lives in the coroutine frame while `prepareNow` works from a
// reference to it. The work has no suspension point: once started, it runs to its end on the same
// thread.
Task<models::LMInput> KORVELGemma4UnifiedProcessor::prepare(models::UserInput input) const { co_return prepareNow(input); }

}  // namespace korvel
