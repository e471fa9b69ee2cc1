/*
 * Builds the JSON message that a chat template reads, choosing the shape of its content by the
 * role.
 */
#include "KORVELModels/Gemma4MessageGenerator.h"

#include <string>

namespace korvel::models {

std::shared_ptr<const Gemma4MessageGenerator> Gemma4MessageGenerator::shared() {
    static const auto generator = std::make_shared<const Gemma4MessageGenerator>();
    return generator;
}

nlohmann::json Gemma4MessageGenerator::generate(const Chat::Message& message) const {
    const std::string role(Chat::roleName(message.role));
    // Returns before the media lists are read, so media attached to a system message yield no
    // parts.
    if (message.role == Chat::Role::system) return {{"role", role}, {"content", message.content}};
    nlohmann::json content = nlohmann::json::array();
    for (std::size_t i = 0; i < message.images.size(); ++i) content.push_back({{"type", "image"}});
    for (std::size_t i = 0; i < message.videos.size(); ++i) content.push_back({{"type", "video"}});
    for (std::size_t i = 0; i < message.audio.size(); ++i) content.push_back({{"type", "audio"}});
    // The text part is added even when the text is empty, so it closes every list.
    content.push_back({{"type", "text"}, {"text", message.content}});
    return {{"role", role}, {"content", std::move(content)}};
}

}  // namespace korvel::models
