/*
 * Turns a text-only user input into a one-dimensional array of token ids. The message generator
 * shapes the messages and the tokenizer's chat template renders them; a tokenizer without a
 * template gets their plain text instead.
 */
#include "KORVELModels/LanguageModelInputProcessor.h"

#include <string>

#include "KORVELModels/ModelError.h"

namespace korvel::models {

namespace {

// The text of a template message: its "content" string, or the "text" of its text parts.
std::string contentText(const nlohmann::json& message) {
    const auto content = message.find("content");
    if (content == message.end()) return {};
    if (content->is_string()) return content->get<std::string>();
    std::string text;
    if (content->is_array()) {
        for (const auto& part : *content) {
            // On a part that is not an object, `find` gives `end()`, so plain strings or numbers
            // in the list are skipped. Text parts "a" and "b" with an image part between them give
            // "ab", with no separator.
            const auto piece = part.find("text");
            if (part.is_object() && piece != part.end() && piece->is_string()) text += piece->get<std::string>();
        }
    }
    return text;
}

}  // namespace

LanguageModelInputProcessor::LanguageModelInputProcessor(std::shared_ptr<const Tokenizer> tokenizer,
                                                         std::shared_ptr<const MessageGenerator> messageGenerator)
    : tokenizer_(std::move(tokenizer)), messageGenerator_(std::move(messageGenerator)) {
    // Tests the members, because the parameters have been moved from by now.
    if (!tokenizer_ || !messageGenerator_) throw ModelError("A language-model input processor needs a tokenizer and a message generator.");
}

// The input is taken by value, so it lives in the coroutine's frame while `prepareNow` reads it by
// reference.
Task<LMInput> LanguageModelInputProcessor::prepare(UserInput input) const { co_return prepareNow(input); }

LMInput LanguageModelInputProcessor::prepareNow(const UserInput& input) const {
    if (!input.images.empty() || !input.videos.empty() || !input.audio.empty()) {
        throw ModelError("This model reads text only; it cannot take images, video or audio.");
    }
    const std::vector<nlohmann::json> messages = templateMessages(input, *messageGenerator_);
    std::vector<std::int32_t> tokens;
    try {
        // Absent tools or context are passed as JSON null. Only a missing template leads to the
        // fallback below; other errors reach the caller.
        tokens = tokenizer_->applyChatTemplate(messages, input.tools.value_or(nullptr), input.additionalContext.value_or(nullptr));
    } catch (const MissingChatTemplateError&) {
        std::string joined;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            if (i > 0) joined += "\n\n";
            joined += contentText(messages[i]);
        }
        // The joined text carries neither roles nor tools, and a message without text still adds
        // its blank-line separator.
        tokens = tokenizer_->encode(joined);
    }
    LMInput result;
    result.text.tokens = mx::Array(tokens, {static_cast<std::int64_t>(tokens.size())});
    return result;
}

}  // namespace korvel::models
