/*
 * Builds the JSON messages for a chat template from any form of prompt. Chat messages go through
 * the overridable `generate` and then a fixed step that adds the tool fields, while plain text and
 * ready-made template messages bypass the generator.
 */
#include "KORVELModels/MessageGenerator.h"

#include <string>

namespace korvel::models {

nlohmann::json MessageGenerator::message(const Chat::Message& message) const {
    nlohmann::json generated = generate(message);
    // Assigning by key needs `generate` to have returned an object, and replaces a field of the
    // same name that it set.
    if (message.role == Chat::Role::tool && message.toolCallID) generated["tool_call_id"] = *message.toolCallID;
    // An empty list of calls adds no key, just like an absent one.
    if (message.toolCalls && !message.toolCalls->empty()) generated["tool_calls"] = *message.toolCalls;
    return generated;
}

std::vector<nlohmann::json> MessageGenerator::messages(const std::vector<Chat::Message>& messages) const {
    std::vector<nlohmann::json> generated;
    generated.reserve(messages.size());
    for (const Chat::Message& each : messages) generated.push_back(message(each));
    return generated;
}

std::shared_ptr<const MessageGenerator> MessageGenerator::standard() {
    static const auto generator = std::make_shared<const MessageGenerator>();
    return generator;
}

nlohmann::json MessageGenerator::generate(const Chat::Message& message) const {
    return {{"role", std::string(Chat::roleName(message.role))}, {"content", message.content}};
}

std::vector<nlohmann::json> templateMessages(const UserInput& input, const MessageGenerator& generator) {
    // The text "hi" gives one message, {"role": "user", "content": "hi"}, whatever form the
    // generator's override would use.
    if (const auto* text = std::get_if<std::string>(&input.prompt)) return {{{"role", "user"}, {"content", *text}}};
    if (const auto* messages = std::get_if<std::vector<nlohmann::json>>(&input.prompt)) return *messages;
    return generator.messages(std::get<std::vector<Chat::Message>>(input.prompt));
}

}  // namespace korvel::models
