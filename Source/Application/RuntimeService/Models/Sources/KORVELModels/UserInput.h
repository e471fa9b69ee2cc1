#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "KORVELModels/Chat.h"
#include "KORVELModels/Media.h"

namespace korvel::models {

// What a caller asks a model: the prompt, its media, the tools and extra chat-template variables,
// and how media are to be processed. An input processor turns it into model input.
struct UserInput {
    struct ImageSize {
        std::int64_t width = 0;
        std::int64_t height = 0;
        bool operator==(const ImageSize&) const = default;
    };
    enum class AudioEncoding { linearPCM };
    struct AudioFormat {
        double sampleRate = 48000;
        int channels = 1;
        AudioEncoding encoding = AudioEncoding::linearPCM;
        bool operator==(const AudioFormat&) const = default;
    };
    // How media are prepared: images resized to `resize` when given, audio read in `audio`,
    // image pixel counts bounded by `minPixels` and `maxPixels` when given.
    struct Processing {
        std::optional<ImageSize> resize;
        AudioFormat audio;
        std::optional<std::int64_t> minPixels;
        std::optional<std::int64_t> maxPixels;
        bool operator==(const Processing&) const = default;
    };

    // Plain text (one user message), ready-made template messages (JSON objects), or chat
    // messages with their own media.
    using Prompt = std::variant<std::string, std::vector<nlohmann::json>, std::vector<Chat::Message>>;

    // A text or template-message prompt with media of its own.
    explicit UserInput(std::string prompt, std::vector<InputImage> images = {}, std::vector<InputVideo> videos = {},
                       std::vector<InputAudio> audio = {});
    explicit UserInput(std::vector<nlohmann::json> messages, std::vector<InputImage> images = {},
                       std::vector<InputVideo> videos = {}, std::vector<InputAudio> audio = {});
    // A chat: the input's images, videos and audio are those of its messages, in message order.
    explicit UserInput(std::vector<Chat::Message> chat);

    Prompt prompt;
    std::vector<InputImage> images;
    std::vector<InputVideo> videos;
    std::vector<InputAudio> audio;
    // Tool definitions (a JSON list) handed to the chat template; none when absent.
    std::optional<nlohmann::json> tools;
    // Extra chat-template variables (a JSON object), such as {"enable_thinking": false}.
    std::optional<nlohmann::json> additionalContext;
    Processing processing;
};

}  // namespace korvel::models
