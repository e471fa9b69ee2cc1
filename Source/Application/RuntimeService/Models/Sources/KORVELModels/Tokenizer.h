#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "KORVELPlatform/Error.h"

namespace korvel::models {

// A model's tokenizer as the model library uses it: text to token ids and back, the special
// tokens, and the chat template. Implementations are immutable once made and every call may run
// on several threads at once.
class Tokenizer {
public:
    virtual ~Tokenizer() = default;

    // Token ids of `text`. With `addSpecialTokens` the tokenizer adds what its post-processor
    // adds around a text (a leading BOS for some models): the plain encoding of a prompt.
    virtual std::vector<std::int32_t> encode(std::string_view text, bool addSpecialTokens = true) const = 0;
    // The text of `ids`; an incomplete character at the end reads as U+FFFD.
    virtual std::string decode(std::span<const std::int32_t> ids, bool skipSpecialTokens = false) const = 0;

    virtual std::optional<std::int32_t> tokenToID(std::string_view token) const = 0;
    virtual std::optional<std::string> idToToken(std::int32_t id) const = 0;

    virtual std::optional<std::string> bosToken() const = 0;
    virtual std::optional<std::string> eosToken() const = 0;
    virtual std::optional<std::string> unknownToken() const = 0;
    virtual std::optional<std::int32_t> bosTokenID() const = 0;
    virtual std::optional<std::int32_t> eosTokenID() const = 0;
    virtual std::optional<std::int32_t> unknownTokenID() const = 0;

    // The ids a prompt holds that the model embeds as text.
    struct PromptVocabulary {
        // One more than the largest id plain text encodes to (special tokens excluded).
        std::int64_t textSize = 0;
        // The special tokens the chat template writes, the BOS and EOS tokens included.
        std::vector<std::int32_t> templateSpecialTokenIDs;
    };
    // Nothing when the tokenizer does not say.
    virtual std::optional<PromptVocabulary> promptVocabulary() const { return std::nullopt; }

    // The token ids of the chat template rendered with `messages` (a JSON list), `tools` (a list,
    // or null for none) and the members of `additionalContext` (an object, or null), ending in
    // the prompt for the assistant's turn. Objects render in the order they hold (a plain json
    // converts with its keys sorted). Throws MissingChatTemplateError when the tokenizer has
    // no template; other failures of the template throw their own errors.
    virtual std::vector<std::int32_t> applyChatTemplate(const nlohmann::ordered_json& messages, const nlohmann::ordered_json& tools,
                                                        const nlohmann::ordered_json& additionalContext) const = 0;
};

// The tokenizer has no chat template. Callers that can do without one (counting a plain prompt,
// encoding messages without roles) catch exactly this error.
class MissingChatTemplateError final : public Error {
public:
    std::string description() const override;
};

}  // namespace korvel::models
