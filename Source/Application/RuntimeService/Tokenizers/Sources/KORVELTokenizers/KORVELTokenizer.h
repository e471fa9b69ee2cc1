#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "KORVELTokenizers/KORVELChatTemplate.h"

namespace korvel {

// Decoded text, and whether its bytes ended in a UTF-8 sequence that more tokens could still
// complete (that sequence then appears in `text` as one U+FFFD). A U+FFFD the tokens spell out
// themselves does not make text incomplete.
struct KORVELDecodedText {
    std::string text;
    bool incomplete = false;
};

// A model's tokenizer, read from its folder: tokenizer.json (a BPE model with its normalizer,
// pre-tokenizer, post-processor, decoder and added tokens), tokenizer_config.json (special
// tokens, chat template) and chat_template.jinja (a template that takes precedence).
// Loading is strict and local: nothing is downloaded, and a component this library does not
// implement is refused rather than approximated. Immutable after loading; every operation may
// run on several threads at once.
class KORVELTokenizer final {
public:
    // The largest tokenizer.json a folder may hold; readers of the file elsewhere use it too.
    static constexpr std::uint64_t maximumTokenizerJSONBytes = 64ull << 20;

    // Each file is read only when it is a regular file within its bound: tokenizer.json 64 MiB,
    // tokenizer_config.json 16 MiB, chat_template.jinja 1 MiB (invalidConfiguration past it;
    // missingFile for something that is no regular file, a FIFO included, or cannot be read).
    // Throws KORVELTokenizerError (missing or invalid files, unsupported components, components
    // nested deeper than 64 Sequences), or KORVELChatTemplateError when the folder's template
    // does not compile.
    static KORVELTokenizer load(const std::filesystem::path& folder, KORVELChatTemplateLimits limits = {});
    // The same from file contents; `tokenizerConfiguration` and `chatTemplate` may be empty.
    static KORVELTokenizer fromContents(std::string_view tokenizerJSON, std::string_view tokenizerConfiguration,
                                        std::string_view chatTemplate, KORVELChatTemplateLimits limits = {});

    ~KORVELTokenizer();
    KORVELTokenizer(KORVELTokenizer&&) noexcept;
    KORVELTokenizer& operator=(KORVELTokenizer&&) noexcept;

    // Token ids of `text`. Added tokens written in the text ("<|im_start|>") are matched as
    // tokens. With `addSpecialTokens` the post-processor adds its tokens (a leading BOS);
    // without, as the model's prompts are encoded, it adds none. Invalid UTF-8 in `text` is
    // read as U+FFFD.
    std::vector<std::int32_t> encode(std::string_view text, bool addSpecialTokens = false) const;

    // The text of `ids`. Special tokens are kept unless `skipSpecialTokens`. An incomplete UTF-8
    // sequence at the end becomes U+FFFD; decoding is prefix-stable: once a prefix of `ids`
    // decodes to text that does not end in U+FFFD, decoding more ids only appends. Unknown ids
    // are skipped.
    std::string decode(std::span<const std::int32_t> ids, bool skipSpecialTokens = false) const;
    // The same text, telling an unfinished character at the end from a U+FFFD in the output.
    KORVELDecodedText decodeReportingIncomplete(std::span<const std::int32_t> ids, bool skipSpecialTokens = false) const;

    // The id of a vocabulary entry or added token, written as stored ("Ġthe", "<|im_end|>").
    std::optional<std::int32_t> tokenToID(std::string_view token) const;
    // The stored entry of an id, before decoding.
    std::optional<std::string> idToToken(std::int32_t id) const;
    // One more than the largest id of the vocabulary and the added tokens.
    std::int32_t vocabularySize() const;
    // One more than the largest id plain text encodes to: the vocabulary's and the added tokens'
    // that are not special.
    std::int32_t textVocabularySize() const;
    // The special added tokens a chat prompt holds, ascending: each whose text a chat template's
    // source writes, and the BOS, EOS and unknown tokens (written through template variables).
    const std::vector<std::int32_t>& templateSpecialTokenIDs() const;
    bool isSpecialToken(std::int32_t id) const;

    const std::optional<std::string>& bosToken() const;
    const std::optional<std::string>& eosToken() const;
    const std::optional<std::string>& unknownToken() const;
    std::optional<std::int32_t> bosTokenID() const;
    std::optional<std::int32_t> eosTokenID() const;
    std::optional<std::int32_t> unknownTokenID() const;

    bool hasChatTemplate() const;
    // Renders the chat template with `messages` (a list), `tools` (a list, or null for none),
    // `add_generation_prompt`, the special tokens, and the members of `additionalContext` (an
    // object or null; it may override special tokens, not the three named inputs). Objects keep
    // the key order given (pass ordered_json; a plain json converts with its keys sorted), so tool
    // definitions and call arguments render in the caller's order.
    // Throws KORVELTokenizerError (missingChatTemplate) or KORVELChatTemplateError.
    std::string renderChatTemplate(const nlohmann::ordered_json& messages, const nlohmann::ordered_json& tools,
                                   const nlohmann::ordered_json& additionalContext, bool addGenerationPrompt = true) const;
    // The ids of the rendered template, encoded without added special tokens (templates write
    // their own BOS).
    std::vector<std::int32_t> applyChatTemplate(const nlohmann::ordered_json& messages, const nlohmann::ordered_json& tools,
                                                const nlohmann::ordered_json& additionalContext,
                                                bool addGenerationPrompt = true) const;

private:
    struct State;
    explicit KORVELTokenizer(std::unique_ptr<const State> state);
    std::unique_ptr<const State> state_;
};

}  // namespace korvel
