/*
 * Works out the bytes that each token of a vocabulary writes and builds a byte trie over them. The
 * constructor turns entries into pieces with pieceOfEntry(), stores them end to end in one buffer
 * with an offset table, then builds the trie and last the token classes, since each stage reads
 * the one before. The guard is asked ahead of the large allocations.
 */
#include "KORVELBrightArcNative/KORVELFlashVocabulary.h"

#include <algorithm>

#include "KORVELPlatform/CheckedArithmetic.h"
#include "KORVELTokenizers/ByteLevelAlphabet.h"
#include "KORVELTokenizers/KORVELTokenizer.h"

namespace korvel::brightarc {

namespace {

constexpr std::uint64_t bytesPerIdentifier = 32;
constexpr std::uint64_t periodicHeadroom = 8388608;
constexpr std::uint64_t finalHeadroom = 1048576;
constexpr std::uint64_t bytesPerNode = 128;
constexpr std::uint64_t bytesPerPiece = 16;

std::uint64_t checked(std::optional<std::uint64_t> value) {
    // Only reachable with a vocabulary or pieces larger than memory: the sizes are bounded by
    // what was already allocated.
    if (!value) throw std::overflow_error("The vocabulary's size does not fit 64 bits.");
    return *value;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte of a sentence-piece "<0xNN>" entry: the text between "<0x" and ">" read as a
// hexadecimal number from 0 to 255.
std::optional<char> rawByte(std::string_view entry) {
    // Requires at least one character between "<0x" and ">", so "<0x>" is no byte entry.
    if (!entry.starts_with("<0x") || !entry.ends_with(">") || entry.size() <= 4) return std::nullopt;
    unsigned value = 0;
    for (const char c : entry.substr(3, entry.size() - 4)) {
        const int digit = hexDigit(c);
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(digit);
        // Checked after each digit, so the value stays small however many digits follow. "<0x0A>"
        // gives 10 and "<0x100>" gives nothing.
        if (value > 255) return std::nullopt;
    }
    return static_cast<char>(value);
}

}  // namespace

// Nothing is returned for entries treated as markers rather than text: those starting with "<|"
// and those in angle brackets, such as "<tool_call>". "</think>" is kept as an exception, and
// "<0x" entries go on to be read as bytes.
std::optional<std::string> KORVELFlashVocabulary::pieceOfEntry(std::string_view entry, KORVELFlashVocabularyModel model) {
    if (entry.empty()) return std::nullopt;
    if (entry != "</think>") {
        if (entry.starts_with("<|")) return std::nullopt;
        if (entry.starts_with("<") && entry.ends_with(">") && !entry.starts_with("<0x")) return std::nullopt;
    }
    std::optional<std::string> bytes;
    if (model == KORVELFlashVocabularyModel::byteLevel) {
        bytes = tokenizers::ByteLevelAlphabet::shared().decode(entry);
    } else if (const auto byte = rawByte(entry)) {
        // Built by length, so the zero byte also makes a one-byte piece.
        bytes = std::string(1, *byte);
    } else {
        // U+2581 stands for a space in these entries and takes three bytes in UTF-8, so "▁the"
        // becomes " the". Other bytes are copied unchanged.
        constexpr std::string_view space = "\u2581";
        std::string text;
        text.reserve(entry.size());
        for (std::size_t i = 0; i < entry.size();) {
            if (entry.substr(i, space.size()) == space) {
                text.push_back(' ');
                i += space.size();
            } else {
                text.push_back(entry[i++]);
            }
        }
        bytes = std::move(text);
    }
    if (!bytes || bytes->empty()) return std::nullopt;
    return bytes;
}

KORVELFlashVocabulary::KORVELFlashVocabulary(std::int64_t vocabularySize, KORVELFlashVocabularyModel model,
                                             std::set<std::int32_t> eosIDs, const TokenForID& tokenForID,
                                             const BeforeAllocation& guard, const std::stop_token& stop)
    : eosIDs_(std::move(eosIDs)) {
    // A negative size counts as an empty vocabulary.
    const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(vocabularySize, 0));
    if (guard) guard(checked(checkedMultiply(size, bytesPerIdentifier)));

