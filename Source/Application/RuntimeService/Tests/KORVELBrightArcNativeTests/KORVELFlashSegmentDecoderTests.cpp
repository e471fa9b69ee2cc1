#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "KORVELBrightArcNative/KORVELFlashSegmentDecoder.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELPlatform/UTF8.h"
#include "KORVELTestSupport/ThrownError.h"
#include "KORVELTokenizers/ByteLevelAlphabet.h"

using namespace korvel;
using namespace korvel::brightarc;

namespace {

using Tokens = std::vector<std::int32_t>;

// An operation that throws no KORVELFlashError gives nullopt, so comparing the result with a code
// also fails when nothing was thrown.
std::optional<std::string> codeOf(const std::function<void()>& operation) {
    const auto error = test::thrownError<KORVELFlashError>(operation);
    return error ? std::optional(error->code) : std::nullopt;
}

// The limit is a plain field set after construction. It counts the bytes released over the
// decoder's whole life, not those of one append.
KORVELFlashSegmentDecoder limitedTo(std::uint64_t bytes) {
    KORVELFlashSegmentDecoder decoder;
    decoder.maximumBytes = bytes;
    return decoder;
}

// Tokens of a few bytes each, decoded as a byte-level tokenizer would. Token 20 is a line feed
// that decodes as "X\n" when it comes first (its decoding depends on context); token 22 rewrites
// everything before it. Every decoded list is logged.
struct StandInTokenizer {
    // Tokens 2 and 3 are the two bytes of "é", so a list ending in 2 stops inside a character. An
    // id that is not in the map makes at() throw.
    std::map<std::int32_t, std::string> pieces = {{1, "a"}, {2, "\xC3"}, {3, "\xA9"}, {4, "\n"}, {6, "\xE4"},
                                                  {20, "\n"}, {22, ""}};
    std::vector<Tokens> decoded;

    // The returned function captures this and writes to the log, so the tokenizer must outlive it
    // and stay in place.
    KORVELFlashSegmentDecoder::Decode decode() {
        return [this](std::span<const std::int32_t> ids) {
            decoded.emplace_back(ids.begin(), ids.end());
            std::string bytes;
            for (std::size_t i = 0; i < ids.size(); ++i) {
                // Drops what was decoded so far: {1, 22} gives "zz", although {1} gave "a".
                if (ids[i] == 22) bytes = "zz";
                bytes += i == 0 && ids[i] == 20 ? "X\n" : pieces.at(ids[i]);
            }
            // The flag is taken from the raw bytes, because lossy text alone cannot tell an
            // unfinished character from a replacement character that was really written.
            return KORVELDecodedText{utf8::lossyUTF8(bytes), utf8::endsWithIncompleteSequence(bytes)};
        };
    }
};

TEST(KORVELFlashSegmentDecoderTests, HoldsBackUnfinishedCharactersAndStartsSegmentsAtLineFeeds) {
    StandInTokenizer tokenizer;
    const auto decode = tokenizer.decode();
    KORVELFlashSegmentDecoder segments = limitedTo(100);
    EXPECT_EQ(segments.append(Tokens{2}, false, decode), "");
    // The token counts as seen although its byte is held back and nothing was released.
    EXPECT_EQ(segments.seenTokens, 1u);
    EXPECT_EQ(segments.segmentText, "");
    EXPECT_EQ(segments.append(Tokens{2, 3}, false, decode), "é");
    EXPECT_EQ(segments.append(Tokens{2, 3, 1, 4}, false, decode), "a\n");
    // The text now ends with a line feed and token 4 alone decodes to that same line feed, so the
    // new segment starts at index 3, with token 4 as its first token.
    EXPECT_EQ(segments.segmentStart, 3u);
    EXPECT_EQ(segments.append(Tokens{2, 3, 1, 4, 1}, false, decode), "a");
    // Only the new segment was decoded. It gives "\na", and the line feed already released is not
    // released again.
    EXPECT_EQ(tokenizer.decoded.back(), (Tokens{4, 1}));
    // "é" and "a\n" are two bytes each and the last "a" is one: 2 + 2 + 1 = 5.
    EXPECT_EQ(segments.emittedBytes, 5u);

    // The last token alone decodes to "X\n", which the text does not end with: same segment.
    KORVELFlashSegmentDecoder context = limitedTo(100);
    EXPECT_EQ(context.append(Tokens{1, 20}, false, decode), "a\n");
    EXPECT_EQ(context.segmentStart, 0u);
    EXPECT_EQ(context.append(Tokens{1, 20, 1}, false, decode), "a");
    EXPECT_EQ(tokenizer.decoded.back(), (Tokens{1, 20, 1}));
    // The final call never starts a segment.
    KORVELFlashSegmentDecoder last = limitedTo(100);
    EXPECT_EQ(last.append(Tokens{1, 4}, true, decode), "a\n");
    EXPECT_EQ(last.segmentStart, 0u);
}

TEST(KORVELFlashSegmentDecoderTests, FailsOnShrinkingRewrittenUnfinishedAndOversizedOutput) {
    StandInTokenizer tokenizer;
    const auto decode = tokenizer.decode();
    KORVELFlashSegmentDecoder unfinished = limitedTo(100);
    EXPECT_EQ(unfinished.append(Tokens{1}, false, decode), "a");
    EXPECT_EQ(unfinished.append(Tokens{1, 2}, false, decode), "");
    // The same list may be passed again. With the final flag no later token can complete the
    // character, so the byte held back becomes an error.
    EXPECT_EQ(codeOf([&] { unfinished.append(Tokens{1, 2}, true, decode); }), "incomplete_generated_unicode");

    KORVELFlashSegmentDecoder shrinking = limitedTo(100);
    shrinking.append(Tokens{1, 1}, false, decode);
    EXPECT_EQ(codeOf([&] { shrinking.append(Tokens{1}, false, decode); }), "nonmonotonic_detokenization");
    KORVELFlashSegmentDecoder rewritten = limitedTo(100);
    rewritten.append(Tokens{1}, false, decode);
    // "a" is already released and cannot be taken back, so a decoding that no longer starts with
    // it has to fail.
    EXPECT_EQ(codeOf([&] { rewritten.append(Tokens{1, 22}, false, decode); }), "nonmonotonic_detokenization");

    KORVELFlashSegmentDecoder limited = limitedTo(10);
    // Parentheses matter here: they make six copies of token 1, where braces would make the two
    // tokens 6 and 1.
    Tokens tokens(6, 1);
    EXPECT_EQ(limited.append(tokens, false, decode), "aaaaaa");
    tokens.insert(tokens.end(), {1, 1, 2, 3});
    // 6 + 2 + 2 = 10 bytes, exactly the limit, which is still allowed.
    EXPECT_EQ(limited.append(tokens, false, decode), "aa\xC3\xA9");
    EXPECT_EQ(limited.append(tokens, false, decode), "") << "an empty release at the limit";
    tokens.push_back(2);
    // A byte held back does not count towards the limit until its character is released.
    EXPECT_EQ(limited.append(tokens, false, decode), "") << "held back";
    tokens.push_back(3);
    EXPECT_EQ(codeOf([&] { limited.append(tokens, false, decode); }), "output_token_bytes_exceeded");
    // The refused "é" would have made 12 bytes. The count stays at what was really released.
    EXPECT_EQ(limited.emittedBytes, 10u);
}

// A byte-level tokenizer whose ids are the 256 bytes.
KORVELTokenizer byteTokenizer() {
    nlohmann::json vocab = nlohmann::json::object();
    for (int byte = 0; byte < 256; ++byte) {
        std::string entry;
        tokenizers::ByteLevelAlphabet::shared().encode(std::string(1, static_cast<char>(byte)), entry);
        vocab[entry] = byte;
    }
    const nlohmann::json description = {{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array()}}},
                                        {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}}},
                                        {"decoder", {{"type", "ByteLevel"}}}};
    return KORVELTokenizer::fromContents(description.dump(), "", "");
}

