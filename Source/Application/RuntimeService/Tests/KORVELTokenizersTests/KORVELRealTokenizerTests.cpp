#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "KORVELTokenizers/KORVELStreamingDetokenizer.h"
#include "KORVELTokenizers/KORVELTokenizer.h"
#include "KORVELTokenizers/UTF8.h"
#include "OracleSupport.h"

namespace korvel {
namespace {

std::string nfc(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    std::string out;
    normalizer->normalize(icu::UnicodeString::fromUTF8(text), status).toUTF8String(out);
    return out;
}

// Texts that stress every stage: accents (composed and decomposed), scripts without spaces,
// emoji sequences joined with ZWJ and skin tones, code with tabs, CRLF, runs of whitespace,
// and added-token text of both models.
const std::vector<std::string>& corpus() {
    static const std::vector<std::string> texts = {
        "Hello, world! How are you doing today?",
        "Le garçon a mangé une crème brûlée à l’hôtel, où l’été est très chaud.",
        "Cre\u0300me bru\u0302le\u0301e, decomposed accents.",
        "東京は日本の首都です。北京欢迎你！한국어 텍스트도 있어요.",
        "Emoji: 👍🏽 👨‍👩‍👧‍👦 🏳️‍🌈 ❤️‍🔥 🧑🏿‍💻!",
        "def square(x):\n\treturn x ** 2  # comment\n\nint main() { return 0; }\n",
        "line one\r\nline two\r\n\r\nline four",
        "a    b\t\t\tc   \t  d      \n\n\n   ",
        "<|im_start|>user\nHi there<|im_end|>\n<|im_start|>assistant\n<think>\nhmm\n</think>\nOK<|im_end|>",
        "<start_of_turn>user\nHello<end_of_turn>\n<start_of_turn>model\n",
        "Numbers 1234567890, 3.14159, 1,000,000 and 2026-12-17.",
        "naïve café — “quotes” ‘single’ … ©®™ ½ ﬁ",
        "Привет, мир! مرحبا بالعالم नमस्ते दुनिया",
        " leading space and trailing space ",
        "I'm sure they'll say it's what we've DONE'S",
        "",
    };
    return texts;
}

// Short texts drawn from fragments where tokenizers tend to differ: whitespace runs before
// words, CRLF, contractions, digits, combining marks, scripts without spaces, emoji joiners and
// pieces of marker tokens.
std::vector<std::string> randomTexts() {
    static const char* const fragments[] = {
        " ", "  ", "\t", "\n", "\r\n", "\n\n", "   \n", "a", "The", "word", "'s", "'LL", "123", "4", "3.5", ",", "...", "!?",
        "é", "e\u0301", "ß", "İ", "東京", "中文", "한국", "ñ", "Ω", "👍", "🏽", "\u200d", "👩", "🚀", "️", "<", ">", "<|", "|>",
        "<think>", "</think>", "<|im_start|>", "<start_of_turn>", "im_end", "▁", "_", "-", "—", "“", "\u00a0", "\u3000", "#", "{", "}",
        "(", ")", "=", "==", "/", "\\", "$", "%", "0x1F", "http://a.b/c?d=e", "don't", "I'm", "them'RE", "ABC", "xyz"};
    std::vector<std::string> texts;
    std::uint64_t state = 12345;
    auto next = [&](std::uint64_t range) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (state >> 33) % range;
    };
    for (int i = 0; i < 400; ++i) {
        std::string text;
        const std::uint64_t count = next(12);
        for (std::uint64_t j = 0; j < count; ++j) text += fragments[next(std::size(fragments))];
        texts.push_back(std::move(text));
    }
    return texts;
}

void expectMatchesOracle(const KORVELTokenizer& (*load)(), const std::filesystem::path& folder, bool normalizesToNFC,
                         std::int32_t partialByte) {
    std::vector<std::string> texts = corpus();
    for (auto& text : randomTexts()) texts.push_back(std::move(text));
    // The reference loads in its own process while this one loads the same files.
    auto reference = std::async(std::launch::async, [&] {
        return korvel::test::runTokenizerOracle(folder, texts, nlohmann::json::array({nlohmann::json::array({partialByte})}));
    });
    const KORVELTokenizer& tokenizer = load();
    const nlohmann::json oracle = reference.get();
    ASSERT_EQ(oracle["ids"].size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& text = texts[i];
        const std::vector<std::int32_t> ids = tokenizer.encode(text);
        EXPECT_EQ(ids, oracle["ids"][i].get<std::vector<std::int32_t>>()) << "text: " << text;
        const std::string decoded = tokenizer.decode(ids);
        // SentencePiece-style vocabularies write spaces as "▁", so a literal "▁" comes back as a space.
        if (normalizesToNFC || text.find("▁") == std::string::npos) {
            EXPECT_EQ(decoded, normalizesToNFC ? nfc(text) : text) << "text: " << text;
        }
        EXPECT_EQ(decoded, oracle["roundTrips"][i].get<std::string>()) << "text: " << text;
    }
    const std::vector<std::int32_t> lone = {partialByte};
    EXPECT_EQ(tokenizer.decode(lone), oracle["decoded"][0].get<std::string>());
}

TEST(KORVELRealTokenizerTests, QwenEncodesCorpusLikeReferenceAndRoundTrips) {
    KORVEL_REQUIRE_FIXTURES();
    expectMatchesOracle(&korvel::test::qwenTokenizer, korvel::test::qwenFolder(), true, 127);
}

TEST(KORVELRealTokenizerTests, GemmaEncodesCorpusLikeReferenceAndRoundTrips) {
    KORVEL_REQUIRE_FIXTURES();
    expectMatchesOracle(&korvel::test::gemmaTokenizer, korvel::test::gemmaFolder(), false, 433);
}

TEST(KORVELRealTokenizerTests, QwenMarkersAndPartialBytes) {
    KORVEL_REQUIRE_FIXTURES();
    const KORVELTokenizer& qwen = korvel::test::qwenTokenizer();
    const auto imStart = qwen.tokenToID("<|im_start|>");
    const auto think = qwen.tokenToID("<think>");
    ASSERT_TRUE(imStart && think);
    EXPECT_EQ(qwen.encode("<|im_start|>"), std::vector<std::int32_t>{*imStart});
    EXPECT_EQ(qwen.encode("<think>"), std::vector<std::int32_t>{*think});

    const std::vector<std::int32_t> thinkThenA = {*think, *qwen.tokenToID("a")};
    EXPECT_EQ(qwen.decode(thinkThenA), "<think>a");

    EXPECT_EQ(qwen.idToToken(127), "Ã");  // byte 0xC3 in the byte-level alphabet
    const std::vector<std::int32_t> lone = {127};
    const std::string decoded = qwen.decode(lone);
    EXPECT_EQ(decoded, "\xEF\xBF\xBD");

    EXPECT_EQ(qwen.eosToken(), "<|im_end|>");
    EXPECT_EQ(qwen.eosTokenID(), qwen.tokenToID("<|im_end|>"));
    EXPECT_FALSE(qwen.bosToken().has_value());
    EXPECT_TRUE(qwen.isSpecialToken(*imStart));
    EXPECT_FALSE(qwen.isSpecialToken(*think));
}

TEST(KORVELRealTokenizerTests, GemmaSpecialTokensAndByteFallback) {
    KORVEL_REQUIRE_FIXTURES();
    const KORVELTokenizer& gemma = korvel::test::gemmaTokenizer();
    EXPECT_EQ(gemma.idToToken(433), "<0xC3>");
    const std::vector<std::int32_t> lone = {433};
    EXPECT_EQ(gemma.decode(lone), "\xEF\xBF\xBD");
    // "é" written as two byte-fallback tokens decodes to the character.
    const std::vector<std::int32_t> split = {433, *gemma.tokenToID("<0xA9>")};
    EXPECT_EQ(gemma.decode(split), "é");

    EXPECT_EQ(gemma.bosToken(), "<bos>");
    EXPECT_EQ(gemma.bosTokenID(), 2);
    EXPECT_EQ(gemma.unknownToken(), "<unk>");
    // The post-processor adds BOS only when asked to.
    const auto plain = gemma.encode("Hi");
    const auto withBOS = gemma.encode("Hi", true);
    ASSERT_EQ(withBOS.size(), plain.size() + 1);
    EXPECT_EQ(withBOS.front(), 2);

}

// Decoding a longer list only appends once a prefix ends in complete characters, and streaming
// the ids one by one releases the same text without ever splitting a character.
TEST(KORVELRealTokenizerTests, DecodingIsPrefixStableAndStreams) {
    KORVEL_REQUIRE_FIXTURES();
    for (const KORVELTokenizer* tokenizer : {&korvel::test::qwenTokenizer(), &korvel::test::gemmaTokenizer()}) {
        const std::string text = "Emoji 👨‍👩‍👧 and 東京, naïve\r\n\tcode();";
        const std::vector<std::int32_t> ids = tokenizer->encode(text);
        const std::string full = tokenizer->decode(ids);
        for (std::size_t length = 0; length <= ids.size(); ++length) {
            const std::string prefix = tokenizer->decode(std::span(ids).first(length));
            if (prefix.size() >= 3 && prefix.compare(prefix.size() - 3, 3, "\xEF\xBF\xBD") == 0) continue;
            EXPECT_EQ(full.compare(0, prefix.size(), prefix), 0) << "prefix of " << length << " tokens: " << prefix;
        }
        KORVELStreamingDetokenizer stream(*tokenizer);
        std::string released;
        for (const auto id : ids) {
            const std::string chunk = stream.append(id);
            EXPECT_EQ(chunk.find("\xEF\xBF\xBD"), std::string::npos);
            EXPECT_EQ(tokenizers::incompleteTailLength(chunk), 0u);
            released += chunk;
        }
        released += stream.finish();
        EXPECT_EQ(released, full);
    }
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

bool isValidUTF8(const std::string& text) {
    for (std::size_t position = 0; position < text.size();) {
        const std::size_t length = tokenizers::validSequenceLength(text, position);
        if (length == 0) return false;
        position += length;
    }
    return true;
}

// Id lists that lean on byte tokens: runs of whole, broken and truncated characters, with other
// tokens and special tokens between them.
std::vector<std::vector<std::int32_t>> byteHeavyIDs(const KORVELTokenizer& tokenizer, int count, std::uint64_t seed) {
    std::vector<std::int32_t> byteIDs;
    for (int value = 0; value < 256; ++value) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", value);
        if (const auto id = tokenizer.tokenToID(name)) byteIDs.push_back(*id);
    }
    std::uint64_t state = seed;
    auto next = [&](std::uint64_t range) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (state >> 33) % range;
    };
    const std::vector<std::int32_t> words = tokenizer.encode("The café 東京 👍🏽 done");
    std::vector<std::vector<std::int32_t>> lists;
    for (int i = 0; i < count; ++i) {
        std::vector<std::int32_t> ids;
        const std::uint64_t length = 1 + next(14);
        for (std::uint64_t j = 0; j < length; ++j) {
            const std::uint64_t kind = next(10);
            if (kind < 6 && !byteIDs.empty()) {
                // Mostly high bytes, so lead and continuation bytes meet in every order.
                ids.push_back(byteIDs[next(3) == 0 ? next(byteIDs.size()) : byteIDs.size() - 1 - next(std::min<std::size_t>(128, byteIDs.size()))]);
            } else if (kind < 8) {
                ids.push_back(words[next(words.size())]);
            } else {
                ids.push_back(static_cast<std::int32_t>(next(static_cast<std::uint64_t>(tokenizer.vocabularySize()))));
            }
        }
        lists.push_back(std::move(ids));
    }
    return lists;
}

