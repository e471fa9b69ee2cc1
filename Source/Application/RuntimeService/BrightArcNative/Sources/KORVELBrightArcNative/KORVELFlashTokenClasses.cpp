/*
 * Precomputes token tables for constrained decoding from the vocabulary's trie and pieces. build
 * first walks the trees of plain characters with an explicit stack, which fills plainOrder, exits
 * and the ranges of the nodes; the exit groups and the root's mask are derived from those ranges,
 * so they must come later. The rest trie and the early completions are built from the pieces
 * themselves. firstExit and the tree walk both take their byte ranges from leadOf, so they agree
 * on where a piece leaves plain text.
 */
#include "KORVELBrightArcNative/KORVELFlashTokenClasses.h"

#include <algorithm>
#include <string_view>

#include "KORVELBrightArcNative/KORVELFlashVocabulary.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel::brightarc {

namespace {

constexpr std::string_view endThinking = "</think>";

// What a UTF-8 lead byte still needs: the number of bytes after it and the range of the first one.
struct Lead {
    std::uint8_t remaining;
    std::uint8_t low;
    std::uint8_t high;
};
// The first continuation byte is narrowed after E0, ED, F0 and F4 to shut out overlong forms,
// surrogates and code points above U+10FFFF. Continuation bytes, C0, C1 and F5 to FF start no
// character and give nothing.
std::optional<Lead> leadOf(std::uint8_t byte) {
    if (byte >= 0xC2 && byte <= 0xDF) return Lead{1, 0x80, 0xBF};
    if (byte == 0xE0) return Lead{2, 0xA0, 0xBF};
    if ((byte >= 0xE1 && byte <= 0xEC) || byte == 0xEE || byte == 0xEF) return Lead{2, 0x80, 0xBF};
    if (byte == 0xED) return Lead{2, 0x80, 0x9F};
    if (byte == 0xF0) return Lead{3, 0x90, 0xBF};
    if (byte >= 0xF1 && byte <= 0xF3) return Lead{3, 0x80, 0xBF};
    if (byte == 0xF4) return Lead{3, 0x80, 0x8F};
    return std::nullopt;
}

// Where a piece first leaves plain text, or nothing when it never does (a partial character at
// its very end still counts as plain).
std::optional<std::size_t> firstExit(std::string_view piece) {
    std::size_t at = 0;
    while (at < piece.size()) {
        const auto byte = static_cast<std::uint8_t>(piece[at]);
        if (KORVELFlashTokenClasses::plainASCII(byte)) {
            ++at;
            continue;
        }
        const auto lead = leadOf(byte);
        if (!lead) return at;
        std::uint8_t low = lead->low;
        std::uint8_t high = lead->high;
        for (std::size_t k = 1; k <= lead->remaining; ++k) {
            if (at + k == piece.size()) return std::nullopt;
            const auto next = static_cast<std::uint8_t>(piece[at + k]);
            // The exit is placed at the lead byte, not at the byte that breaks the sequence: "a",
            // C3, "(" gives 1. The rest then begins with the same bytes as the path of the
            // matching Exit.
            if (next < low || next > high) return at;
            low = 0x80;
            high = 0xBF;
        }
        at += lead->remaining + 1u;
    }
    return std::nullopt;
}

// The reasoning tracker over one byte: the suffix length after `byte`, 8 when "</think>" is
// complete. No proper beginning of "</think>" recurs inside it, so a mismatch falls back to "<"
// or to nothing.
std::size_t track(std::size_t suffix, std::uint8_t byte) {
    // suffix must be below 8, or the index would run past the tag.
    if (byte == static_cast<std::uint8_t>(endThinking[suffix])) return suffix + 1;
    return byte == '<' ? 1 : 0;
}

void setBit(std::vector<std::uint64_t>& words, std::int32_t id) {
    // Id 70 sets bit 6 of word 1.
    words[static_cast<std::size_t>(id) >> 6] |= std::uint64_t{1} << (id & 63);
}

}  // namespace

