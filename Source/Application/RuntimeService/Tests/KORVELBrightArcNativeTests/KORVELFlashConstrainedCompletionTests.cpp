// Documents the constrained decoder lets a model complete: whatever the model picks from the
// masks, a finished document passes the final check of its response format or tool envelope.

#include <gtest/gtest.h>

#include <random>

#include "KORVELBrightArcFixtures/ConstrainedDecodingFixtures.h"
#include "KORVELBrightArcNative/KORVELFlashConstrainedDecoder.h"
#include "KORVELBrightArcNative/KORVELFlashRequest.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELCore/StructuredOutput/KORVELFlashJSONSchema.h"
#include "KORVELModelFixtures/ModelFixtures.h"
#include "KORVELTestSupport/ThrownError.h"
#include "KORVELTokenizers/ByteLevelAlphabet.h"

using namespace korvel;
using namespace korvel::brightarc;
namespace fx = korvel::brightarc::fixtures;
using Decoder = KORVELFlashConstrainedDecoder;
using Grammar = KORVELFlashJSONGrammar;

namespace {

// Every printable ASCII character, and pieces that reach the edges: long digit runs around 2^53,
// exponents past the double range, keys written whole, escaped and with their colon, and
// multi-byte characters whole and split.
std::vector<std::string> completionPieces() {
    // A piece's index here becomes its token id, so the order fixes which documents a given seed
    // produces.
    std::vector<std::string> pieces;
    // The 95 single characters let a model spell out any ASCII document. The bound is exclusive
    // because 0x7F is the largest signed char, and an inclusive loop could not end.
    for (char c = 0x20; c < 0x7F; ++c) pieces.emplace_back(1, c);
    for (const char* piece :
         {"9007199254740991", "9007199254740992", "900719925474099", "99999999", "0000", "12345678901234567", "1e400",
          "e400", "e308", "e15", "e-400", ".5", "-0", "\"a\"", "\"b\"", "\"a\":", ",\"a\":", "\"\\u0061\"", "\\u0061", "\"a\\",
          "\\u00", "61\"", "\\n", "\\\"", "\\uD83D", "\\uDE00", "\xF0\x9F\x98\x80", "\xC3\xA9", "\xC3", "\xA9", "\"x\":1,\"x\":", "true", "false",
          "null", "{\"a\":", "\"s\":", "\"n\":", "\"e\":", "\"items\":", "\"k\":", "\"v\":", "\"tool_calls\":", "\"name\":",
          "\"arguments\":", "\"response\":"}) {
        pieces.emplace_back(piece);
    }
    return pieces;
}

std::shared_ptr<const KORVELFlashVocabulary> vocabularyOf(const std::vector<std::string>& pieces) {
    std::vector<std::string> entries;
    for (const auto& piece : pieces) {
        std::string entry;
        // Vocabulary entries are written in the byte-level alphabet, so raw bytes, including the
        // split halves of a multi-byte character, have to be encoded first.
        tokenizers::ByteLevelAlphabet::shared().encode(piece, entry);
        entries.push_back(entry);
    }
    // The end of sequence takes the id just past the last piece, hence the vocabulary size of
    // pieces plus one.
    const auto eos = static_cast<std::int32_t>(pieces.size());
    // The lookup captures entries by value because the vocabulary outlives this function's locals.
    return std::make_shared<const KORVELFlashVocabulary>(
        static_cast<std::int64_t>(pieces.size()) + 1, KORVELFlashVocabularyModel::byteLevel, std::set<std::int32_t>{eos},
        [entries](std::int32_t id) -> std::optional<std::string> {
            // The end of sequence id has no text and reports nothing. A negative id turns into a
            // huge index in the cast and takes the same way out.
            if (static_cast<std::size_t>(id) >= entries.size()) return std::nullopt;
            return entries[static_cast<std::size_t>(id)];
        },
        nullptr);
}

// A random schema of the supported forms, at most `depth` levels deep.
std::string randomSchemaText(std::mt19937_64& random, int depth) {
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<std::uint64_t>(n)); };
    // At depth 0 or below, the draw is limited to forms 0 to 5, which hold no nested schema, so
    // the recursion ends.
    const int form = depth <= 0 ? pick(6) : pick(10);
    switch (form) {
        case 0: return R"({"type":"integer"})";
        case 1: return R"({"type":"number"})";
        case 2: return R"({"type":"string"})";
        case 3: return R"({"type":"boolean"})";
        // The two integers are plus and minus 2^53 - 1, the ends of the range in which a double
        // holds every integer exactly.
        case 4: return R"({"enum":[1,9007199254740991,-9007199254740991,"a",null]})";
        case 5: return R"({"type":["integer","null"]})";
        case 6:
        case 7: {
            std::string properties, required;
            for (const char* name : {"a", "b", "x", "s"}) {
                // Each name is left out one time in three, so an object may end up with no
                // properties at all. A name that is left out cannot become required either.
                if (pick(3) == 0) continue;
                properties += std::string(properties.empty() ? "" : ",") + "\"" + name + "\":" + randomSchemaText(random, depth - 1);
                if (pick(2) == 0) required += std::string(required.empty() ? "" : ",") + "\"" + name + "\"";
            }
            return R"({"type":"object","additionalProperties":false,"properties":{)" + properties + R"(},"required":[)" + required +
                   "]}";
        }
        case 8: {
            // minItems is 0 or 1 and maxItems adds 0 to 2 to it, so the range cannot be empty. A
            // minimum of 1 and a draw of 2 allow one to three items.
            const int minimum = pick(2);
            return R"({"type":"array","minItems":)" + std::to_string(minimum) + R"(,"maxItems":)" +
                   std::to_string(minimum + pick(3)) + R"(,"items":)" + randomSchemaText(random, depth - 1) + "}";
        }
        default:
            return R"({"anyOf":[)" + randomSchemaText(random, depth - 1) + "," + randomSchemaText(random, depth - 1) + "]}";
    }
}

