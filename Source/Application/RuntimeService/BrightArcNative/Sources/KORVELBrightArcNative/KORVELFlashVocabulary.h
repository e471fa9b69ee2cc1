#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELBrightArcNative/KORVELFlashTokenClasses.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel {
class KORVELTokenizer;
}

namespace korvel::brightarc {

// How a tokenizer writes its vocabulary entries: byte-level BPE (every byte one printable
// character) or sentence-piece (U+2581 for a space, "<0xNN>" for a raw byte).
enum class KORVELFlashVocabularyModel { byteLevel, sentencePiece };

// The bytes every token id adds to the output (its piece), arranged in one byte trie, so that the
// tokens a grammar state allows are found by walking shared prefixes once. End-of-sequence ids,
// chat-template markers ("<think>", "<|im_end|>"; "</think>" stays) and entries that cannot be
// turned into bytes get no piece and are never offered under a constraint. Beside the trie it
// keeps the token classes of constrained decoding (KORVELFlashTokenClasses).
//
// Built once and then only read, by any number of decoders on any threads.
class KORVELFlashVocabulary final {
public:
    // A node of the trie; the root is node 0. Children are the contiguous nodes
    // [firstChild, firstChild + childCount), in increasing byte order, and the tokens whose piece
    // ends here are `tokenIDs()[firstToken …]`, in increasing order.
    struct Node {
        std::uint32_t firstChild = 0;
        std::uint32_t childCount = 0;
        std::uint32_t firstToken = 0;
        std::uint32_t tokenCount = 0;
    };
    // The vocabulary entry of an id as the tokenizer stores it, or nothing.
    using TokenForID = std::function<std::optional<std::string>(std::int32_t)>;

    // Asks `guard` for vocabularySize × 32 bytes, then for 8 MiB at every id that is a multiple
    // of 1024 (after checking `stop`; end-of-sequence ids are skipped before), then 1 MiB, then the
    // class tables' bytes. Fails only with what `guard` or cancellation throws.
    KORVELFlashVocabulary(std::int64_t vocabularySize, KORVELFlashVocabularyModel model, std::set<std::int32_t> eosIDs,
                          const TokenForID& tokenForID, const BeforeAllocation& guard, const std::stop_token& stop = {});
    // The same, asking the tokenizer for each id's entry.
    KORVELFlashVocabulary(const KORVELTokenizer& tokenizer, std::int64_t vocabularySize, KORVELFlashVocabularyModel model,
                          std::set<std::int32_t> eosIDs, const BeforeAllocation& guard, const std::stop_token& stop = {});

    std::size_t size() const { return pieceOffsets_.size() - 1; }
    const std::vector<Node>& nodes() const { return nodes_; }
    // The byte on the edge into `node` (0 for the root).
    std::uint8_t byteOf(std::uint32_t node) const { return edgeBytes_[node]; }
    std::span<const std::int32_t> tokensAt(const Node& node) const {
        return std::span(tokenIDs_).subspan(node.firstToken, node.tokenCount);
    }
    const std::vector<std::int32_t>& tokenIDs() const { return tokenIDs_; }
    // The piece of `id`, or nothing when it has none or lies outside the vocabulary.
    std::optional<std::string_view> piece(std::int64_t id) const;
    const std::set<std::int32_t>& eosIDs() const { return eosIDs_; }
    // Σ (piece bytes + 16) over the tokens with a piece, + 128 × nodes.
    std::uint64_t accountedBytes() const { return accountedBytes_; }
    const KORVELFlashTokenClasses& classes() const { return classes_; }

    // The piece an entry gives (nothing when it is refused), as construction makes it.
    static std::optional<std::string> pieceOfEntry(std::string_view entry, KORVELFlashVocabularyModel model);

private:
    void buildTrie(const std::vector<std::int32_t>& withPiece);

    std::string pieceBytes_;
    std::vector<std::uint32_t> pieceOffsets_;  // piece of id i: [offsets[i], offsets[i + 1]); equal: none
    std::vector<Node> nodes_;
    std::vector<std::uint8_t> edgeBytes_;
    std::vector<std::int32_t> tokenIDs_;
    std::set<std::int32_t> eosIDs_;
    std::uint64_t accountedBytes_ = 0;
    KORVELFlashTokenClasses classes_;
};

}  // namespace korvel::brightarc