std::uint64_t KORVELFlashTokenClasses::upperBoundBytes(const KORVELFlashVocabulary& vocabulary) {
    const std::uint64_t nodes = vocabulary.nodes().size();
    const std::uint64_t tokens = vocabulary.tokenIDs().size();
    std::uint64_t pieceBytes = 0;
    for (std::size_t id = 0; id < vocabulary.size(); ++id) {
        if (const auto piece = vocabulary.piece(static_cast<std::int64_t>(id))) pieceBytes += piece->size();
    }
    // Two masks of whole 8-byte words: 100 ids take 2 words each, 32 bytes together.
    const std::uint64_t maskBytes = 2 * 8 * ((vocabulary.size() + 63) / 64);
    // An exit is kept once, and again grouped under each ancestor with many exits; those are few
    // and shallow, so four copies bound it.
    const std::uint64_t perNode = sizeof(NodeClass) + 5 * sizeof(Exit) + sizeof(ExitGroup);
    // A rest node below the root stands for at least one byte of some piece, so the piece bytes
    // cover them.
    const std::uint64_t perPieceByte = sizeof(RestNode);
    // A token enters each of the eight completion lists at most once.
    const std::uint64_t perToken = 4 * sizeof(std::int32_t) + 8 * sizeof(Completion);
    return saturatingAdd(saturatingAdd(saturatingMultiply(nodes, perNode), saturatingMultiply(pieceBytes, perPieceByte)),
                         saturatingAdd(saturatingMultiply(tokens, perToken), maskBytes));
}

