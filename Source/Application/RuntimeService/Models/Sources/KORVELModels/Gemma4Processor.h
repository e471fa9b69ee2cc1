#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "KORVELModels/Gemma4ImageProcessing.h"
#include "KORVELModels/LanguageModel.h"
#include "KORVELModels/Tokenizer.h"
#include "KORVELModels/UserInputProcessor.h"

namespace korvel::models {

// The input processor of "gemma4" models with a vision tower: the Gemma 4 typed-content messages
// through the chat template, each image through the patch preprocessing (sized by the soft-token
// budget alone), and each image placeholder expanded to the image's begin marker, its soft tokens
// and its end marker. Videos and audio are refused: a caller turns videos into images first.
// Immutable; any number of `prepare` calls may run at once.
class Gemma4Processor final : public UserInputProcessor {
public:
    // The marker ids come from the configuration, or else from the tokenizer's "<|image|>",
    // "<|image>" and "<image|>". ModelError when neither has one, or for image settings the
    // preprocessing cannot use.
    Gemma4Processor(Gemma4ProcessorConfiguration configuration, std::shared_ptr<const Tokenizer> tokenizer);

    // The processor-registry creator of "gemma4": this processor from the folder's
    // processor_config.json for a model with a "vision_config" (ModelLoadingError when the file
    // is missing, DecodingError when it does not decode), and the text-only processor with the
    // Gemma 4 messages for a model without one.
    static std::shared_ptr<const UserInputProcessor> create(const std::filesystem::path& directory, const nlohmann::json& configuration,
                                                            std::shared_ptr<const Tokenizer> tokenizer,
                                                            std::shared_ptr<const LanguageModel> model);

    // Tokens [1, N] (int32) with a mask of ones (int8) and the processed images. Throws ModelError
    // for videos, audio, or image placeholders that do not match the images one to one, and
    // what the template, the tokenizer and the media library throw.
    Task<LMInput> prepare(UserInput input) const override;
    LMInput prepareNow(const UserInput& input) const;

    const Gemma4PatchImageProcessor& imageProcessor() const { return imageProcessor_; }

private:
    std::shared_ptr<const Tokenizer> tokenizer_;
    Gemma4PatchImageProcessor imageProcessor_;
    std::int32_t imageTokenID_;
    std::int32_t beginOfImageTokenID_;
    std::int32_t endOfImageTokenID_;
};

}  // namespace korvel::models