// The order matters: the property test casts attempt % 3 to this type and counts finished
// documents under the same index.
enum class Kind { anyObject, schema, envelope };

struct Target {
    Kind kind;
    std::optional<KORVELFlashJSON> schema;  // absent: any object
};

Target randomTarget(std::mt19937_64& random, Kind kind) {
    if (kind == Kind::anyObject) return {kind, std::nullopt};
    if (kind == Kind::schema) return {kind, KORVELFlashJSON::parse(randomSchemaText(random, 3))};
    std::vector<KORVELFlashFunction> tools;
    for (const char* name : {"lookup", "compute"}) {
        std::string parameters;
        // Tool parameters must be an object schema, so other forms are drawn again. The prefix
        // test works because randomSchemaText writes the type first; changing that order would
        // keep this loop from ending.
        do parameters = randomSchemaText(random, 2);
        while (!parameters.starts_with(R"({"type":"object")"));
        tools.push_back({name, "", KORVELFlashJSON::parse(parameters), true});
    }
    // The envelope is itself a schema, so the grammar and the final validation treat it like any
    // other.
    return {kind, KORVELFlashJSONSchema::toolEnvelope(tools, "auto", random() % 2 == 0, nullptr)};
}

struct Completion {
    // Stays false when the step limit runs out, in which case text holds an incomplete document.
    bool finished = false;
    std::string text;
};

// Lets the decoder's masks alone choose, half the time from the tokens that end something, until
// the document is finished or the end of sequence is chosen.
Completion complete(const std::shared_ptr<const KORVELFlashVocabulary>& vocabulary, const std::vector<std::string>& pieces,
                    const Grammar& grammar, std::mt19937_64& random) {
    Decoder decoder(vocabulary, grammar, {}, nullptr);
    const auto eos = static_cast<std::int32_t>(pieces.size());
    Completion completion;
    // The cap stops walks that keep growing, such as a string that is not closed. They come back
    // unfinished and the caller skips them.
    for (int step = 0; step < 400; ++step) {
        const std::vector<std::int32_t> allowed = decoder.allowedTokenIDs();
        std::vector<std::int32_t> ending;
        for (const std::int32_t id : allowed) {
            // The comparison with eos must come first, since that id lies one past the end of
            // pieces.
            if (id == eos || pieces[static_cast<std::size_t>(id)] == "}" || pieces[static_cast<std::size_t>(id)] == "]" ||
                pieces[static_cast<std::size_t>(id)] == "\"") {
                ending.push_back(id);
            }
        }
        // Closing tokens are a small share of what a string or object allows, so a uniform choice
        // would seldom finish within the step limit. Half the draws go to them whenever there are
        // some.
        const auto& from = !ending.empty() && random() % 2 == 0 ? ending : allowed;
        const std::int32_t token = from[static_cast<std::size_t>(random() % from.size())];
        decoder.observe(token);
        // The end of sequence is observed but adds no text, because it has no piece.
        if (token == eos) {
            completion.finished = true;
            return completion;
        }
        completion.text += pieces[static_cast<std::size_t>(token)];
        // The decoder can finish without an end of sequence token, as when the last brace closes
        // the document.
        if (decoder.finished()) {
            completion.finished = true;
            return completion;
        }
    }
    return completion;
}

}  // namespace

