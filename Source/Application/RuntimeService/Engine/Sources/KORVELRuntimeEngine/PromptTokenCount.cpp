/*
 * Gets a prompt's token count in two ways: read off an input that is already prepared, or by
 * running the tokenizer on a preparation thread. The second renders the chat template first and
 * falls back to plain encoding only when the template is missing and the caller allows that.
 */
#include "KORVELRuntimeEngine/PromptTokenCount.h"

#include <utility>

#include "KORVELModels/ModelExecutors.h"

namespace korvel::runtime::PromptTokenCount {

std::int64_t ofPreparedInput(const models::LMInput& input) {
    const auto& lengths = input.text.sequenceLengths;
    if (lengths && !lengths->empty()) return lengths->front();
    // An array that is not valid counts as 0 and is not asked for its size.
    return input.text.tokens.valid() ? input.text.tokens.size() : 0;
}

Task<std::int64_t> ofChatTemplate(std::shared_ptr<const models::Tokenizer> tokenizer, std::string prompt,
                                  std::optional<JSON> additionalContext, bool templateRequired) {
    // Tokenising a long prompt takes a while; the awaiting strand stays free meanwhile. The work
    // is a named task: g++ 12 can destroy temporaries inside a co_await twice.
    Task<std::int64_t> counting = runOn(models::inputPreparationExecutor(), [tokenizer = std::move(tokenizer),
                                                                              prompt = std::move(prompt),
                                                                              additionalContext = std::move(additionalContext),
                                                                              templateRequired]() -> std::int64_t {
        nlohmann::ordered_json message = nlohmann::ordered_json::object();
        message["role"] = "user";
        // Copied, not moved, because the fallback below still needs the prompt.
        message["content"] = prompt;
        nlohmann::ordered_json messages = nlohmann::ordered_json::array();
        messages.push_back(std::move(message));
        // A missing context reaches the tokenizer as JSON null, not as an empty object.
        const nlohmann::ordered_json context =
            additionalContext ? nlohmann::ordered_json(*additionalContext) : nlohmann::ordered_json(nullptr);
        try {
            return static_cast<std::int64_t>(tokenizer->applyChatTemplate(messages, nullptr, context).size());
        } catch (const models::MissingChatTemplateError&) {
            // Only the missing template is caught; other template errors reach the awaiting task.
            if (templateRequired) throw;
        }
        return static_cast<std::int64_t>(tokenizer->encode(prompt).size());
    });
    co_return co_await std::move(counting);
}

}  // namespace korvel::runtime::PromptTokenCount
