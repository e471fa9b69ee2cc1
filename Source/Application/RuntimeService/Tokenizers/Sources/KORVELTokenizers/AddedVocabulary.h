#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "KORVELTokenizers/BPEModel.h"

// The "added_tokens" of tokenizer.json: tokens matched in the text before the model sees it, so
// that "<|im_start|>" is one id however the model would split its characters. Tokens marked
// "normalized" are matched after normalization, the others in the raw text. Matching is leftmost,
// then longest. Immutable after construction.
namespace korvel::tokenizers {

class AddedVocabulary final {
public:
    struct Token {
        std::string content;
        std::int32_t id = 0;
        bool special = false;
        bool normalized = false;
        bool leftStrip = false;
        bool rightStrip = false;
        bool singleWord = false;
    };

    // A stretch of the text: plain text for the next stage (`id` < 0) or one added token.
    struct Segment {
        std::size_t start;
        std::size_t end;
        std::int32_t id;
    };

    AddedVocabulary() = default;
    // Throws KORVELTokenizerError for a malformed list.
    explicit AddedVocabulary(const nlohmann::json& addedTokens);

    // Splits `text` at the tokens matched on raw text (`normalizedTokens` false) or on normalized
    // text (true). Appends to `out`; stripped whitespace belongs to no segment.
    void split(std::string_view text, bool normalizedTokens, std::vector<Segment>& out) const;
    bool hasNormalizedTokens() const { return !normalizedTrie_.empty(); }

    std::optional<std::int32_t> tokenToID(std::string_view content) const;
    const Token* token(std::int32_t id) const;
    const std::vector<Token>& tokens() const { return tokens_; }

private:
    struct Node {
        std::vector<std::pair<unsigned char, std::int32_t>> children;  // sorted by byte
        std::int32_t token = -1;                                       // index in tokens_
    };
    static void insert(std::vector<Node>& trie, std::string_view content, std::int32_t tokenIndex);
    static std::int32_t child(const std::vector<Node>& trie, std::int32_t node, unsigned char byte);

    std::vector<Token> tokens_;
    TokenMap byContent_;
    std::unordered_map<std::int32_t, std::size_t> byID_;
    std::vector<Node> rawTrie_;
    std::vector<Node> normalizedTrie_;
};

}  // namespace korvel::tokenizers