// Byte tokens decode as the reference decodes them: whole characters kept, one U+FFFD for each
// maximal ill-formed part of a run.
TEST(KORVELRealTokenizerTests, ByteTokenRunsDecodeLikeReference) {
    KORVEL_REQUIRE_FIXTURES();
    const KORVELTokenizer& gemma = korvel::test::gemmaTokenizer();
    const auto byte = [&](const char* name) { return *gemma.tokenToID(name); };
    EXPECT_EQ(gemma.decode(std::vector<std::int32_t>{byte("<0xC3>"), byte("<0xA9>"), byte("<0xC3>")}), "é\xEF\xBF\xBD");

    std::vector<std::vector<std::int32_t>> lists = byteHeavyIDs(gemma, 300, 977);
    const nlohmann::json oracle = korvel::test::runTokenizerOracle(korvel::test::gemmaFolder(), nlohmann::json::array(), lists);
    ASSERT_EQ(oracle["decoded"].size(), lists.size());
    for (std::size_t i = 0; i < lists.size(); ++i) {
        EXPECT_EQ(gemma.decode(lists[i]), oracle["decoded"][i].get<std::string>()) << nlohmann::json(lists[i]).dump();
    }
}

// Whatever the ids, what the streaming detokeniser releases is valid UTF-8 and, at every step, a
// prefix of the decoding of the whole list; at the end it is that decoding.
TEST(KORVELRealTokenizerTests, StreamingAnyIDsReleasesOnlyAPrefixOfTheWholeDecoding) {
    KORVEL_REQUIRE_FIXTURES();
    for (const KORVELTokenizer* tokenizer : {&korvel::test::gemmaTokenizer(), &korvel::test::qwenTokenizer()}) {
        std::vector<std::vector<std::int32_t>> lists = byteHeavyIDs(*tokenizer, 300, 4211);
        // Byte-level vocabularies have no "<0xNN>" tokens: their single-byte tokens play that part.
        for (auto& ids : byteHeavyIDs(*tokenizer, 100, 17)) {
            for (auto& id : ids) {
                if (id % 3 == 0) id = id % 256;
            }
            lists.push_back(std::move(ids));
        }
        for (const auto& ids : lists) {
            const std::string whole = tokenizer->decode(ids);
            KORVELStreamingDetokenizer stream(*tokenizer);
            std::string released;
            for (const auto id : ids) {
                const std::string chunk = stream.append(id);
                ASSERT_TRUE(isValidUTF8(chunk)) << nlohmann::json(ids).dump();
                released += chunk;
                ASSERT_EQ(whole.compare(0, released.size(), released), 0) << nlohmann::json(ids).dump();
            }
            const std::string last = stream.finish();
            ASSERT_TRUE(isValidUTF8(last));
            EXPECT_EQ(released + last, whole) << nlohmann::json(ids).dump();
        }
    }
}

