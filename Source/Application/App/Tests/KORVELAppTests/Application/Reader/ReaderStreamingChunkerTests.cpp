/*
 * Tests the chunker that cuts the next speakable piece off the front of growing text. A table
 * checks where single cuts fall, or that the chunker waits for more text. A second test feeds each
 * remainder back in until nothing is left and compares the joined pieces with the input.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "KORVELCore/Foundation/UnicodeText.h"
#include "Reader/ReaderStreamingChunker.h"

using namespace korvel;

namespace {

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// 39 characters of words, no boundary punctuation.
const std::string thirtyNine = "words and more words without any stops ";

}  // namespace

TEST(ReaderStreamingChunker, TakesTheNextSpeakablePiece) {
    // The line break rows depend on this length. They cut off the final space, so the break
    // becomes the 39th character; a carriage return with its line feed counts as one character
    // there.
    ASSERT_EQ(unicode::graphemeCount(thirtyNine), 39u);
    struct Case {
        const char* name;
        std::string text;
        bool isTerminal;
        std::optional<std::string> raw;  // nothing: wait for more text
    };
    // Lengths count whole characters as a reader sees them: a family emoji is one character in 18
    // bytes. With a minimum of 96, "abcd " repeated 24 times has spaces at characters 95 and 100,
    // so the cut falls after the 100th. When no space lies between the minimum and 800, an earlier
    // one serves, as in "ab " before a long run; with none at all the cut is made at 800. "Pay 3."
    // waits while incomplete, because a decimal could still follow, whereas "Pay up." does not.
    const Case cases[] = {
        {"sentence then more", "Hello there. How", false, "Hello there."},
        {"two words, incomplete", "two words", false, std::nullopt},
        {"two words, complete", "two words", true, "two words"},
        {"number then full stop, incomplete", "Pay 3.", false, std::nullopt},
        {"number then full stop, complete", "Pay 3.", true, "Pay 3."},
        {"decimal point", "It costs 3.50 now. Then", false, "It costs 3.50 now."},
        {"letter then full stop at the end", "Pay up.", false, "Pay up."},
        {"full stop alone", ".", false, "."},
        {"ellipsis of full stops", "Wait... what", false, "Wait..."},
        {"ellipsis character", "Wait\u2026 what", false, "Wait\u2026"},
        {"two marks at the end", "Really?!", false, "Really?!"},
        {"mark before a letter", "e.g.x and so", false, std::nullopt},
        {"mark before a line break", "Yes;\nno", false, "Yes;"},
        {"line feed", thirtyNine.substr(0, 38) + "\nmore", false, thirtyNine.substr(0, 38) + "\n"},
        {"carriage return and line feed", thirtyNine.substr(0, 38) + "\r\nmore", false, thirtyNine.substr(0, 38) + "\r\n"},
        {"first space from the minimum", repeated("abcd ", 24), false, repeated("abcd ", 20)},
        {"other white space from the minimum", std::string(95, 'x') + "\u00a0y", false, std::string(95, 'x') + "\u00a0"},
        {"no whitespace within the maximum", std::string(900, 'x'), false, std::string(800, 'x')},
        {"characters, not bytes", repeated("\U0001F468\u200D\U0001F469\u200D\U0001F467", 900), false,
         repeated("\U0001F468\u200D\U0001F469\u200D\U0001F467", 800)},
        {"maximum reached at the end", std::string(800, 'x'), false, std::string(800, 'x')},
        {"maximum reached at the end after a word", "ab " + std::string(797, 'x'), false, "ab "},
        {"maximum reached inside the text after a word", "ab " + std::string(900, 'x'), false, "ab "},
        {"blank, incomplete", "   ", false, std::nullopt},
        {"blank, complete", "   ", true, "   "},
        {"malformed byte", "a\xff. b", false, "a\xff."},
        {"empty", "", true, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto piece = ReaderStreamingChunker::next(c.text, c.isTerminal, 800, 96);
        // Stops the test on a mismatch, because the lines below dereference both optionals.
        ASSERT_EQ(piece.has_value(), c.raw.has_value()) << c.name;
        if (!piece) continue;
        EXPECT_EQ(piece->raw, *c.raw) << c.name;
        // The piece and the remainder must meet exactly, with no white space dropped between them.
        EXPECT_EQ(piece->remainder, std::string_view(c.text).substr(c.raw->size())) << c.name;
        // Both are views into the input.
        EXPECT_EQ(piece->raw.data(), c.text.data()) << c.name;
        EXPECT_EQ(piece->remainder.data(), c.text.data() + c.raw->size()) << c.name;
    }
    // A maximum of zero or less gives no piece, even for complete text that holds a full sentence.
    EXPECT_FALSE(ReaderStreamingChunker::next("Hello there. How", true, 0, 96));
    EXPECT_FALSE(ReaderStreamingChunker::next("Hello there. How", true, -1, 96));
}

TEST(ReaderStreamingChunker, SpeakingPieceByPieceGivesBackTheWholeText) {
    // Mixes the cases in one text: a comma, a decimal point, a semicolon, a line break, a long run
    // of words, and 1000 letters without a space, more than the maximum of 800.
    const std::string text = "First, a sentence. Then 3.14 is pi; and\nmore " + repeated("word ", 60) + std::string(1000, 'z');
    std::string_view pending = text;
    std::string joined;
    // The text is passed as complete, so the loop ends when the remainder is empty. Each piece has
    // to be non-empty, as an empty one would leave pending where it was.
    while (auto piece = ReaderStreamingChunker::next(pending, true, 800, 96)) {
        EXPECT_FALSE(piece->raw.empty());
        EXPECT_LE(unicode::graphemeCount(piece->raw), 800u);
        joined += piece->raw;
        pending = piece->remainder;
    }
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(joined, text);
}
