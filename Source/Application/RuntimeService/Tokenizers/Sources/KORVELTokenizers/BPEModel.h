#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// The "model" of tokenizer.json when its type is "BPE": a vocabulary and ranked merges. Words
// are split into characters (or byte tokens "<0xNN>" where a character is missing and byte
// fallback is on, else the unknown token), then the lowest-ranked adjacent pair is merged until
// none applies. Immutable after construction; `tokenize` may run on several threads at once.
namespace korvel::tokenizers {

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using TokenMap = std::unordered_map<std::string, std::int32_t, StringHash, std::equal_to<>>;

class BPEModel final {
public:
    // Per-thread working memory, reused across words so tokenising does not allocate per word.
    struct Scratch {
        struct Symbol {
            std::int32_t id;
            std::int32_t previous;
            std::int32_t next;
        };
        struct Candidate {
            std::int32_t rank;
            std::int32_t position;
            std::int32_t left;
            std::int32_t right;
        };
        std::vector<Symbol> symbols;
        std::vector<Candidate> heap;
    };

    using Vocabulary = std::vector<std::pair<std::string, std::int64_t>>;
    using Merges = std::vector<std::pair<std::string, std::string>>;

    // `description` is the "model" object; its vocabulary and merges come separately (see
    // TokenizerFileReader). Throws KORVELTokenizerError for a malformed or unsupported model.
    BPEModel(const nlohmann::json& description, Vocabulary vocabulary, bool hasVocabulary, const Merges& merges, bool hasMerges);

    // Appends the ids of `word`.
    void tokenize(std::string_view word, std::vector<std::int32_t>& out, Scratch& scratch) const;

    std::optional<std::int32_t> tokenToID(std::string_view token) const;
    // The vocabulary entry of an id, or nullptr when the vocabulary has none.
    const std::string* idToToken(std::int32_t id) const;
    std::size_t vocabularySize() const { return vocabulary_.size(); }
    std::int32_t largestID() const { return static_cast<std::int32_t>(tokens_.size()) - 1; }
    const std::optional<std::string>& unknownToken() const { return unknownToken_; }

private:
    struct Merge {
        std::int32_t rank;
        std::int32_t result;
    };
    static std::uint64_t pairKey(std::int32_t left, std::int32_t right) {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left)) << 32) | static_cast<std::uint32_t>(right);
    }
    const Merge* findMerge(std::int32_t left, std::int32_t right) const;
    void addInitialSymbols(std::string_view word, Scratch& scratch) const;

    TokenMap vocabulary_;
    std::vector<const std::string*> tokens_;  // by id, into vocabulary_'s keys; null for ids it skips
    std::unordered_map<std::uint64_t, Merge> merges_;
    std::array<std::int32_t, 256> byteTokens_{};  // id of "<0xNN>", or -1
    std::array<std::int32_t, 128> asciiTokens_{};  // id of each single ASCII character, or -1
    std::optional<std::string> unknownToken_;
    std::optional<std::int32_t> unknownID_;
    bool fuseUnknown_ = false;
    bool byteFallback_ = false;
    bool ignoreMerges_ = false;
};

}  // namespace korvel::tokenizers
