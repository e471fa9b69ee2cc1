#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace korvel::brightarc {

class KORVELFlashVocabulary;

// What constrained decoding knows of the vocabulary before any grammar is seen: which tokens are
// plain string text, and where other tokens leave it.
//
// A plain character is printable ASCII other than '"' and '\\', or any complete, well-formed
// UTF-8 sequence of two to four bytes. From a grammar state to which every plain character leads
// back (a string body, checked per state by the decoder on the grammar's own transitions), every
// piece made of plain characters, optionally ending in the first bytes of one, is accepted
// without being walked.
//
// The trie splits into trees of plain characters: the root's, and one below every edge that
// leaves plain text (a byte that starts no plain character, or one that breaks a multi-byte
// sequence). Walking a tree in depth-first order numbers its tokens and its exit edges so that
// every node whose path from its tree's root is plain characters (a boundary node) owns two
// contiguous ranges: `plainOrder[plainBegin, plainEnd)`, the tokens of its plain subtree, and
// `exits[exitBegin, exitEnd)`, the edges leaving that subtree. A node inside a multi-byte
// character has no ranges.
//
// A node with many exits also keeps them grouped by their first byte (`groupedExits`, in runs
// that `exitGroups` lists), so that a walk standing in a body tries each first byte once.
//
// For the root, the tokens that leave plain text are also grouped by what follows their plain
// run: the rest trie holds each such piece from the first byte that leaves, so one walk of a
// rest decides every token that ends with it.
//
// While a decoder is thinking, only pieces that complete "</think>" before their end need the
// grammar: `earlyCompletions[k]` lists them, with where their rest starts, for a thinking suffix
// of k bytes.
struct KORVELFlashTokenClasses {
    static constexpr std::uint32_t none = 0xFFFF'FFFFu;

    struct NodeClass {
        std::uint32_t plainBegin = none;  // none: inside a multi-byte character
        std::uint32_t plainEnd = none;
        std::uint32_t exitBegin = none;
        std::uint32_t exitEnd = none;
        std::uint32_t groupBegin = none;  // into exitGroups, for nodes with many exits
        std::uint32_t groupEnd = none;
    };
    // An edge leaving plain text: the bytes from the boundary node where it starts (the first
    // bytes of a broken multi-byte character, then the breaking byte; up to 4, first byte lowest)
    // and the trie node it reaches.
    struct Exit {
        std::uint32_t node;
        std::uint32_t path;
        std::uint8_t length;
    };
    // A run of `groupedExits` that share their first byte.
    struct ExitGroup {
        std::uint8_t byte;
        std::uint32_t begin;
        std::uint32_t end;
    };
    static constexpr std::uint32_t groupedExitCount = 32;

    struct RestNode {
        std::uint32_t firstChild = 0;
        std::uint32_t childCount = 0;
        std::uint32_t firstToken = 0;
        std::uint32_t tokenCount = 0;
        std::uint8_t byte = 0;
    };
    struct Completion {
        std::int32_t token;
        std::uint32_t restOffset;  // the piece's bytes from here on go to the grammar
    };

    std::vector<NodeClass> nodes;  // one per trie node
    std::vector<std::int32_t> plainOrder;
    std::vector<Exit> exits;
    std::vector<Exit> groupedExits;
    std::vector<ExitGroup> exitGroups;
    std::vector<std::uint64_t> rootPlainMask;  // the root's plain tokens as mask words
    std::vector<std::uint64_t> piecesMask;     // every token with a piece
    std::vector<RestNode> restNodes;           // node 0 is the root
    std::vector<std::int32_t> restTokens;
    std::array<std::vector<Completion>, 8> earlyCompletions;

    static bool plainASCII(std::uint8_t byte) { return byte >= 0x20 && byte <= 0x7E && byte != '"' && byte != '\\'; }

    // An upper bound of the bytes `build` allocates, known before it runs.
    static std::uint64_t upperBoundBytes(const KORVELFlashVocabulary& vocabulary);
    static KORVELFlashTokenClasses build(const KORVELFlashVocabulary& vocabulary);
};

}  // namespace korvel::brightarc
