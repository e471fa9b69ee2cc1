/*
 * Turns a chat request with text and images into the token row and image data that a Gemma 4 model
 * reads. `create` picks this processor or a text-only one from the model's configuration, the
 * constructor fixes the three marker ids, and `prepareNow` does the work of each request. There
 * the chat template gives a prompt with image placeholders and the image processor gives a
 * soft-token count per image. The two are paired by position, so their order and number must agree
 * before the placeholders are expanded.
 */
#include "KORVELModels/Gemma4Processor.h"

#include <algorithm>

#include "KORVELArray/Ops.h"
#include "KORVELModels/Gemma4MessageGenerator.h"
#include "KORVELModels/InputMedia.h"
#include "KORVELModels/LanguageModelInputProcessor.h"
#include "KORVELModels/ModelError.h"
#include "KORVELModels/ModelFiles.h"
#include "KORVELModels/ModelLoadingError.h"

namespace korvel::models {

namespace {

// A configured id wins over the tokenizer, and one that does not fit is an error rather than a
// reason to fall back: 2147483647 is accepted, while -1 and 2147483648 throw instead of being
// narrowed to a wrong id.
std::int32_t markerID(const std::optional<std::int64_t>& configured, const Tokenizer& tokenizer, const char* text) {
    if (configured) {
        if (*configured < 0 || *configured > std::numeric_limits<std::int32_t>::max()) {
            throw ModelError(std::string("The Gemma 4 processor configuration gives an invalid id for ") + text + ".");
        }
        return static_cast<std::int32_t>(*configured);
    }
    if (const auto id = tokenizer.tokenToID(text)) return *id;
    throw ModelError(std::string("The Gemma 4 processor finds no id for ") + text + " in its configuration or tokenizer.");
}

// Passes its argument through so that the null test can sit inside the constructor's initializer
// list, ahead of the first dereference.
const std::shared_ptr<const Tokenizer>& checked(const std::shared_ptr<const Tokenizer>& tokenizer) {
    if (!tokenizer) throw ModelError("The Gemma 4 processor needs the model's tokenizer.");
    return tokenizer;
}

}  // namespace

// `tokenizer_` must stay the first member declared: members are initialized in declaration order,
// and the marker lookups dereference it.
Gemma4Processor::Gemma4Processor(Gemma4ProcessorConfiguration configuration, std::shared_ptr<const Tokenizer> tokenizer)
    : tokenizer_(checked(tokenizer)),
      imageProcessor_(configuration),
      imageTokenID_(markerID(configuration.imageTokenID, *tokenizer_, "<|image|>")),
      beginOfImageTokenID_(markerID(configuration.boiTokenID, *tokenizer_, "<|image>")),
      endOfImageTokenID_(markerID(configuration.eoiTokenID, *tokenizer_, "<image|>")) {}

std::shared_ptr<const UserInputProcessor> Gemma4Processor::create(const std::filesystem::path& directory, const nlohmann::json& configuration,
                                                                  std::shared_ptr<const Tokenizer> tokenizer,
                                                                  std::shared_ptr<const LanguageModel>) {
    const auto vision = configuration.find("vision_config");
    // A JSON null counts as no vision tower, the same as a missing key. On that path
    // processor_config.json is not read, so a text-only model folder does not need one.
    if (vision == configuration.end() || vision->is_null()) {
        return std::make_shared<LanguageModelInputProcessor>(std::move(tokenizer), Gemma4MessageGenerator::shared());
    }
    const auto bytes = readModelFile(directory, "processor_config.json", maximumConfigurationBytes);
    if (!bytes) throw ModelLoadingError(ModelLoadingError::Kind::fileUnreadable, "processor_config.json");
    return std::make_shared<Gemma4Processor>(Gemma4ProcessorConfiguration::decode(*bytes), std::move(tokenizer));
}

// `input` is taken by value, so the coroutine owns it for as long as `prepareNow` reads it by
// reference.
Task<LMInput> Gemma4Processor::prepare(UserInput input) const { co_return prepareNow(input); }

LMInput Gemma4Processor::prepareNow(const UserInput& input) const {
    if (!input.videos.empty()) throw ModelError("This Gemma 4 processor takes images only; a video must become images first.");
    if (!input.audio.empty()) throw ModelError("This Gemma 4 model cannot take audio.");
    const std::vector<nlohmann::json> messages = templateMessages(input, *Gemma4MessageGenerator::shared());
    const std::vector<std::int32_t> prompt =
        tokenizer_->applyChatTemplate(messages, input.tools.value_or(nullptr), input.additionalContext.value_or(nullptr));

    LMInput result;
    std::vector<std::int64_t> counts;
    if (!input.images.empty()) {
        std::vector<media::Image> images;
        for (const InputImage& image : input.images) images.push_back(mediaImage(image));
        Gemma4ProcessedImages processed = imageProcessor_(images);
        result.image = std::move(processed.image);
        counts = std::move(processed.softTokenCounts);
    }

    // Without images `counts` is empty, so even one placeholder in the prompt throws. Equality
    // here is also what keeps `counts[image++]` in range below.
    const auto placeholders = static_cast<std::size_t>(std::count(prompt.begin(), prompt.end(), imageTokenID_));
    if (placeholders != counts.size()) {
        throw ModelError("The Gemma 4 prompt holds " + std::to_string(placeholders) + " image placeholders for " +
                         std::to_string(counts.size()) + " images.");
    }
    std::size_t length = prompt.size();
    // An image adds its soft tokens and two markers but loses its placeholder, hence count + 1. A
    // prompt of 3 tokens with one placeholder and a count of 3 grows to 3 + 4 = 7: text, begin,
    // three soft tokens, end, text.
    for (const std::int64_t count : counts) length += static_cast<std::size_t>(count) + 1;
    std::vector<std::int32_t> tokens;
    tokens.reserve(length);
    std::size_t image = 0;
    for (const std::int32_t token : prompt) {
        if (token != imageTokenID_) {
            tokens.push_back(token);
            continue;
        }
        tokens.push_back(beginOfImageTokenID_);
        tokens.insert(tokens.end(), static_cast<std::size_t>(counts[image++]), imageTokenID_);
        tokens.push_back(endOfImageTokenID_);
    }
    const auto count = static_cast<std::int64_t>(tokens.size());
    result.text.tokens = mx::Array(tokens, {1, count});
    result.text.mask = mx::ones({1, count}, mx::int8);
    return result;
}

}  // namespace korvel::models
