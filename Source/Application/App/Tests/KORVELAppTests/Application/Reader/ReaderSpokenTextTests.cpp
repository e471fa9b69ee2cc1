/*
 * Tests the text preparation that replaces angle signs with words and leaves other text as it is.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "Reader/ReaderSpokenText.h"

using namespace korvel;

TEST(ReaderSpokenText, ReadsTheAngleSignsAsWordsAndCopiesEverythingElse) {
    struct Case { std::string_view input; std::string_view expected; };
    // The words bring their own spaces and existing ones stay: in "a >= b" the sign becomes "
    // greater than ", which leaves two spaces before "greater" and one before "=".
    constexpr Case cases[] = {
        {"a<b", "a less than b"},
        {"a >= b", "a  greater than = b"},
        {"<>", " less than  greater than "},
        {"", ""},
        {"  spaces  stay\n\ttoo ", "  spaces  stay\n\ttoo "},
        {"caf\u00e9 \U0001F44D\U0001F3FD & \"quotes\"", "caf\u00e9 \U0001F44D\U0001F3FD & \"quotes\""},
        // A malformed byte is copied through.
        {"x\xff<", "x\xff less than "},
        {"x\xff y", "x\xff y"},
        // A sign carrying a combining mark is another character.
        {"a<\u0338b", "a<\u0338b"},
    };
    for (const auto& c : cases) EXPECT_EQ(ReaderSpokenText::prepared(c.input), c.expected) << c.input;
}
