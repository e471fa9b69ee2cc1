#pragma once

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "KORVELModels/Chat.h"
#include "KORVELModels/UserInput.h"

namespace korvel::models {

// Turns chat messages into the messages a model's chat template reads (JSON objects). This base
// gives {"role", "content"} with the content as plain text; a model whose template wants another
// form overrides `generate`. Every generator then passes through the same tool step, which adds
// "tool_call_id" to a tool message that names its call and "tool_calls" to a message that made
// calls. Generators are immutable and may be used from several threads.
class MessageGenerator {
public:
    virtual ~MessageGenerator() = default;

    nlohmann::json message(const Chat::Message& message) const;
    std::vector<nlohmann::json> messages(const std::vector<Chat::Message>& messages) const;

    // The generator of models that override nothing.
    static std::shared_ptr<const MessageGenerator> standard();

protected:
    virtual nlohmann::json generate(const Chat::Message& message) const;
};

// The template messages of an input's prompt: plain text as one user message, template messages
// as given, chat messages through `generator`.
std::vector<nlohmann::json> templateMessages(const UserInput& input, const MessageGenerator& generator);

}  // namespace korvel::models