// The property: whatever the model picks, a document the masks let it finish parses (numbers in
// range, no repeated key) and satisfies its schema.
TEST(KORVELFlashConstrainedCompletion, EveryFinishedDocumentPassesTheFinalCheck) {
    const std::vector<std::string> pieces = completionPieces();
    const auto vocabulary = vocabularyOf(pieces);
    std::mt19937_64 random(20261219);
    int finished[3] = {0, 0, 0};
    int longNumbers = 0, repeatableKeys = 0;
    // The loop aims for 1200 finished documents and gives up after 20000 attempts, so masks that
    // rarely let a document finish show up as a failed count below, not as an endless run.
    for (int attempt = 0; finished[0] + finished[1] + finished[2] < 1200 && attempt < 20000; ++attempt) {
        const auto kind = static_cast<Kind>(attempt % 3);
        const Target target = randomTarget(random, kind);
        // An absent schema makes the grammar accept any JSON object.
        const Grammar grammar(target.schema, nullptr);
        const Completion completion = complete(vocabulary, pieces, grammar, random);
        if (!completion.finished) continue;
        ++finished[attempt % 3];
        const std::string& text = completion.text;
        SCOPED_TRACE(text);
        std::optional<KORVELFlashJSON> value;
        EXPECT_NO_THROW(value = KORVELFlashJSON::parse(text));
        // After a failed parse there is no value to validate; the failure is already recorded and
        // the run goes on.
        if (!value) continue;
        if (target.schema) {
            EXPECT_NO_THROW(KORVELFlashJSONSchema::validate(*value, *target.schema, nullptr));
        } else {
            EXPECT_NE(value->object(), nullptr);
        }
        // This looks for the digits anywhere in the text, so a run inside a string counts as well.
        if (text.find("900719925474099") != std::string::npos || text.find("99999999") != std::string::npos) ++longNumbers;
        // Counted for the schema-free kind alone, where the model picks its own keys and could
        // repeat one.
        if (kind == Kind::anyObject && value->object() && value->object()->size() >= 2) ++repeatableKeys;
    }
    // The floor is below the target of 1200, so the test tolerates running out of attempts if
    // enough documents were finished.
    EXPECT_GE(finished[0] + finished[1] + finished[2], 1000);
    // Without a minimum for each kind, one that finishes easily could hide another that hardly
    // ever does.
    for (const int count : finished) EXPECT_GT(count, 100);
    // The documents went where the faults were: long numbers and objects of several keys.
    EXPECT_GT(longNumbers, 20);
    EXPECT_GT(repeatableKeys, 20);
}