// One loaded tokenizer serves several threads at once with the same results as one thread.
TEST(KORVELRealTokenizerTests, ConcurrentUseAgrees) {
    KORVEL_REQUIRE_FIXTURES();
    const KORVELTokenizer& qwen = korvel::test::qwenTokenizer();
    const std::vector<std::string> texts = randomTexts();
    std::vector<std::vector<std::int32_t>> expected;
    for (const auto& text : texts) expected.push_back(qwen.encode(text));
    const nlohmann::json messages = nlohmann::json::array({{{"role", "user"}, {"content", "Hi"}}});
    const std::string prompt = qwen.renderChatTemplate(messages, nullptr, nullptr);
    std::vector<std::future<bool>> workers;
    for (int worker = 0; worker < 4; ++worker) {
        workers.push_back(std::async(std::launch::async, [&] {
            bool same = true;
            for (std::size_t i = 0; i < texts.size(); ++i) {
                same = same && qwen.encode(texts[i]) == expected[i] && qwen.decode(expected[i]) == qwen.decode(qwen.encode(texts[i]));
                same = same && qwen.renderChatTemplate(messages, nullptr, nullptr) == prompt;
            }
            return same;
        }));
    }
    for (auto& worker : workers) EXPECT_TRUE(worker.get());
}

}  // namespace
}  // namespace korvel