TEST(KORVELFlashSegmentDecoderTests, AReplacementCharacterTheModelWritesIsReleased) {
    const KORVELTokenizer tokenizer = byteTokenizer();
    const auto decode = KORVELFlashSegmentDecoder::decoding(tokenizer);
    KORVELFlashSegmentDecoder segments = limitedTo(100);
    EXPECT_EQ(segments.append(Tokens{'o', 'k'}, false, decode), "ok");
    EXPECT_EQ(segments.append(Tokens{'o', 'k', 0xEF}, false, decode), "");
    EXPECT_EQ(segments.append(Tokens{'o', 'k', 0xEF, 0xBF}, false, decode), "");
    // These three bytes are U+FFFD itself. It looks just like the mark left by lossy decoding, yet
    // it is complete and must not be held back or refused.
    EXPECT_EQ(segments.append(Tokens{'o', 'k', 0xEF, 0xBF, 0xBD}, true, decode), "\xEF\xBF\xBD");

    KORVELFlashSegmentDecoder lone = limitedTo(100);
    // 0xE4 opens a three-byte character, so the text ends unfinished, unlike 0xFF below, which
    // cannot start any character.
    EXPECT_EQ(codeOf([&] { lone.append(Tokens{'o', 'k', 0xE4}, true, decode); }), "incomplete_generated_unicode");
    // An invalid byte that nothing can complete is replaced and released.
    KORVELFlashSegmentDecoder invalid = limitedTo(100);
    EXPECT_EQ(invalid.append(Tokens{'o', 0xFF}, true, decode), "o\xEF\xBF\xBD");
}

// Output cut by the token limit inside a character ends with the text before it; the unfinished
// bytes are left out, a replacement character the model wrote itself is kept.
TEST(KORVELFlashSegmentDecoderTests, TheTokenLimitInsideACharacterLeavesItsBytesOut) {
    const KORVELTokenizer tokenizer = byteTokenizer();
    const auto decode = KORVELFlashSegmentDecoder::decoding(tokenizer);
    KORVELFlashSegmentDecoder segments = limitedTo(100);
    EXPECT_EQ(segments.append(Tokens{'o'}, false, decode), "o");
    // The fourth argument allows an unfinished end. Without it the final call would fail as for
    // `lone` above.
    EXPECT_EQ(segments.append(Tokens{'o', 'k', 0xC3}, true, decode, true), "k");
    EXPECT_EQ(segments.emittedBytes, 2u);

    KORVELFlashSegmentDecoder whole = limitedTo(100);
    // Both bytes of the unfinished character go, not only the last. The expected literal is split
    // because the "a" would otherwise be read as part of the hexadecimal escape.
    EXPECT_EQ(whole.append(Tokens{0xEF, 0xBF, 0xBD, 'a', 0xE4, 0xB8}, true, decode, true), "\xEF\xBF\xBD" "a");
    KORVELFlashSegmentDecoder nothing = limitedTo(100);
    EXPECT_EQ(nothing.append(Tokens{0xC3}, true, decode, true), "");
}

}  // namespace