// The masks at the edges: a key already written is not offered again, in any spelling; numbers
// stop where a double would leave the exact range.
TEST(KORVELFlashConstrainedCompletion, MasksRefuseRepeatedKeysAndOutOfRangeNumbers) {
    const std::vector<std::string> pieces = completionPieces();
    const auto vocabulary = vocabularyOf(pieces);
    // The search returns the first match. A spelling that is not in completionPieces would give
    // pieces.size(), which is the end of sequence id, so the literals below have to match the list
    // exactly.
    const auto id = [&](std::string_view piece) {
        return static_cast<std::int32_t>(std::find(pieces.begin(), pieces.end(), piece) - pieces.begin());
    };
    const auto decoderAfter = [&](const Grammar& grammar, const std::vector<std::string_view>& written) {
        Decoder decoder(vocabulary, grammar, {}, nullptr);
        // The pieces go through observe, so each has to be acceptable at its place; a refused one
        // throws.
        for (const auto piece : written) decoder.observe(id(piece));
        return decoder;
    };

    const Grammar anyObject(std::nullopt, nullptr);
    auto decoder = decoderAfter(anyObject, {"{\"a\":", "1", ","});
    auto mask = decoder.allowedTokenMask();
    EXPECT_FALSE(mask->contains(id("\"a\"")));
    EXPECT_FALSE(mask->contains(id("\"a\":")));
    EXPECT_FALSE(mask->contains(id("\"\\u0061\"")));
    EXPECT_TRUE(mask->contains(id("\"b\"")));
    // A bare quotation mark stays open, since the key it starts can still become something other
    // than a.
    EXPECT_TRUE(mask->contains(id("\"")));
    // Written piece by piece, the key is refused at its closing quotation mark.
    auto escaped = decoderAfter(anyObject, {"{\"a\":", "1", ",", "\"", "\\u00"});
    EXPECT_FALSE(escaped.allowedTokenMask()->contains(id("61\"")));
    // The decoder enforces the mask too: observing a refused token throws instead of being
    // accepted silently.
    EXPECT_EQ(test::thrownError<KORVELFlashError>([&] { escaped.observe(id("61\"")); })->code, "structured_output_token_invalid");
    // An escaped surrogate pair is the character it stands for.
    auto pair = decoderAfter(anyObject, {"{", "\"", "\xF0\x9F\x98\x80", "\"", ":", "1", ",", "\"", "\\uD83D", "\\uDE00"});
    // D83D and DE00 combine to U+1F600, the character the first key holds as four UTF-8 bytes, so
    // closing the string here would repeat that key.
    EXPECT_FALSE(pair.allowedTokenMask()->contains(id("\"")));
    // One more letter makes the key a different one, so the string may go on.
    EXPECT_TRUE(pair.allowedTokenMask()->contains(id("a")));
    // Each object has keys of its own, and one token may repeat a key it writes itself.
    auto nested = decoderAfter(anyObject, {"{\"a\":", "{"});
    // The inner object has just been opened and holds no key, so the outer a does not count
    // against it.
    EXPECT_TRUE(nested.allowedTokenMask()->contains(id("\"a\":")));
    EXPECT_TRUE(nested.allowedTokenMask()->contains(id("\"b\"")));
    EXPECT_FALSE(decoderAfter(anyObject, {"{"}).allowedTokenMask()->contains(id("\"x\":1,\"x\":")));
    EXPECT_TRUE(decoderAfter(anyObject, {"{"}).allowedTokenMask()->contains(id("\"a\":")));

    const Grammar integer(KORVELFlashJSON::parse(R"({"type":"integer"})"), nullptr);
    auto start = decoderAfter(integer, {});
    mask = start.allowedTokenMask();
    // 9007199254740991 is 2^53 - 1, the largest integer allowed. The next one, 2^53, is refused,
    // as is the 17-digit number above it.
    EXPECT_TRUE(mask->contains(id("9007199254740991")));
    EXPECT_FALSE(mask->contains(id("9007199254740992")));
    EXPECT_FALSE(mask->contains(id("12345678901234567")));
    // The limit is symmetric: a leading minus admits the same digits.
    EXPECT_TRUE(decoderAfter(integer, {"-"}).allowedTokenMask()->contains(id("9007199254740991")));
    // One more digit would give 90071992547409910, ten times past the limit.
    EXPECT_FALSE(decoderAfter(integer, {"9007199254740991"}).allowedTokenMask()->contains(id("0")));

    const Grammar number(KORVELFlashJSON::parse(R"({"type":"number"})"), nullptr);
    mask = decoderAfter(number, {}).allowedTokenMask();
    // 1e400 is beyond the largest double, about 1.8e308, and would not read as a finite number.
    EXPECT_FALSE(mask->contains(id("1e400")));
    mask = decoderAfter(number, {"1"}).allowedTokenMask();
    EXPECT_FALSE(mask->contains(id("e400")));
    // 1e308 is a finite double and 1e15 lies below 2^53, yet both are refused after a 1, so the
    // rule for exponents is tighter than the range of a double.
    EXPECT_FALSE(mask->contains(id("e308")));
    EXPECT_FALSE(mask->contains(id("e15")));
    EXPECT_TRUE(mask->contains(id("e-400")));  // 1e-400 reads as 0
    EXPECT_TRUE(mask->contains(id(".5")));
    // The exponent refused after 1 is open after 0, because 0e15 is still 0.
    EXPECT_TRUE(decoderAfter(number, {"0"}).allowedTokenMask()->contains(id("e15")));
}

