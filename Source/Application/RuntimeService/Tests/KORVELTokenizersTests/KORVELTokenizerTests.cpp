/*
 * Builds small tokenizer documents as JSON in memory, loads them through KORVELTokenizer and
 * compares ids, pieces and decoded text with values worked out by hand. Two builders supply most
 * of the models: byteLevelTokenizer, whose first 256 ids equal the byte values, and
 * sentencePieceTokenizer, whose byte tokens start at id 10. Expected ids lean on those layouts, so
 * moving an id in a builder breaks tests far from it. make() turns a document into a tokenizer and
 * pieces() shows an encoding as vocabulary strings. The failure tests spoil a valid document or a
 * temporary folder in one way at a time and check the KORVELTokenizerError that results.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTokenizers/KORVELStreamingDetokenizer.h"
#include "KORVELTokenizers/KORVELTokenizer.h"
#include "KORVELTokenizers/KORVELTokenizerError.h"

namespace korvel {
namespace {

using nlohmann::json;

// The printable stand-in of each byte in byte-level vocabularies.
std::string byteCharacter(unsigned byte) {
    // These ranges stand for themselves as code points. The loop below repeats the same condition,
    // and the two must stay identical or two bytes could end up with the same character.
    const bool same = (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || byte >= 174;
    unsigned scalar = byte;
    if (!same) {
        // The other 68 bytes take code points from U+0100 up, in byte order. A space (32) has 32
        // such bytes below it, so it becomes U+0120, "Ġ".
        scalar = 0x100;
        for (unsigned b = 0; b < byte; ++b) {
            if (!((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174)) ++scalar;
        }
    }
    std::string out;
    // The largest value is U+0143, so one or two UTF-8 bytes are enough. "Ġ" (0x120) gives 0xC4
    // 0xA0.
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else {
        out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
    return out;
}

// A byte-level BPE tokenizer: ids 0–255 are the bytes, then one id per merge in rank order.
json byteLevelTokenizer(const std::vector<std::pair<std::string, std::string>>& merges, json preTokenizer = nullptr) {
    // Must start as an object: size() below counts its entries, and the 256 byte entries have to
    // go in first so that ids and byte values agree.
    json vocab = json::object();
    for (unsigned byte = 0; byte < 256; ++byte) vocab[byteCharacter(byte)] = byte;
    json mergeList = json::array();
    for (const auto& [left, right] : merges) {
        // The right side is evaluated before the key is inserted, so the first new piece gets id
        // 256, the next 257. Two merges that produce the same text share one id, yet both stay in
        // the merge list and keep their ranks.
        if (!vocab.contains(left + right)) vocab[left + right] = vocab.size();
        mergeList.push_back({left, right});
    }
    // Null selects the usual byte-level word split. A caller that passes its own pre-tokenizer
    // replaces this one entirely and has to include a ByteLevel step if its text needs bytes
    // mapped.
    if (preTokenizer.is_null()) preTokenizer = {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}};
    // Added tokens start at 1000, well above the merge ids, so a test can add merges without a
    // collision. The three differ on purpose: one special, one not special, and one special that
    // also strips whitespace on both sides.
    return {{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", mergeList}}},
            {"pre_tokenizer", preTokenizer},
            {"decoder", {{"type", "ByteLevel"}}},
            {"added_tokens", json::array({{{"id", 1000}, {"content", "<|end|>"}, {"special", true}},
                                          {{"id", 1001}, {"content", "<think>"}, {"special", false}},
                                          {{"id", 1002}, {"content", "<pad>"}, {"special", true}, {"lstrip", true}, {"rstrip", true}}})}};
}

// Loads a document that is expected to be valid; a refusal leaves as a KORVELTokenizerError. A
// null configuration is not dumped, because dump() would turn it into the text "null".
KORVELTokenizer make(const json& tokenizer, const json& configuration = nullptr) {
    return KORVELTokenizer::fromContents(tokenizer.dump(), configuration.is_null() ? "" : configuration.dump(), "");
}

// Gives the stored vocabulary strings, not decoded text, so a space shows as "Ġ" and "é" as the
// two pieces "Ã" and "©". It dereferences each lookup, which relies on encode() returning ids that
// have a token.
std::vector<std::string> pieces(const KORVELTokenizer& tokenizer, const std::string& text) {
    std::vector<std::string> out;
    for (const auto id : tokenizer.encode(text)) out.push_back(*tokenizer.idToToken(id));
    return out;
}

using Pieces = std::vector<std::string>;

TEST(KORVELTokenizerTests, MergesApplyByRankThenLeftmost) {
    // "b c" outranks "a b", so "abc" is a + bc even though "ab" comes first in the text.
    const auto tokenizer = make(byteLevelTokenizer({{"b", "c"}, {"a", "b"}, {"a", "a"}, {"aa", "aa"}, {"Ġ", "a"}}));
    struct Case {
        const char* text;
        Pieces expected;
    };
    // In "aaaaa" the pair a+a merges twice from the left, giving aa, aa, a; then aa+aa applies and
    // leaves "aaaa" and "a". In "a a" the space travels with the second word, which is why "Ġ" can
    // merge with "a".
    const Case cases[] = {
        {"abc", {"a", "bc"}},
        {"ab", {"ab"}},
        {"aaa", {"aa", "a"}},  // equal ranks: the leftmost pair merges first
        {"aaaa", {"aaaa"}},
        {"aaaaa", {"aaaa", "a"}},
        {"a a", {"a", "Ġa"}},
        {"é", {"Ã", "©"}},
    };
    for (const Case& c : cases) EXPECT_EQ(pieces(tokenizer, c.text), c.expected) << c.text;
}

TEST(KORVELTokenizerTests, AddedTokensMatchFirstAndStripWhereAsked) {
    // With no merges, a plain ASCII character encodes to its own code, so the expected lists can
    // use character literals such as 'a' for id 97.
    const auto tokenizer = make(byteLevelTokenizer({}));
    EXPECT_EQ(tokenizer.encode("a<|end|>b"), (std::vector<std::int32_t>{'a', 1000, 'b'}));
    EXPECT_EQ(tokenizer.encode("<think><|end|>"), (std::vector<std::int32_t>{1001, 1000}));
    // lstrip and rstrip swallow the whitespace around the token.
    EXPECT_EQ(tokenizer.encode("a  <pad>\n b"), (std::vector<std::int32_t>{'a', 1002, 'b'}));
    // A partial marker is ordinary text.
    EXPECT_EQ(pieces(tokenizer, "<|end"), (Pieces{"<", "|", "e", "n", "d"}));
    // Decoding with the second argument set drops special tokens: 1000 disappears, while 1001
    // stays because "<think>" is not marked special.
    const std::vector<std::int32_t> ids = {'a', 1000, 1001, 'b'};
    EXPECT_EQ(tokenizer.decode(ids), "a<|end|><think>b");
    EXPECT_EQ(tokenizer.decode(ids, true), "a<think>b");
    EXPECT_EQ(tokenizer.tokenToID("<|end|>"), 1000);
    EXPECT_EQ(tokenizer.idToToken(1001), "<think>");
    // One past the largest id (1002), not the number of tokens, which is 259 here. The gaps
    // between ids count.
    EXPECT_EQ(tokenizer.vocabularySize(), 1003);
}

// The ids a chat prompt may hold: whatever plain text encodes to (added tokens that are not
// special included), and only those special tokens the template writes, literally in either of
// its templates or as the named BOS/EOS tokens.
TEST(KORVELTokenizerTests, PromptIdsAreTheTextVocabularyAndTheSpecialTokensTheTemplateWrites) {
    // Three more special tokens reach the prompt differently: "<s>" through the bos_token name,
    // "<|tool|>" literally in the second named template, and "<|unused|>" not at all.
    json tokenizer = byteLevelTokenizer({});
    tokenizer["added_tokens"].push_back({{"id", 1003}, {"content", "<s>"}, {"special", true}});
    tokenizer["added_tokens"].push_back({{"id", 1004}, {"content", "<|tool|>"}, {"special", true}});
    tokenizer["added_tokens"].push_back({{"id", 2000}, {"content", "<|unused|>"}, {"special", true}});
    // "<s>" does not appear here literally, so id 1003 can be found only by resolving bos_token
    // through the configuration.
    const std::string conversation = "{{ bos_token }}{% for m in messages %}{{ m.content }}<|end|>{% endfor %}";
    const json named = {{"bos_token", "<s>"},
                        {"chat_template", json::array({{{"name", "default"}, {"template", conversation}},
                                                       {{"name", "tool_use"}, {"template", "<|tool|>{{ tools }}"}}})}};
    struct Case {
        const char* name;
        json configuration;
        std::string chatTemplate;
        std::vector<std::int32_t> written;
    };
    // The expected ids are in ascending order, not in the order the template writes them: "<s>"
    // (1003) comes first in the conversation template but after 1000 in the list.
    const Case cases[] = {
        {"no template", nullptr, "", {}},
        {"template file", {{"bos_token", "<s>"}}, conversation, {1000, 1003}},
        {"named templates", named, "", {1000, 1003, 1004}},
    };
    for (const Case& c : cases) {
        // Calls fromContents directly because make() has no parameter for a separate chat
        // template.
        const auto made = KORVELTokenizer::fromContents(tokenizer.dump(), c.configuration.is_null() ? "" : c.configuration.dump(), c.chatTemplate);
        // The largest id is 2000, for "<|unused|>", so the full size is 2001 even though no
        // template writes that token. The text size stops at 1002 because the ids above 1001
        // belong to special tokens.
        EXPECT_EQ(made.vocabularySize(), 2001) << c.name;
        EXPECT_EQ(made.textVocabularySize(), 1002) << c.name << ": \"<think>\" is the largest id plain text gives";
        EXPECT_EQ(made.templateSpecialTokenIDs(), c.written) << c.name;
    }
}

TEST(KORVELTokenizerTests, SplitBehaviours) {
    struct Case {
        const char* behavior;
        bool invert;
        const char* text;
        Pieces expected;
    };
    // With merges for "a-" and "-b", the pieces the split makes decide which merge can apply.
    const Case cases[] = {
        {"Isolated", false, "a-b", {"a", "-", "b"}},
        {"MergedWithPrevious", false, "a-b", {"a-", "b"}},
        {"MergedWithNext", false, "a-b", {"a", "-b"}},
        {"Removed", false, "a-b", {"a", "b"}},
        {"Contiguous", false, "a--b", {"a", "--", "b"}},
        {"MergedWithPrevious", false, "a--b", {"a-", "-", "b"}},
        {"MergedWithPrevious", true, "a-b", {"a", "-b"}},
    };
    // Left unsplit, "a-b" would become "a-" and "b" by the first merge, so a result of three
    // pieces proves that the split came before the merging. With invert set, the stretches between
    // hyphens are the matches: "b" joins the "-" before it, giving "-b".
    for (const Case& c : cases) {
        // The same split definition serves every row; only the behavior and the invert flag
        // change.
        const json split = {{"type", "Split"}, {"pattern", {{"String", "-"}}}, {"behavior", c.behavior}, {"invert", c.invert}};
        const auto tokenizer = make(byteLevelTokenizer({{"a", "-"}, {"-", "b"}, {"-", "-"}}, split));
        EXPECT_EQ(pieces(tokenizer, c.text), c.expected) << c.behavior << " " << c.text;
    }
    // A regex split with Unicode classes, the way byte-level models describe words.
    const json regex = {{"type", "Sequence"},
                        {"pretokenizers",
                         json::array({{{"type", "Split"}, {"pattern", {{"Regex", "\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+"}}}, {"behavior", "Isolated"}},
                                      {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}}})}};
    // Both merges exist but neither may apply: "a" and "-" are separate matches, and \p{N} without
    // a plus takes one digit at a time, so "1" and "2" never share a piece.
    const auto tokenizer = make(byteLevelTokenizer({{"a", "-"}, {"1", "2"}}, regex));
    EXPECT_EQ(pieces(tokenizer, "a-12"), (Pieces{"a", "-", "1", "2"}));
}

// A SentencePiece-style model: "▁" for spaces, raw bytes as "<0xNN>" tokens where a character
// is missing, and a decoder that undoes both.
json sentencePieceTokenizer(bool byteFallback) {
    // Ids 0 to 9 are fixed by hand and the byte tokens follow directly, so byte b has id 10 + b.
    // Adding an entry here means moving that offset in the loop and in the tests that use it.
    json vocab = {{"<unk>", 0}, {"<s>", 1}, {"▁", 2}, {"h", 3}, {"i", 4}, {"▁h", 5}, {"▁hi", 6}, {"t", 7}, {"e", 8}, {"r", 9}};
    for (unsigned byte = 0; byte < 256; ++byte) {
        char name[8];
        // The name takes six characters plus the terminator, which fits in the eight-byte buffer.
        // The two uppercase hex digits are part of the token's spelling.
        std::snprintf(name, sizeof name, "<0x%02X>", byte);
        vocab[name] = 10 + byte;
    }
    // The normalizer puts "▁" in front before it replaces spaces, so "hi there" becomes
    // "▁hi▁there". The decoder reverses this, and Fuse must come before Strip: joined first, the
    // text loses just its one leading space; stripped token by token, it would lose the spaces
    // between words too. The merges are written as "left right" strings here, while the byte-level
    // builder writes pairs.
    return {{"normalizer",
             {{"type", "Sequence"},
              {"normalizers", json::array({{{"type", "Prepend"}, {"prepend", "▁"}}, {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "▁"}}})}}},
            {"model",
             {{"type", "BPE"}, {"vocab", vocab}, {"merges", json::array({"▁ h", "▁h i"})}, {"unk_token", "<unk>"}, {"fuse_unk", true}, {"byte_fallback", byteFallback}}},
            {"post_processor",
             {{"type", "TemplateProcessing"},
              {"single", json::array({{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}}, {{"Sequence", {{"id", "A"}, {"type_id", 0}}}}})},
              {"special_tokens", {{"<s>", {{"id", "<s>"}, {"ids", {1}}, {"tokens", {"<s>"}}}}}}}},
            {"decoder",
             {{"type", "Sequence"},
              {"decoders", json::array({{{"type", "Replace"}, {"pattern", {{"String", "▁"}}}, {"content", " "}},
                                        {{"type", "ByteFallback"}},
                                        {{"type", "Fuse"}},
                                        {{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}}})}}},
            {"added_tokens", json::array({{{"id", 1}, {"content", "<s>"}, {"special", true}}})}};
}

TEST(KORVELTokenizerTests, SentencePieceStyleWithByteFallback) {
    // One token is named by a plain string and the other by an object with a content field; the id
    // checks below cover both spellings.
    const auto tokenizer = make(sentencePieceTokenizer(true), json{{"bos_token", "<s>"}, {"unk_token", {{"content", "<unk>"}}}});
    // "▁hi" merges fully to 6. No merge joins "▁" and "t", so the rest stays as single characters:
    // 2, 7, 3, 8, 9, 8.
    EXPECT_EQ(tokenizer.encode("hi there"), (std::vector<std::int32_t>{6, 2, 7, 3, 8, 9, 8}));
    // The second argument turns on the post-processor, which puts "<s>" (id 1) in front.
    EXPECT_EQ(tokenizer.encode("hi", true), (std::vector<std::int32_t>{1, 6}));
    // "é" is not in the vocabulary: its two bytes become byte tokens, and decode rejoins them.
    const auto accented = tokenizer.encode("hé");
    EXPECT_EQ(accented, (std::vector<std::int32_t>{5, 10 + 0xC3, 10 + 0xA9}));
    EXPECT_EQ(tokenizer.decode(accented), "hé");
    EXPECT_EQ(tokenizer.decode(tokenizer.encode("hi there")), "hi there");
    EXPECT_EQ(tokenizer.bosTokenID(), 1);
    EXPECT_EQ(tokenizer.unknownTokenID(), 0);
    // A run of byte tokens keeps its whole characters; each maximal ill-formed part of it becomes
    // one U+FFFD.
    const auto bytes = [](std::initializer_list<int> values) {
        // Id 5 is "▁h", so each case has ordinary text before its bytes, and the decoder strips
        // the leading space to leave "h".
        std::vector<std::int32_t> ids = {5};
        for (int value : values) ids.push_back(10 + value);
        return ids;
    };
    struct Case { std::vector<std::int32_t> ids; std::string text; };
    // E2 80 is the valid start of a three-byte character, so it gives one replacement. C0 can
    // never start a character, so C0 and AF give one each. In C3 C3 A9 the first C3 is replaced
    // and the other two bytes still form "é".
    const Case cases[] = {
        {bytes({0xC3}), "h\xEF\xBF\xBD"},
        {bytes({0xC3, 0xA9, 0xC3}), "h\xC3\xA9\xEF\xBF\xBD"},
        {bytes({0xC3, 0xC3, 0xA9}), "h\xEF\xBF\xBD\xC3\xA9"},
        {bytes({0xE2, 0x80}), "h\xEF\xBF\xBD"},
        {bytes({0xE2, 0x80, 0x80, 0x80}), "h\xE2\x80\x80\xEF\xBF\xBD"},
        {bytes({0xC0, 0xAF}), "h\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizer.decode(c.ids), c.text) << c.ids.size();

    // Without byte fallback, unknown characters in a row fuse into one unknown token.
    const auto plain = make(sentencePieceTokenizer(false));
    // "é" and "€" are both unknown and adjacent, so together they give the single id 0 after "▁h".
    EXPECT_EQ(plain.encode("hé€"), (std::vector<std::int32_t>{5, 0}));
}

TEST(KORVELTokenizerTests, DecodingTellsAnUnfinishedCharacterFromAWrittenReplacement) {
    const std::string replacement = "\xEF\xBF\xBD";
    const auto byteLevel = make(byteLevelTokenizer({}));
    const auto fallback = make(sentencePieceTokenizer(true));
    struct Case { std::vector<int> bytes; std::string text; bool incomplete; };
    // The first two rows decode to the same text and differ only in the flag: EF BF could still be
    // completed, whereas EF BF BD is a U+FFFD that was really written. FF can never begin a
    // character, so waiting for more bytes is pointless and the flag stays false. In C3 C3 only
    // the last byte counts towards it.
    const Case cases[] = {
        {{'h', 0xEF, 0xBF}, "h" + replacement, true},
        {{'h', 0xEF, 0xBF, 0xBD}, "h" + replacement, false},
        {{'h', 0xE4}, "h" + replacement, true},
        {{'h', 0xFF}, "h" + replacement, false},
        {{'h', 0xC3, 0xC3}, "h" + replacement + replacement, true},
        {{'h', 0xC3, 0xA9}, "h\xC3\xA9", false},
    };
    for (const Case& c : cases) {
        std::vector<std::int32_t> direct;
        std::vector<std::int32_t> fallbackIDs = {5};
        for (const int byte : c.bytes) direct.push_back(byte);
        // Starts at 1 because id 5 already supplies the "h" that is first in each byte list.
        for (std::size_t i = 1; i < c.bytes.size(); ++i) fallbackIDs.push_back(10 + c.bytes[i]);
        // The same bytes go through both decoders, which must agree on text and flag. The pairs
        // hold pointers so that the tokenizers are not copied.
        for (const auto& [tokenizer, ids] : {std::pair{&byteLevel, direct}, std::pair{&fallback, fallbackIDs}}) {
            const KORVELDecodedText decoded = tokenizer->decodeReportingIncomplete(ids);
            EXPECT_EQ(decoded.text, c.text) << c.bytes.size();
            EXPECT_EQ(decoded.incomplete, c.incomplete) << c.bytes.size();
            EXPECT_EQ(tokenizer->decode(ids), c.text);
        }
    }
}

TEST(KORVELTokenizerTests, MetaspaceAndUnicodeNormalization) {
    json vocab = {{"▁", 0}, {"a", 1}, {"b", 2}, {"▁a", 3}, {"▁b", 4}, {"f", 5}, {"i", 6}, {"▁f", 7}};
    // The merges need json::array: a plain brace list of string pairs would become an object, and
    // three pairs starting with "▁" would collapse into one key.
    const json tokenizer = {
        {"normalizer", {{"type", "NFKC"}}},
        {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "first"}, {"split", true}}},
        {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", json::array({{"▁", "a"}, {"▁", "b"}, {"▁", "f"}})}}},
        {"decoder", {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "first"}}},
        {"added_tokens", json::array({{{"id", 8}, {"content", "<x>"}, {"special", true}}})}};
    const auto metaspace = make(tokenizer);
    // The space turns into "▁" and starts the second piece, while the first "▁" is added by the
    // prefix rule. Decoding drops that first one again, so "a b" comes back without a leading
    // space.
    EXPECT_EQ(pieces(metaspace, "a b"), (Pieces{"▁a", "▁b"}));
    // Only the text's first piece gets the prefix, not the text after an added token.
    EXPECT_EQ(pieces(metaspace, "a<x>b"), (Pieces{"▁a", "<x>", "b"}));
    EXPECT_EQ(pieces(metaspace, "ﬁ"), (Pieces{"▁f", "i"}));  // NFKC turns the ligature into letters
    EXPECT_EQ(metaspace.decode(metaspace.encode("a b")), "a b");
}

TEST(KORVELTokenizerTests, StreamingDetokenizerReleasesWholeCharactersOnly) {
    const auto tokenizer = make(byteLevelTokenizer({{"Ġ", "a"}}));
    // "é" is two byte tokens, "👍" four; nothing is released until a character is complete.
    const std::string text = "a é 👍 a\n";
    // Eleven ids: "a", the space, two bytes of "é", a space, four bytes of the emoji, the merged
    // "Ġa" and the newline.
    const auto ids = tokenizer.encode(text);
    KORVELStreamingDetokenizer detokenizer(tokenizer);
    std::string released;
    std::vector<std::string> chunks;
    for (const auto id : ids) {
        std::string chunk = detokenizer.append(id);
        // The text contains no U+FFFD, so finding one would mean that part of a character was
        // released early.
        EXPECT_EQ(chunk.find("\xEF\xBF\xBD"), std::string::npos);
        chunks.push_back(chunk);
        released += chunk;
    }
    // finish() has to follow the last append, since it hands over what is still held back. This
    // text ends on a whole character, so the joined chunks must equal it exactly.
    released += detokenizer.finish();
    EXPECT_EQ(released, text);
    // The first byte of "é" (after "a", " ") releases nothing; the second releases the character.
    ASSERT_GE(chunks.size(), 4u);
    EXPECT_EQ(chunks[2], "");
    EXPECT_EQ(chunks[3], "é");
    // A generation that stops inside a character ends in U+FFFD instead of a broken byte.
    KORVELStreamingDetokenizer cut(tokenizer);
    // In this model the id 0xC3 is the byte 0xC3, the first half of a two-byte character.
    EXPECT_EQ(cut.append(0xC3), "");
    EXPECT_EQ(cut.finish(), "\xEF\xBF\xBD");
}

TEST(KORVELTokenizerTests, StrictLoadingRefusesWhatItCannotReproduce) {
    using Kind = KORVELTokenizerError::Kind;
    // Returns the kind of error that loading raises. If loading succeeds, it records a failure and
    // returns a kind that none of the checks below expect. ADD_FAILURE is used because FAIL
    // returns without a value, which a lambda returning Kind cannot do.
    auto failure = [](const std::string& tokenizer) {
        try {
            KORVELTokenizer::fromContents(tokenizer, "", "");
        } catch (const KORVELTokenizerError& error) {
            return error.kind();
        }
        ADD_FAILURE() << "loaded: " << tokenizer.substr(0, 200);
        return Kind::missingChatTemplate;
    };
    // Each case below changes its own copy, so one defect cannot hide another.
    json base = byteLevelTokenizer({{"a", "b"}});
    EXPECT_EQ(failure("{not json"), Kind::invalidConfiguration);
    // Valid JSON is not enough: the top level has to be an object.
    EXPECT_EQ(failure("[]"), Kind::invalidConfiguration);
    json wordPiece = base;
    // A component of a type that is not supported has its own error kind, distinct from a
    // supported one that is malformed.
    wordPiece["model"]["type"] = "WordPiece";
    EXPECT_EQ(failure(wordPiece.dump()), Kind::unsupportedComponent);
    json normalizer = base;
    normalizer["normalizer"] = {{"type", "BertNormalizer"}};
    EXPECT_EQ(failure(normalizer.dump()), Kind::unsupportedComponent);
    json badMerge = base;
    // "x" is in the vocabulary as a byte, but its partner and their joined text are not.
    badMerge["model"]["merges"].push_back({"x", "nothing-like-this"});
    EXPECT_EQ(failure(badMerge.dump()), Kind::invalidConfiguration);
    json badRegex = base;
    badRegex["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "(unclosed"}}}, {"behavior", "Isolated"}};
    EXPECT_EQ(failure(badRegex.dump()), Kind::invalidConfiguration);
    json hugeID = base;
    hugeID["model"]["vocab"]["far"] = 2147483647;
    EXPECT_EQ(failure(hugeID.dump()), Kind::invalidConfiguration);
    // The vocabulary's size is one past its largest id, so the largest int32 cannot be an id.
    json hugeAddedID = base;
    hugeAddedID["added_tokens"] = json::array({{{"id", 2147483647}, {"content", "<far>"}, {"special", true}}});
    EXPECT_EQ(failure(hugeAddedID.dump()), Kind::invalidConfiguration);
    json noVocab = base;
    // The merge of "a" and "b" now refers to missing pieces as well, so this checks the kind of
    // error and not which rule noticed it first.
    noVocab["model"]["vocab"] = json::object();
    EXPECT_EQ(failure(noVocab.dump()), Kind::invalidConfiguration);

    test::TemporaryFolder folder;
    try {
        KORVELTokenizer::load(folder.path());
        FAIL() << "loaded an empty folder";
    } catch (const KORVELTokenizerError& error) {
        EXPECT_EQ(error.kind(), Kind::missingFile);
        // description() is the full sentence for a reader; other tests look at detail(), which
        // holds the specific part such as the file name.
        EXPECT_EQ(error.description(), "The tokenizer file tokenizer.json is missing or cannot be read.");
    }
}

TEST(KORVELTokenizerTests, InvalidUTF8InputReadsAsReplacementCharacter) {
    const auto tokenizer = make(byteLevelTokenizer({}));
    // The literal is split because a hex escape would take the following "b" as another digit. The
    // bad byte turns into the three ids 239, 191 and 189, so decoding gives U+FFFD and the
    // original 0xFF is lost.
    EXPECT_EQ(tokenizer.encode("a\xFF" "b"), tokenizer.encode("a\xEF\xBF\xBD" "b"));
    EXPECT_EQ(tokenizer.decode(tokenizer.encode("a\xFF" "b")), "a\xEF\xBF\xBD" "b");
}

// `depth` Sequences of `stage` inside one another around a Lowercase step.
json nestedSequence(const char* stage, const char* member, int depth) {
    // The innermost step has to be one its stage accepts, or the 64-level document would be
    // refused for its type instead of testing depth. The comparison goes through std::string
    // because comparing two char pointers would compare addresses.
    json inner = stage == std::string("decoder") ? json{{"type", "Fuse"}} : json{{"type", "Lowercase"}};
    if (stage == std::string("pre_tokenizer")) inner = {{"type", "ByteLevel"}, {"add_prefix_space", false}};
    // Wraps from the inside out, so each turn adds one Sequence: an object and an array, which is
    // two levels of JSON.
    for (int i = 0; i < depth; ++i) inner = {{"type", "Sequence"}, {member, json::array({inner})}};
    return inner;
}

TEST(KORVELTokenizerTests, NestingIsBoundedBeforeAnythingIsBuiltRecursively) {
    using Kind = KORVELTokenizerError::Kind;
    struct Stage {
        const char* key;
        const char* member;
    };
    for (const Stage stage : {Stage{"normalizer", "normalizers"}, Stage{"pre_tokenizer", "pretokenizers"}, Stage{"decoder", "decoders"}}) {
        SCOPED_TRACE(stage.key);
        // A fresh document per stage, so only one stage is nested at a time.
        json tokenizer = byteLevelTokenizer({});
        tokenizer[stage.key] = nestedSequence(stage.key, stage.member, 64);
        EXPECT_NO_THROW(make(tokenizer)) << "64 Sequences are far more than real tokenizers use";
        // 65 Sequences make about 130 levels of JSON, well under the 256 allowed when reading, so
        // it is the limit on components that refuses them.
        tokenizer[stage.key] = nestedSequence(stage.key, stage.member, 65);
        try {
            make(tokenizer);
            FAIL() << "65 Sequences were built";
        } catch (const KORVELTokenizerError& error) {
            EXPECT_EQ(error.kind(), Kind::invalidConfiguration);
            EXPECT_NE(error.detail().find("nests deeper than 64 levels"), std::string::npos) << error.detail();
        }
    }

    // 100,000 levels (a 3 MB file) are refused while reading, without a stack to overflow.
    std::string deep = R"({"model":{"type":"BPE","vocab":{"a":0},"merges":[]},"normalizer":)";
    for (int i = 0; i < 100'000; ++i) deep += R"({"type":"Sequence","normalizers":[)";
    for (int i = 0; i < 100'000; ++i) deep += "]}";
    deep += "}";
    for (const bool asConfiguration : {false, true}) {
        SCOPED_TRACE(asConfiguration ? "tokenizer_config.json" : "tokenizer.json");
        try {
            if (asConfiguration) {
                // The tokenizer is valid here and the deep value sits under a key named "x", so
                // the refusal must come from the depth of the configuration text itself.
                KORVELTokenizer::fromContents(byteLevelTokenizer({}).dump(), R"({"x":)" + deep + "}", "");
            } else {
                KORVELTokenizer::fromContents(deep, "", "");
            }
            FAIL() << "a 100,000-deep document loaded";
        } catch (const KORVELTokenizerError& error) {
            EXPECT_EQ(error.kind(), Kind::invalidConfiguration);
            EXPECT_NE(error.detail().find("nests deeper than 256 levels"), std::string::npos) << error.detail();
        }
    }
}

TEST(KORVELTokenizerTests, FolderFilesAreReadWithinTheirBoundsAndOnlyWhenRegular) {
    using Kind = KORVELTokenizerError::Kind;
    const std::string tokenizer = byteLevelTokenizer({}).dump();
    struct Case {
        const char* file;
        std::uint64_t bound;
    };
    // The bounds are whole mebibytes so that the shift in the expected message is exact: 64 << 20
    // is 67,108,864 bytes and reads back as 64.
    for (const Case c : {Case{"tokenizer.json", 64ull << 20}, Case{"tokenizer_config.json", 16ull << 20},
                         Case{"chat_template.jinja", 1ull << 20}}) {
        SCOPED_TRACE(c.file);
        test::TemporaryFolder folder;
        {
            // Written for every case, because without it the load could fail on the missing
            // tokenizer.json instead of the file being tested. The temporary stream closes at the
            // end of the statement, so the content is on disk before the load.
            std::ofstream(folder / "tokenizer.json") << tokenizer;
        }
        // One byte over, sparse: refused from its size before anything is read.
        {
            // Append mode creates the file if it is absent and keeps what tokenizer.json already
            // holds; resize_file needs an existing file.
            std::ofstream touch(folder / c.file, std::ios::app);
        }
        std::filesystem::resize_file(folder / c.file, c.bound + 1);
        try {
            KORVELTokenizer::load(folder.path());
            FAIL() << "a file past its bound loaded";
        } catch (const KORVELTokenizerError& error) {
            EXPECT_EQ(error.kind(), Kind::invalidConfiguration);
            EXPECT_EQ(error.detail(), std::string(c.file) + " is larger than " + std::to_string(c.bound >> 20) + " MiB");
        }
        // A FIFO in its place is refused at once (opening it for reading would wait for a writer).
        std::filesystem::remove(folder / c.file);
        ASSERT_EQ(::mkfifo((folder / c.file).c_str(), 0600), 0);
        // Skipped when tokenizer.json is itself the FIFO, because opening it for writing would
        // wait for a reader.
        if (std::string(c.file) != "tokenizer.json") std::ofstream(folder / "tokenizer.json") << tokenizer;
        try {
            KORVELTokenizer::load(folder.path());
            FAIL() << "a FIFO loaded";
        } catch (const KORVELTokenizerError& error) {
            // A FIFO is reported as a missing file, unlike the oversized one, and the detail is
            // just its name.
            EXPECT_EQ(error.kind(), Kind::missingFile);
            EXPECT_EQ(error.detail(), c.file);
        }
    }
}

}  // namespace
}  // namespace korvel
