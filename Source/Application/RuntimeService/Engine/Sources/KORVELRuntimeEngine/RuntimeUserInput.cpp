/*
 * Turns verified media, a prompt and optional instructions into the chat messages and processing
 * settings a model's processor reads. Files are first sorted by kind, then attached together to
 * the single user message.
 */
#include "KORVELRuntimeEngine/RuntimeUserInput.h"

#include <utility>
#include <vector>

namespace korvel::runtime {

models::UserInput::Processing runtimeMediaProcessing() {
    models::UserInput::Processing processing;
    // The resets clear whatever the library's defaults hold, leaving no size rule in force.
    processing.resize.reset();
    processing.audio = {48000, 1, models::UserInput::AudioEncoding::linearPCM};
    processing.minPixels.reset();
    processing.maxPixels.reset();
    return processing;
}

models::UserInput userInput(std::string prompt, std::span<const ResolvedMedia> media,
                            std::optional<std::string> instructions, std::optional<JSON> additionalContext) {
    std::vector<models::InputImage> images;
    std::vector<models::InputVideo> videos;
    std::vector<models::InputAudio> audio;
    for (const ResolvedMedia& item : media) {
        // Order is kept only within a kind: image a, audio b, image c become images {a, c} and
        // audio {b}.
        switch (item.reference.kind) {
        case KORVELMediaKind::image: images.emplace_back(item.url); break;
        case KORVELMediaKind::video: videos.emplace_back(item.url); break;
        case KORVELMediaKind::audio: audio.emplace_back(item.url); break;
        case KORVELMediaKind::pdf: break;
        }
    }
    std::vector<models::Chat::Message> messages;
    // Tests presence, not length: an empty string still adds a system message.
    if (instructions) messages.push_back(models::Chat::Message::system(std::move(*instructions)));
    messages.push_back(models::Chat::Message::user(std::move(prompt), std::move(images), std::move(videos), std::move(audio)));

    models::UserInput input(std::move(messages));
    input.additionalContext = std::move(additionalContext);
    input.processing = runtimeMediaProcessing();
    return input;
}

}  // namespace korvel::runtime