// A finished document ends generation; a complete number does not, until nothing but whitespace
// may follow it.
TEST(KORVELFlashConstrainedCompletion, AcceptingIsNotFinishedWhileTheDocumentCanGrow) {
    const std::vector<std::string> pieces = completionPieces();
    const auto vocabulary = vocabularyOf(pieces);
    const auto id = [&](std::string_view piece) {
        return static_cast<std::int32_t>(std::find(pieces.begin(), pieces.end(), piece) - pieces.begin());
    };
    struct Case {
        const char* schema;
        std::vector<std::string_view> written;
        // Runs parallel to written: entry i is what finished() must return after piece i has been
        // observed.
        std::vector<bool> finishedAfterEach;
    };
    // A number such as 42 stays open because another digit may follow, and -0 can still become
    // -0.5. The largest integer is finished at once, since no digit fits after it. Strings,
    // literals and objects finish with their last character.
    const Case cases[] = {
        {R"({"type":"number"})", {"4", "2"}, {false, false}},
        {R"({"type":"number"})", {"3", ".", "1", "4"}, {false, false, false, false}},
        {R"({"type":"integer"})", {"9007199254740991"}, {true}},
        {R"({"type":"object","properties":{},"additionalProperties":false})", {"{", "}"}, {false, true}},
        {R"({"type":"object","properties":{"a":{"type":"integer"}},"additionalProperties":false})", {"{\"a\":", "1", "}"},
         {false, false, true}},
        {R"({"type":"string"})", {"\"a\""}, {true}},
        {R"({"type":"boolean"})", {"true"}, {true}},
        {R"({"type":"number"})", {"-0"}, {false}},
    };
    for (const Case& c : cases) {
        // Each case needs a fresh decoder, since observe advances its state.
        Decoder decoder(vocabulary, Grammar(KORVELFlashJSON::parse(c.schema), nullptr), {}, nullptr);
        for (std::size_t i = 0; i < c.written.size(); ++i) {
            decoder.observe(id(c.written[i]));
            EXPECT_EQ(decoder.finished(), c.finishedAfterEach[i]) << c.schema << " after " << c.written[i];
        }
        // Each sequence ends on a complete document, so the decoder must accept there even where
        // it is not finished.
        EXPECT_TRUE(decoder.accepting()) << c.schema;
    }
}

// A walk holds each state it meets once, so large enumerations and objects of many optional
// properties either fail when decoded or let a valid answer through, never mid-answer.
TEST(KORVELFlashConstrainedCompletion, LargeEnumerationsAndObjectsCompleteOrFailUpFront) {
    const auto vocabulary = fx::syntheticVocabulary();
    std::string values, properties;
    for (int i = 0; i < 1000; ++i) {
        // Counting from 1000 gives all the names four digits, so option_1000 to option_1999 share
        // a prefix and none is the beginning of another.
        values += std::string(i == 0 ? "" : ",") + "\"option_" + std::to_string(1000 + i) + "\"";
        properties += std::string(i == 0 ? "" : ",") + "\"p" + std::to_string(1000 + i) + "\":{\"type\":\"integer\"}";
        // The last round also closes the properties object and adds the next keyword, so the
        // schema text below needs just one more brace.
        if (i == 999) properties += "},\"additionalProperties\":false";
    }
    const std::pair<std::string, std::string> cases[] = {
        {"{\"enum\":[" + values + "]}", "\"option_1999\""},
        {"{\"type\":\"object\",\"properties\":{" + properties + "}", "{\"p1999\":7}"},
    };
    for (const auto& [schemaText, answer] : cases) {
        KORVELFlashRequest request;
        // The request is filled in directly instead of being decoded from text, so here
        // Decoder::make is the place where a schema can be refused.
        request.generation->responseFormat = KORVELFlashStructuredOutput{"json_schema", "answer", KORVELFlashJSON::parse(schemaText), true};
        std::optional<Decoder> decoder;
        try {
            decoder = Decoder::make(request, vocabulary, nullptr);
        } catch (const KORVELFlashError& error) {
            // Refusal is a permitted outcome, but with this code alone. Another error code fails
            // the test.
            EXPECT_EQ(error.code, "schema_complexity_exceeded") << answer;
            continue;
        }
        ASSERT_TRUE(decoder);
        for (const std::int32_t token : fx::greedyTokens(*vocabulary, answer)) {
            // Checked before observe, so an answer cut off halfway is reported at the exact token.
            // Both answers use the last entry, the one a truncated walk would lose first.
            ASSERT_TRUE(decoder->allowedTokenMask()->contains(token)) << answer;
            decoder->observe(token);
        }
        EXPECT_TRUE(decoder->finished()) << answer;
    }
}

