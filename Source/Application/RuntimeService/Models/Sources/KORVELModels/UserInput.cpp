/*
 * Builds a request from text, template messages or a chat, so that the media lists are filled
 * whichever form the prompt takes.
 */
#include "KORVELModels/UserInput.h"

namespace korvel::models {

UserInput::UserInput(std::string prompt, std::vector<InputImage> images, std::vector<InputVideo> videos,
                     std::vector<InputAudio> audio)
    : prompt(std::move(prompt)), images(std::move(images)), videos(std::move(videos)), audio(std::move(audio)) {}

UserInput::UserInput(std::vector<nlohmann::json> messages, std::vector<InputImage> images, std::vector<InputVideo> videos,
                     std::vector<InputAudio> audio)
    : prompt(std::move(messages)), images(std::move(images)), videos(std::move(videos)), audio(std::move(audio)) {}

// Gathers media across messages: two images in the first and one in the second give three, in that
// order.
UserInput::UserInput(std::vector<Chat::Message> chat) {
    for (const Chat::Message& message : chat) {
        images.insert(images.end(), message.images.begin(), message.images.end());
        videos.insert(videos.end(), message.videos.begin(), message.videos.end());
        audio.insert(audio.end(), message.audio.begin(), message.audio.end());
    }
    // Moved only after the loop has copied the media, so the stored messages still hold their own.
    prompt = std::move(chat);
}

}  // namespace korvel::models
