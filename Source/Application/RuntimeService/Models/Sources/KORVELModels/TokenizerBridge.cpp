/*
 * Adapts the tokenizer package to the model library's interface by delegating each call to one
 * shared upstream object. The constructor rejects a null pointer, which is why the forwarding
 * methods dereference it unchecked. Only applyChatTemplate() and promptVocabulary() do more than
 * pass arguments through: one translates an error, the other assembles a struct from two upstream
 * answers.
 */
#include "KORVELModels/TokenizerBridge.h"

#include "KORVELModels/ModelError.h"
#include "KORVELTokenizers/KORVELTokenizerError.h"

namespace korvel::models {

TokenizerBridge::TokenizerBridge(std::shared_ptr<const KORVELTokenizer> upstream) : upstream_(std::move(upstream)) {
    if (!upstream_) throw ModelError("A tokenizer bridge needs a tokenizer.");
}

std::vector<std::int32_t> TokenizerBridge::encode(std::string_view text, bool addSpecialTokens) const {
    return upstream_->encode(text, addSpecialTokens);
}

std::string TokenizerBridge::decode(std::span<const std::int32_t> ids, bool skipSpecialTokens) const {
    return upstream_->decode(ids, skipSpecialTokens);
}

std::optional<std::int32_t> TokenizerBridge::tokenToID(std::string_view token) const { return upstream_->tokenToID(token); }
std::optional<std::string> TokenizerBridge::idToToken(std::int32_t id) const { return upstream_->idToToken(id); }
std::optional<std::string> TokenizerBridge::bosToken() const { return upstream_->bosToken(); }
std::optional<std::string> TokenizerBridge::eosToken() const { return upstream_->eosToken(); }
std::optional<std::string> TokenizerBridge::unknownToken() const { return upstream_->unknownToken(); }
std::optional<std::int32_t> TokenizerBridge::bosTokenID() const { return upstream_->bosTokenID(); }
std::optional<std::int32_t> TokenizerBridge::eosTokenID() const { return upstream_->eosTokenID(); }
std::optional<std::int32_t> TokenizerBridge::unknownTokenID() const { return upstream_->unknownTokenID(); }

std::vector<std::int32_t> TokenizerBridge::applyChatTemplate(const nlohmann::ordered_json& messages, const nlohmann::ordered_json& tools,
                                                             const nlohmann::ordered_json& additionalContext) const {
    // Callers of the interface catch MissingChatTemplateError and need not know the package's
    // error type, so that one kind is converted here.
    try {
        return upstream_->applyChatTemplate(messages, tools, additionalContext);
    } catch (const KORVELTokenizerError& error) {
        if (error.kind() == KORVELTokenizerError::Kind::missingChatTemplate) throw MissingChatTemplateError();
        // A bare throw passes on the original exception object, keeping its type and kind for
        // handlers further up.
        throw;
    }
}

// Always holds a value here, unlike the interface's default, because upstream provides both the
// text size and the template's special ids.
std::optional<Tokenizer::PromptVocabulary> TokenizerBridge::promptVocabulary() const {
    return PromptVocabulary{upstream_->textVocabularySize(), upstream_->templateSpecialTokenIDs()};
}

}  // namespace korvel::models