KORVELFlashTokenClasses KORVELFlashTokenClasses::build(const KORVELFlashVocabulary& vocabulary) {
    KORVELFlashTokenClasses classes;
    const auto& trie = vocabulary.nodes();
    // The ranges start as none, and nodes inside a multi-byte character keep that value.
    classes.nodes.assign(trie.size(), NodeClass{});
    classes.plainOrder.reserve(vocabulary.tokenIDs().size());
    const std::size_t words = (vocabulary.size() + 63) / 64;
    classes.piecesMask.assign(words, 0);
    for (const std::int32_t id : vocabulary.tokenIDs()) setBit(classes.piecesMask, id);

    // The trees of plain characters, one after another, each walked depth first.
    struct Frame {
        // boundary opens a node's ranges, close ends them once its subtree is done, inside carries
        // a character that is not yet complete.
        enum class Kind : std::uint8_t { boundary, close, inside } kind;
        std::uint32_t node;
        std::uint32_t path = 0;  // inside: the character's bytes so far, first byte lowest
        std::uint8_t length = 0;
        std::uint8_t remaining = 0;
        std::uint8_t low = 0;
        std::uint8_t high = 0;
    };
    std::vector<std::uint32_t> roots{0};
    std::vector<Frame> stack;
    const auto addTokens = [&](std::uint32_t node) {
        for (const std::int32_t id : vocabulary.tokensAt(trie[node])) classes.plainOrder.push_back(id);
    };
    // The edge is recorded in the current tree, while the node it reaches becomes the root of a
    // later one. roots therefore grows during the loop below, which is why that loop goes by
    // index.
    const auto leave = [&](std::uint32_t child, std::uint32_t path, std::uint8_t length) {
        classes.exits.push_back({child, path, length});
        roots.push_back(child);
    };
    for (std::size_t r = 0; r < roots.size(); ++r) {
        stack.push_back({Frame::Kind::boundary, roots[r]});
        while (!stack.empty()) {
            // Copied, because the pushes below may reallocate the stack.
            const Frame frame = stack.back();
            stack.pop_back();
            const auto& node = trie[frame.node];
            switch (frame.kind) {
            case Frame::Kind::boundary: {
                auto& range = classes.nodes[frame.node];
                range.plainBegin = static_cast<std::uint32_t>(classes.plainOrder.size());
                range.exitBegin = static_cast<std::uint32_t>(classes.exits.size());
                addTokens(frame.node);
                // Pushed before the children, so it is popped after the last of their descendants
                // in this tree. The tokens and exits added in between all belong to this node,
                // which makes its ranges contiguous.
                stack.push_back({Frame::Kind::close, frame.node});
                for (std::uint32_t child = node.firstChild; child < node.firstChild + node.childCount; ++child) {
                    const std::uint8_t byte = vocabulary.byteOf(child);
                    if (plainASCII(byte)) {
                        stack.push_back({Frame::Kind::boundary, child});
                    } else if (const auto lead = leadOf(byte)) {
                        stack.push_back({Frame::Kind::inside, child, byte, 1, lead->remaining, lead->low, lead->high});
                    } else {
                        leave(child, byte, 1);
                    }
                }
                break;
            }
            case Frame::Kind::close: {
                auto& range = classes.nodes[frame.node];
                range.plainEnd = static_cast<std::uint32_t>(classes.plainOrder.size());
                range.exitEnd = static_cast<std::uint32_t>(classes.exits.size());
                break;
            }
            case Frame::Kind::inside: {
                addTokens(frame.node);  // a piece ending inside a character
                for (std::uint32_t child = node.firstChild; child < node.firstChild + node.childCount; ++child) {
                    const std::uint8_t byte = vocabulary.byteOf(child);
                    // Bytes C3 and 28 give path 0x28C3. A character has at most four bytes, so the
                    // shift stays at 24 or less.
                    const std::uint32_t path = frame.path | (std::uint32_t{byte} << (8 * frame.length));
                    if (byte < frame.low || byte > frame.high) {
                        leave(child, path, static_cast<std::uint8_t>(frame.length + 1));
                    } else if (frame.remaining == 1) {
                        // The character is complete, so this node is a boundary again and gets
                        // ranges of its own.
                        stack.push_back({Frame::Kind::boundary, child});
                    } else {
                        stack.push_back({Frame::Kind::inside, child, path, static_cast<std::uint8_t>(frame.length + 1),
                                         static_cast<std::uint8_t>(frame.remaining - 1), 0x80, 0xBF});
                    }
                }
                break;
            }
            }
        }
    }

    // Exits grouped by first byte below nodes that have many. The root's tokens are grouped by
    // their whole rest instead (below).
    for (std::uint32_t node = 1; node < classes.nodes.size(); ++node) {
        auto& range = classes.nodes[node];
        // A skipped node keeps none in groupBegin; its exits are found only through its exit
        // range.
        if (range.plainBegin == none || range.exitEnd - range.exitBegin < groupedExitCount) continue;
        const auto first = static_cast<std::uint32_t>(classes.groupedExits.size());
        classes.groupedExits.insert(classes.groupedExits.end(), classes.exits.begin() + range.exitBegin,
                                    classes.exits.begin() + range.exitEnd);
        // Only the part just appended is sorted, as earlier groups already hold indexes into the
        // array. The lowest byte of path is the first byte of the exit; stability keeps the walk's
        // order within a run.
        std::stable_sort(classes.groupedExits.begin() + first, classes.groupedExits.end(),
                         [](const Exit& a, const Exit& b) { return (a.path & 0xFF) < (b.path & 0xFF); });
        range.groupBegin = static_cast<std::uint32_t>(classes.exitGroups.size());
        for (auto at = static_cast<std::uint32_t>(first); at < classes.groupedExits.size();) {
            const auto byte = static_cast<std::uint8_t>(classes.groupedExits[at].path & 0xFF);
            auto end = at;
            while (end < classes.groupedExits.size() && (classes.groupedExits[end].path & 0xFF) == byte) ++end;
            classes.exitGroups.push_back({byte, at, end});
            at = end;
        }
        range.groupEnd = static_cast<std::uint32_t>(classes.exitGroups.size());
    }

    classes.rootPlainMask.assign(words, 0);
    const auto& root = classes.nodes[0];
    for (std::uint32_t i = root.plainBegin; i < root.plainEnd; ++i) setBit(classes.rootPlainMask, classes.plainOrder[i]);

    // The rest trie: every piece that leaves plain text, from where it leaves.
    struct Rest {
        std::int32_t token;
        std::string_view bytes;
    };
    std::vector<Rest> rests;
    for (const std::int32_t id : vocabulary.tokenIDs()) {
        const std::string_view piece = *vocabulary.piece(id);
        if (const auto exit = firstExit(piece)) rests.push_back({id, piece.substr(*exit)});
    }
    // Sorting puts rests with a common beginning side by side and a rest before its own
    // extensions; the loops below rely on both.
    std::stable_sort(rests.begin(), rests.end(), [](const Rest& a, const Rest& b) { return a.bytes < b.bytes; });
    classes.restNodes.assign(1, RestNode{});
    struct RestFrame {
        std::uint32_t node;
        std::size_t begin;
        std::size_t end;
        std::size_t depth;
    };
    // A frame covers the rests from begin to end, which share their first depth bytes.
    std::vector<RestFrame> restStack{{0, 0, rests.size(), 0}};
    std::vector<RestFrame> children;
    while (!restStack.empty()) {
        const RestFrame frame = restStack.back();
        restStack.pop_back();
        std::size_t at = frame.begin;
        classes.restNodes[frame.node].firstToken = static_cast<std::uint32_t>(classes.restTokens.size());
        while (at < frame.end && rests[at].bytes.size() == frame.depth) classes.restTokens.push_back(rests[at++].token);
        classes.restNodes[frame.node].tokenCount =
            static_cast<std::uint32_t>(classes.restTokens.size() - classes.restNodes[frame.node].firstToken);
        // All children are appended in this one pass, before any grandchild, so firstChild and
        // childCount describe them fully. Nodes are reached by index because push_back may move
        // them.
        classes.restNodes[frame.node].firstChild = static_cast<std::uint32_t>(classes.restNodes.size());
        children.clear();
        while (at < frame.end) {
            const char byte = rests[at].bytes[frame.depth];
            std::size_t next = at;
            while (next < frame.end && rests[next].bytes[frame.depth] == byte) ++next;
            const auto child = static_cast<std::uint32_t>(classes.restNodes.size());
            RestNode restNode;
            restNode.byte = static_cast<std::uint8_t>(byte);
            classes.restNodes.push_back(restNode);
            children.push_back({child, at, next, frame.depth + 1});
            at = next;
        }
        classes.restNodes[frame.node].childCount = static_cast<std::uint32_t>(children.size());
        // Reversed so that the first child is popped first; restTokens then follows the sorted
        // order of rests.
        restStack.insert(restStack.end(), children.rbegin(), children.rend());
    }

    // Pieces that finish "</think>" before their last byte, for each suffix already written.
    for (const std::int32_t id : vocabulary.tokenIDs()) {
        const std::string_view piece = *vocabulary.piece(id);
        // The tag can only be completed by a '>'.
        if (piece.find('>') == std::string_view::npos) continue;
        for (std::size_t k = 0; k < endThinking.size(); ++k) {
            // With k = 5, "</thi" is already written: the piece "nk>" plus a newline completes the
            // tag at i = 2 and is stored with restOffset 3.
            std::size_t suffix = k;
            for (std::size_t i = 0; i < piece.size(); ++i) {
                suffix = track(suffix, static_cast<std::uint8_t>(piece[i]));
                if (suffix == endThinking.size()) {
                    // A piece that ends exactly with the tag leaves nothing for the grammar and is
                    // not listed.
                    if (i + 1 < piece.size()) classes.earlyCompletions[k].push_back({id, static_cast<std::uint32_t>(i + 1)});
                    // Stops at the first completion; another track call with suffix 8 would read
                    // past the tag.
                    break;
                }
            }
        }
    }
    return classes;
}

}  // namespace korvel::brightarc
