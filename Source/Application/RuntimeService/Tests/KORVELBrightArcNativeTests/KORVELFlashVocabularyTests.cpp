/*
 * Builds KORVELFlashVocabulary from small lookup functions and checks its memory requests, how
 * entries become byte pieces, and the trie made from them. Construction looks up each id that does
 * not end generation, asks an optional guard for memory on the way, and stops if the guard throws
 * or a stop was requested. The trie then leads from the bytes of a piece to the tokens that have
 * it.
 */
#include <gtest/gtest.h>

#include "KORVELBrightArcNative/KORVELFlashVocabulary.h"
#include "KORVELTestSupport/ThrownError.h"

using namespace korvel;
using namespace korvel::brightarc;
using Model = KORVELFlashVocabularyModel;

TEST(KORVELFlashVocabulary, AsksTheGuardInOrderAndSkipsEndOfSequenceIDs) {
    std::vector<std::uint64_t> asked;
    int lookups = 0;
    const KORVELFlashVocabulary vocabulary(
        3000, Model::byteLevel, {0, 1024},
        [&](std::int32_t id) -> std::optional<std::string> {
            ++lookups;
            return id < 3 ? std::optional<std::string>(std::string(1, static_cast<char>('a' + id))) : std::nullopt;
        },
        [&](std::uint64_t bytes) { asked.push_back(bytes); });
    ASSERT_EQ(asked.size(), 4u);
    // 32 bytes for each of the 3000 ids, asked before the requests that follow.
    EXPECT_EQ(asked[0], 96000u);
    EXPECT_EQ(asked[1], 8388608u);  // at 2048: 0 and 1024 end generation
    EXPECT_EQ(asked[2], 1048576u);
    EXPECT_GT(asked[3], 0u);        // the class tables
    // The two ids that end generation are never looked up, so id 0 has no piece although the
    // lookup would give "a" for it.
    EXPECT_EQ(lookups, 2998);
    EXPECT_FALSE(vocabulary.piece(0));
    EXPECT_EQ(vocabulary.piece(1), "b");
    EXPECT_EQ(vocabulary.size(), 3000u);

    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(KORVELFlashVocabulary(10, Model::byteLevel, {}, [](std::int32_t) { return std::string("a"); }, nullptr,
                                       stop.get_token()),
                 CancellationError);
    struct Refused {};
    EXPECT_THROW(KORVELFlashVocabulary(10, Model::byteLevel, {}, [](std::int32_t) { return std::string("a"); },
                                       [](std::uint64_t bytes) {
                                           // Only this request is refused. Id 0 does not end
                                           // generation here, so even ten tokens reach it, and the
                                           // guard's own exception type comes through unchanged.
                                           if (bytes == 8388608) throw Refused();
                                       }),
                 Refused);
}

TEST(KORVELFlashVocabulary, EntriesBecomePiecesOrNothing) {
    struct Case {
        std::string entry;
        Model model;
        std::optional<std::string> piece;
    };
    // In the byte-level model an entry in angle brackets gives no piece, apart from "</think>" and
    // the "<0x0A>" form, which stay literal text. Single brackets are ordinary text. The
    // sentence-piece model turns exactly two hexadecimal digits, in either case, into one byte and
    // keeps other forms as written. U+0120 and U+2581 stand for a space and U+010A for a line
    // feed.
    const std::vector<Case> cases = {
        {"</think>", Model::byteLevel, "</think>"},
        {"<think>", Model::byteLevel, std::nullopt},
        {"<|im_end|>", Model::byteLevel, std::nullopt},
        {"<>", Model::byteLevel, std::nullopt},
        {"<", Model::byteLevel, "<"},
        {">", Model::byteLevel, ">"},
        {"", Model::byteLevel, std::nullopt},
        {"<0x0A>", Model::byteLevel, "<0x0A>"},
        {"\u4E2D", Model::byteLevel, std::nullopt},  // a character outside the byte table
        {"\u0120hello\u010A", Model::byteLevel, " hello\n"},
        {"<0x0A>", Model::sentencePiece, "\n"},
        {"<0xff>", Model::sentencePiece, "\xFF"},
        {"<0xZZ>", Model::sentencePiece, "<0xZZ>"},
        {"<0x>", Model::sentencePiece, "<0x>"},
        {"<0x100>", Model::sentencePiece, "<0x100>"},
        {"\u2581hello", Model::sentencePiece, " hello"},
    };
    for (const auto& c : cases) EXPECT_EQ(KORVELFlashVocabulary::pieceOfEntry(c.entry, c.model), c.piece) << c.entry;
}

TEST(KORVELFlashVocabulary, OneTrieNodePerDistinctPrefix) {
    const std::vector<std::string> entries = {"ab", "a", "b", "ab", "abc"};
    const KORVELFlashVocabulary vocabulary(
        5, Model::byteLevel, {},
        [&](std::int32_t id) { return std::optional<std::string>(entries[static_cast<std::size_t>(id)]); }, nullptr);
    // root, a, ab, abc, b
    ASSERT_EQ(vocabulary.nodes().size(), 5u);
    // 9 piece bytes with the duplicate counted, 16 for each of 5 tokens and 128 for each of 5
    // nodes: 9 + 80 + 640 = 729.
    EXPECT_EQ(vocabulary.accountedBytes(), (2 + 1 + 1 + 2 + 3) + 5u * 16 + 5u * 128);
    // Walk "ab": both tokens with that piece sit at its node, in increasing order.
    std::uint32_t node = 0;
    for (const char c : std::string("ab")) {
        const auto& current = vocabulary.nodes()[node];
        // The children of a node lie side by side, so a first index and a count describe them.
        // `current` still refers to the parent after `node` moves on, which keeps the bounds
        // fixed.
        for (std::uint32_t child = current.firstChild; child < current.firstChild + current.childCount; ++child) {
            if (vocabulary.byteOf(child) == static_cast<std::uint8_t>(c)) node = child;
        }
    }
    const auto tokens = vocabulary.tokensAt(vocabulary.nodes()[node]);
    EXPECT_EQ(std::vector<std::int32_t>(tokens.begin(), tokens.end()), (std::vector<std::int32_t>{0, 3}));
    EXPECT_TRUE(vocabulary.tokensAt(vocabulary.nodes()[0]).empty());

    const KORVELFlashVocabulary empty(100, Model::byteLevel, {}, [](std::int32_t) { return std::nullopt; }, nullptr);
    // The root exists even when no id has an entry, and it alone accounts for the 128 bytes below.
    EXPECT_EQ(empty.nodes().size(), 1u);
    EXPECT_EQ(empty.accountedBytes(), 128u);
    EXPECT_FALSE(empty.piece(5));
}