// A schema too wide for one closure of the grammar is refused when the request is decoded; one
// just within completes a valid answer through the masks of the real vocabulary, its widest
// places (the enumeration's opening quote, the comma before the next property) included.
TEST(KORVELFlashConstrainedCompletion, SchemasTooWideForTheGrammarFailWhenDecodedAndTheRestComplete) {
    // The synthetic vocabulary stands in when the model fixtures are not configured, so the test
    // still runs on such a machine.
    const auto vocabulary = models::fixtures::fixturesConfigured() ? fx::qwen3Vocabulary(models::fixtures::qwen3TokenizerFolder())
                                                                   : fx::syntheticVocabulary();
    auto enumeration = [](int count) {
        std::string values;
        for (int i = 0; i < count; ++i) values += std::string(i == 0 ? "" : ",") + "\"v" + std::to_string(i) + "\"";
        // The single property is required, so the walk has to enter the enumeration and cannot
        // close the object early.
        return R"({"type":"object","properties":{"country":{"enum":[)" + values + R"(]}},"required":["country"],"additionalProperties":false})";
    };
    auto optional = [](int count) {
        // No property is required, so after each comma any property not yet written may follow.
        // This is what makes the closure wide.
        std::string properties;
        for (int i = 0; i < count; ++i) properties += std::string(i == 0 ? "" : ",") + "\"p" + std::to_string(i) + "\":{\"type\":\"string\"}";
        return R"({"type":"object","properties":{)" + properties + R"(},"additionalProperties":false})";
    };
    struct Case {
        std::string schema;
        std::string answer;  // empty: refused when decoded
    };
    // The limits lie between the paired counts: 4000 enumeration values pass and 8000 do not, 1000
    // optional properties pass and 4000 do not. The answers use the last value, and the first and
    // last property with 998 skipped between them.
    const Case cases[] = {
        {enumeration(4000), R"({"country":"v3999"})"},
        {enumeration(8000), ""},
        {optional(1000), R"({"p0":"a","p999":"b"})"},
        {optional(4000), ""},
    };
    for (const Case& c : cases) {
        // schemaJSON carries the schema as a string, not as a nested object, so dump() is needed
        // to quote it and escape its quotation marks.
        const std::string configuration = R"({"responseFormat":{"kind":"json_schema","name":"answer","schemaJSON":)" +
                                          nlohmann::json(c.schema).dump() + "}}";
        std::optional<KORVELFlashRequest> request;
        std::string code;
        try {
            request = KORVELFlashRequest::decodeConfiguration(configuration, {}, nullptr);
        } catch (const KORVELFlashError& error) {
            // Stays empty when decoding succeeds, so an unexpected acceptance also fails the
            // comparison below.
            code = error.code;
        }
        if (c.answer.empty()) {
            // The message is cut to 80 characters because these schemas run to thousands of
            // entries.
            EXPECT_EQ(code, "schema_state_complexity_exceeded") << c.schema.substr(0, 80);
            continue;
        }
        ASSERT_TRUE(request) << code;
        auto decoder = Decoder::make(*request, vocabulary, nullptr);
        ASSERT_TRUE(decoder);
        for (const std::int32_t token : fx::greedyTokens(*vocabulary, c.answer)) {
            ASSERT_TRUE(decoder->allowedTokenMask()->contains(token)) << c.answer;
            decoder->observe(token);
        }
        // A token that passes each mask is not proof of a whole document, so the end state is
        // checked as well.
        EXPECT_TRUE(decoder->finished()) << c.answer;
    }
}
