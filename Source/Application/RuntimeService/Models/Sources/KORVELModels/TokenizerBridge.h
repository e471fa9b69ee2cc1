/*
 * Declares the adapter through which code written against the abstract tokenizer reaches the
 * package's concrete one. It holds no state beyond a shared pointer to a const upstream, set at
 * construction and never reseated, so copies of a bridge share one tokenizer.
 */
#pragma once

#include <memory>

#include "KORVELModels/Tokenizer.h"
#include "KORVELTokenizers/KORVELTokenizer.h"

namespace korvel::models {

// The model library's tokenizer over the tokenizer package's: every call is forwarded to
// `upstream`. The one translation: a missing chat template becomes MissingChatTemplateError;
// every other error passes unchanged.
class TokenizerBridge final : public Tokenizer {
public:
    // Takes shared ownership of the tokenizer; throws ModelError when the pointer is null.
    explicit TokenizerBridge(std::shared_ptr<const KORVELTokenizer> upstream);

    // The reference is valid only while some owner keeps the tokenizer alive; code that may
    // outlast the bridge should copy the pointer from sharedUpstream() instead.
    const KORVELTokenizer& upstream() const { return *upstream_; }
    const std::shared_ptr<const KORVELTokenizer>& sharedUpstream() const { return upstream_; }

    std::vector<std::int32_t> encode(std::string_view text, bool addSpecialTokens = true) const override;
    std::string decode(std::span<const std::int32_t> ids, bool skipSpecialTokens = false) const override;
    std::optional<std::int32_t> tokenToID(std::string_view token) const override;
    std::optional<std::string> idToToken(std::int32_t id) const override;
    std::optional<std::string> bosToken() const override;
    std::optional<std::string> eosToken() const override;
    std::optional<std::string> unknownToken() const override;
    std::optional<std::int32_t> bosTokenID() const override;
    std::optional<std::int32_t> eosTokenID() const override;
    std::optional<std::int32_t> unknownTokenID() const override;
    std::optional<PromptVocabulary> promptVocabulary() const override;
    std::vector<std::int32_t> applyChatTemplate(const nlohmann::ordered_json& messages, const nlohmann::ordered_json& tools,
                                                const nlohmann::ordered_json& additionalContext) const override;

private:
    // Never null once construction succeeds, which upstream() and the forwarding methods rely on.
    std::shared_ptr<const KORVELTokenizer> upstream_;
};

}  // namespace korvel::models
