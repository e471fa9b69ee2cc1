/*
 * Cuts texts with the Reader's chunker and checks the pieces by their length in grapheme clusters
 * and by joining them again. A table covers single cuts around the limits; a long generated text
 * then checks the same rules over many cuts and several maximums. Both rest on one rule: a piece
 * ends after the last separator in the second half of its allowed length, or at the full length if
 * there is none.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KORVELCore/Foundation/UnicodeText.h"
#include "Reader/ReaderChunker.h"

using namespace korvel;

namespace {

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

std::string letters(std::size_t count) { return std::string(count, 'x'); }

// Man, woman and girl joined by zero-width joiners: one character of 18 bytes.
constexpr std::string_view family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";

}  // namespace

TEST(ReaderChunker, CutsIntoPiecesThatJoinToTheInput) {
    // Three emoji of four bytes and two joiners of three make 18. The table relies on this
    // counting as one character, so it is checked first.
    ASSERT_EQ(family.size(), 18u);
    ASSERT_EQ(unicode::graphemeCount(family), 1u);
    struct Case {
        const char* name;
        std::string text;
        int maximum;
        std::vector<std::size_t> lengths;  // in characters
        // Left empty where the ending is not checked.
        std::string firstChunkEnd = {};
    };
    // With 800 the window is characters 401 to 800. A space as character 650 ends the first piece
    // there; a full stop as character 300 is too early, so the cut falls at 800. The literal
    // "a\xff" "b" is in two parts because the b would otherwise be read as part of the hex escape.
    const Case cases[] = {
        {"empty", "", 800, {}},
        {"maximum 0", "abc", 0, {}},
        {"negative maximum", "abc", -5, {}},
        {"exactly the maximum", letters(800), 800, {800}},
        {"one more than the maximum", letters(801), 800, {800, 1}},
        {"no separator", letters(1000), 800, {800, 200}},
        {"space within the window", letters(649) + " " + letters(350), 800, {650, 350}, " "},
        {"mark within the window", letters(599) + "\u2026" + letters(400), 800, {600, 400}, "\u2026"},
        {"last separator wins", letters(449) + "." + letters(100) + "!" + letters(449), 800, {551, 449}, "!"},
        {"separator before the window", letters(299) + "." + letters(700), 800, {800, 200}},
        {"separator at the window's edge", letters(400) + " " + letters(599), 800, {401, 599}, " "},
        {"a comma is no separator", letters(700) + "," + letters(299), 800, {800, 200}},
        {"separator just outside the window", letters(399) + ";" + letters(700), 800, {800, 300}},
        {"characters, not bytes", repeated(family, 900), 800, {800, 100}},
        {"a line break is whitespace", letters(700) + "\r\n" + letters(299), 800, {701, 299}, "\r\n"},
        {"lone malformed byte", letters(500) + "\xff" + letters(499), 800, {800, 200}},
        {"maximum 1", "ab c", 1, {1, 1, 1, 1}},
        {"maximum 1 with a malformed byte", "a\xff" "b", 1, {1, 1, 1}},
        {"maximum 2", "a bcd", 2, {2, 2, 1}},
        {"maximum 3 looks back one", "a bcdefg", 3, {3, 3, 2}},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> chunks = ReaderChunker::chunks(c.text, c.maximum);
        std::vector<std::size_t> lengths;
        std::string joined;
        for (const auto& chunk : chunks) {
            lengths.push_back(unicode::graphemeCount(chunk));
            joined += chunk;
        }
        EXPECT_EQ(lengths, c.lengths) << c.name;
        // A maximum below 1 gives no pieces at all, so there is nothing that could join to the
        // input.
        if (c.maximum >= 1) {
            EXPECT_EQ(joined, c.text) << c.name;
        }
        if (!c.firstChunkEnd.empty() && !chunks.empty()) {
            EXPECT_TRUE(chunks.front().ends_with(c.firstChunkEnd)) << c.name;
        }
        // Half of 800 is the window, so the shortest cut leaves 800 - 400 + 1 = 401 characters.
        // The last piece is exempt, being whatever remains.
        if (c.maximum == 800) {
            for (std::size_t i = 0; i + 1 < lengths.size(); ++i) EXPECT_GE(lengths[i], 401u) << c.name << " chunk " << i;
        }
    }
}

TEST(ReaderChunker, EveryChunkButTheLastFillsMoreThanTheWindow) {
    // Spaces every 7 characters and a full stop every 113: the cut always finds a separator.
    std::string text;
    // The full stop is tested first, so position 791, a multiple of both 7 and 113, gets a full
    // stop.
    for (int i = 1; i <= 5000; ++i) text += i % 113 == 0 ? '.' : i % 7 == 0 ? ' ' : 'w';
    for (int maximum : {3, 10, 97, 800}) {
        const auto chunks = ReaderChunker::chunks(text, maximum);
        const std::size_t window = static_cast<std::size_t>(maximum) / 2;
        std::string joined;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            const std::size_t length = unicode::graphemeCount(chunks[i]);
            EXPECT_LE(length, static_cast<std::size_t>(maximum)) << maximum;
            if (i + 1 < chunks.size()) {
                // A maximum of 97 has a window of 48, so pieces have at least 50 characters; with
                // 3 the window is 1 and every piece but the last is full.
                EXPECT_GE(length, maximum - window + 1) << maximum << " chunk " << i;
                EXPECT_TRUE(chunks[i].back() == ' ' || chunks[i].back() == '.' || length == static_cast<std::size_t>(maximum))
                    << maximum << " chunk " << i;
            }
            joined += chunks[i];
        }
        EXPECT_EQ(joined, text) << maximum;
    }
}