    // Piece `id` lies between offsets `id` and `id` + 1, hence one more offset than there are ids.
    // Pieces "ab", none and "c" give 0, 2, 2, 3.
    pieceOffsets_.assign(1, 0);
    pieceOffsets_.reserve(size + 1);
    std::vector<std::int32_t> withPiece;
    std::uint64_t total = 0;
    for (std::uint64_t index = 0; index < size; ++index) {
        const auto id = static_cast<std::int32_t>(index);
        // End-of-sequence ids are not looked up and have no piece, so they do not appear in the
        // trie.
        if (!eosIDs_.contains(id)) {
            if (index % 1024 == 0) {
                checkCancellation(stop);
                if (guard) guard(periodicHeadroom);
            }
            if (const auto entry = tokenForID(id)) {
                if (const auto piece = pieceOfEntry(*entry, model)) {
                    pieceBytes_ += *piece;
                    withPiece.push_back(id);
                    total = checked(checkedAdd(total, checked(checkedAdd(piece->size(), bytesPerPiece))));
                }
            }
        }
        // Runs for ids without a piece too; skipping them would shift the offsets of all later
        // ids.
        pieceOffsets_.push_back(static_cast<std::uint32_t>(pieceBytes_.size()));
    }
    buildTrie(withPiece);
    // Adds up piece lengths, 16 bytes per piece and 128 per trie node: two pieces of 3 bytes with
    // 5 nodes count as 38 + 640 = 678.
    accountedBytes_ = checked(checkedAdd(total, checked(checkedMultiply(nodes_.size(), bytesPerNode))));
    if (guard) {
        guard(finalHeadroom);
        guard(KORVELFlashTokenClasses::upperBoundBytes(*this));
    }
    classes_ = KORVELFlashTokenClasses::build(*this);
}

// The lookup holds the tokenizer by reference and is called only during construction.
KORVELFlashVocabulary::KORVELFlashVocabulary(const KORVELTokenizer& tokenizer, std::int64_t vocabularySize,
                                             KORVELFlashVocabularyModel model, std::set<std::int32_t> eosIDs,
                                             const BeforeAllocation& guard, const std::stop_token& stop)
    : KORVELFlashVocabulary(vocabularySize, model, std::move(eosIDs),
                            [&tokenizer](std::int32_t id) { return tokenizer.idToToken(id); }, guard, stop) {}

// An id out of range and an id without a piece both give nothing. The view points into this
// vocabulary's buffer.
std::optional<std::string_view> KORVELFlashVocabulary::piece(std::int64_t id) const {
    if (id < 0 || static_cast<std::uint64_t>(id) >= size()) return std::nullopt;
    const std::uint32_t begin = pieceOffsets_[static_cast<std::size_t>(id)];
    const std::uint32_t end = pieceOffsets_[static_cast<std::size_t>(id) + 1];
    if (begin == end) return std::nullopt;
    return std::string_view(pieceBytes_).substr(begin, end - begin);
}

void KORVELFlashVocabulary::buildTrie(const std::vector<std::int32_t>& withPiece) {
    std::vector<std::int32_t> order = withPiece;
    // Sorting by bytes puts pieces with a common prefix next to each other. The sort is stable and
    // the ids arrive ascending, so equal pieces stay in id order.
    std::stable_sort(order.begin(), order.end(), [this](std::int32_t a, std::int32_t b) { return *piece(a) < *piece(b); });
    // Node 0 is the root. The nodes and edge bytes run in parallel, and the root's edge byte is a
    // filler.
    nodes_.assign(1, Node{});
    edgeBytes_.assign(1, 0);
    tokenIDs_.clear();
    tokenIDs_.reserve(order.size());
    struct Frame {
        std::uint32_t node;
        std::size_t begin;
        std::size_t end;
        std::size_t depth;
    };
    // An explicit stack replaces recursion, so a long piece does not deepen the call stack. A
    // frame covers a range of sorted pieces that share their first `depth` bytes.
    std::vector<Frame> stack{{0, 0, order.size(), 0}};
    while (!stack.empty()) {
        const Frame frame = stack.back();
        stack.pop_back();
        // Sorted pieces that share this node's prefix: the ones that end here come first, by id.
        std::size_t at = frame.begin;
        // The node is indexed afresh each time because adding children can move the node array.
        nodes_[frame.node].firstToken = static_cast<std::uint32_t>(tokenIDs_.size());
        while (at < frame.end && piece(order[at])->size() == frame.depth) tokenIDs_.push_back(order[at++]);
        nodes_[frame.node].tokenCount = static_cast<std::uint32_t>(tokenIDs_.size() - nodes_[frame.node].firstToken);
        // All children of a node are appended before any of them is processed, so they sit side by
        // side and a first index with a count describes them.
        const auto firstChild = static_cast<std::uint32_t>(nodes_.size());
        std::vector<Frame> children;
        while (at < frame.end) {
            const char byte = (*piece(order[at]))[frame.depth];
            std::size_t next = at;
            while (next < frame.end && (*piece(order[next]))[frame.depth] == byte) ++next;
            const auto child = static_cast<std::uint32_t>(nodes_.size());
            nodes_.push_back(Node{});
            edgeBytes_.push_back(static_cast<std::uint8_t>(byte));
            children.push_back({child, at, next, frame.depth + 1});
            at = next;
        }
        nodes_[frame.node].firstChild = firstChild;
        nodes_[frame.node].childCount = static_cast<std::uint32_t>(children.size());
        // Pushed in reverse so that the smallest byte is handled first, which leaves the token ids
        // in sorted piece order and each subtree's ids contiguous. With "a" as 5, "ab" as 2 and
        // "b" as 9, the list is 5, 2, 9.
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
}

}  // namespace korvel::brightarc
