/*
 * Checks the guard that stops a generation once its text keeps repeating. Appended chunks collect
 * in a rolling text, which is split into normalized tokens; the guard fires on a long run of one
 * word or on enough repeats of a short phrase.
 */
#include <gtest/gtest.h>

#include "KORVELTestSupport/TemporaryFolder.h"

#include "KORVELCore/ModelOutput/GenerationSafety.h"

using korvel::KORVELGenerationRepetitionGuard;
using korvel::test::repeated;

namespace {
// Feeds the text in small chunks, as a stream arrives; true once the guard fires.
bool fires(std::string_view text, std::size_t chunkSize = 5) {
    KORVELGenerationRepetitionGuard guard;
    // Chunks of 5 bytes cut through words, so the guard has to join them again. The last chunk may
    // be shorter, as substr stops at the end.
    for (std::size_t at = 0; at < text.size(); at += chunkSize) {
        if (guard.append(text.substr(at, chunkSize))) return true;
    }
    return false;
}
}  // namespace

TEST(KORVELGenerationRepetitionGuard, IdenticalWordRunFiresAtTwentyFour) {
    KORVELGenerationRepetitionGuard guard;
    for (int i = 1; i <= 23; ++i) EXPECT_FALSE(guard.append("again ")) << i;
    EXPECT_TRUE(guard.append("again "));
}

TEST(KORVELGenerationRepetitionGuard, TokensIgnoreCasePunctuationAndSplitChunks) {
    EXPECT_EQ(KORVELGenerationRepetitionGuard::normalizedTokens("Again again AGAIN"),
              (std::vector<std::string>{"again", "again", "again"}));
    EXPECT_EQ(KORVELGenerationRepetitionGuard::normalizedTokens("Yes, YES... yes!"),
              (std::vector<std::string>{"yes", "yes", "yes"}));
    // An e with a combining accent becomes the single composed letter, so both spellings match.
    // The half sign and the superscript two are left as they are.
    EXPECT_EQ(KORVELGenerationRepetitionGuard::normalizedTokens("Cafe\u0301 caf\u00e9 \u00bd x\u00b2"),
              (std::vector<std::string>{"caf\u00e9", "caf\u00e9", "\u00bd", "x\u00b2"}));
    KORVELGenerationRepetitionGuard guard;
    guard.append("hel");
    guard.append("lo");
    EXPECT_EQ(KORVELGenerationRepetitionGuard::normalizedTokens(guard.rollingText), std::vector<std::string>{"hello"});
}

TEST(KORVELGenerationRepetitionGuard, PhraseRepeats) {
    struct Case { std::string text; bool fires; };
    // A phrase needs 12 repeats; 11 are not enough. Six words still count as a phrase, but seven
    // do not even after 40 repeats, and punctuation alone gives no tokens to compare.
    const Case cases[] = {
        {repeated("a b ", 12), true},
        {"x y " + repeated("a b ", 11), false},
        {repeated("one two three ", 12), true},
        {repeated("one two three four five six ", 12), true},
        {repeated("p q r s t u v ", 40), false},
        {repeated("... !!! ", 5000), false},
        {repeated("Again, ", 30), true},
    };
    for (const auto& c : cases) EXPECT_EQ(fires(c.text), c.fires) << c.text.substr(0, 40);
}

TEST(KORVELGenerationRepetitionGuard, CountsFollowTheWindowRules) {
    using Guard = KORVELGenerationRepetitionGuard;
    EXPECT_EQ(Guard::trailingSequenceRepeatCount({"a", "b", "a", "b", "a", "b"}, 2), 3u);
    EXPECT_EQ(Guard::trailingSequenceRepeatCount({"x", "a", "b", "a", "b"}, 2), 2u);
    // Three tokens cannot hold two windows of two, which gives 0. Four tokens with differing
    // windows give 1.
    EXPECT_EQ(Guard::trailingSequenceRepeatCount({"a", "b", "a"}, 2), 0u);
    EXPECT_EQ(Guard::trailingSequenceRepeatCount({"c", "d", "a", "b"}, 2), 1u);
    EXPECT_EQ(Guard::identicalTrailingTokenCount({}), 0u);
    EXPECT_EQ(Guard::identicalTrailingTokenCount({"a", "b"}), 1u);
    EXPECT_EQ(Guard::identicalTrailingTokenCount({"b", "a", "a"}), 2u);
}

TEST(KORVELGenerationRepetitionGuard, KeepsOnlyTheLatestCharacters) {
    KORVELGenerationRepetitionGuard guard;
    guard.append(repeated("e\u0301", 9000));
    // The limit counts visible characters, not bytes: each accented e is two code points but one
    // character.
    EXPECT_EQ(guard.rollingText, repeated("e\u0301", 8192));
    KORVELGenerationRepetitionGuard mixed;
    mixed.append("\U0001F468\u200D\U0001F469 start ");
    mixed.append(repeated("ab\r\n", 4096));
    // A CR LF pair counts as one character, so "ab\r\n" is 3. 2730 repeats make 8190, and the
    // final "b\r\n" of an earlier repeat adds 2 to reach 8192.
    EXPECT_EQ(mixed.rollingText, "b\r\n" + repeated("ab\r\n", 2730));
}
