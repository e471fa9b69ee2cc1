/*
 * Exercises the constrained decoder through small hand-made vocabularies, where the id of a piece
 * is its position in a list. A test usually brings a decoder to a state, either by observing
 * tokens or by starting it from a grammar state, and then compares the tokens its mask offers, or
 * the error code it throws, with a known answer. The exactness tests take that answer from a
 * brute-force reference over many cut points of random documents. Copies of a decoder share one
 * mask cache but move through the grammar separately, which the cache and nesting tests rely on.
 */
#include <gtest/gtest.h>

#include "KORVELBrightArcFixtures/ConstrainedDecodingFixtures.h"
#include "KORVELBrightArcNative/KORVELFlashConstrainedDecoder.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELCore/StructuredOutput/KORVELFlashJSONSchema.h"
#include "KORVELModelFixtures/ModelFixtures.h"
#include "KORVELTestSupport/ThrownError.h"
#include "KORVELTokenizers/ByteLevelAlphabet.h"

using namespace korvel;
using namespace korvel::brightarc;
namespace fx = korvel::brightarc::fixtures;
using Decoder = KORVELFlashConstrainedDecoder;

namespace {

// The schema has one optional string property. `strict` has three states because an absent value
// is tested beside an explicit false.
KORVELFlashFunction tool(std::string name, std::optional<bool> strict) {
    return {std::move(name), "",
            KORVELFlashJSON::parse(R"({"type":"object","additionalProperties":false,"properties":{"q":{"type":"string"}}})"),
            strict};
}

// An operation that throws nothing gives an empty optional, so comparing the result with a code
// also fails when no error came.
std::optional<std::string> codeOf(const std::function<void()>& operation) {
    const auto error = test::thrownError<KORVELFlashError>(operation);
    return error ? std::optional(error->code) : std::nullopt;
}

// A byte-level vocabulary of the given pieces (ids in order), and `eos` ids after them.
std::shared_ptr<const KORVELFlashVocabulary> vocabularyOf(const std::vector<std::string>& pieces, int eosCount = 2) {
    // With four pieces and the default `eosCount`, ids 0 to 3 are the pieces, 4 and 5 end the
    // sequence, and the size is 6.
    std::vector<std::string> entries;
    for (const auto& piece : pieces) {
        std::string entry;
        // The vocabulary is declared byte-level, so pieces must be stored in that alphabet's
        // spelling. A raw space or quote passed in by a test is mapped here.
        tokenizers::ByteLevelAlphabet::shared().encode(piece, entry);
        entries.push_back(entry);
    }
    std::set<std::int32_t> eos;
    for (int i = 0; i < eosCount; ++i) eos.insert(static_cast<std::int32_t>(pieces.size()) + i);
    // The lookup captures `entries` by value, because the vocabulary may call it after this
    // function has returned.
    return std::make_shared<const KORVELFlashVocabulary>(
        static_cast<std::int64_t>(pieces.size()) + eosCount, KORVELFlashVocabularyModel::byteLevel, eos,
        [entries](std::int32_t id) -> std::optional<std::string> {
            // End-of-sequence ids lie past the entries and have no piece. A negative id becomes a
            // huge unsigned value and takes the same way out.
            if (static_cast<std::size_t>(id) >= entries.size()) return std::nullopt;
            return entries[static_cast<std::size_t>(id)];
        },
        nullptr);
}

// The piece has to be in the list. A missing one yields `pieces.size()`, which is the id
// `vocabularyOf` gives to the first end of sequence.
std::int32_t idOf(const std::vector<std::string>& pieces, std::string_view piece) {
    return static_cast<std::int32_t>(std::find(pieces.begin(), pieces.end(), piece) - pieces.begin());
}

std::vector<std::int32_t> idsOf(const std::vector<std::string>& pieces, std::vector<std::string_view> wanted) {
    std::vector<std::int32_t> ids;
    for (const auto piece : wanted) ids.push_back(idOf(pieces, piece));
    // `allowedTokenIDs` is compared as a whole vector in ascending order, so the wanted ids are
    // sorted and a caller may name them in any order.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Starts the decoder directly in the state after `prefix`, without observing tokens. This reaches
// states in the middle of a token, such as a cut inside a key.
Decoder decoderAt(std::shared_ptr<const KORVELFlashVocabulary> vocabulary, const KORVELFlashJSONGrammar& grammar,
                  std::string_view prefix, bool thinking = false, std::size_t suffix = 0, std::uint64_t cacheBytes = Decoder::maximumCacheBytes) {
    Decoder::Start start;
    start.thinking = thinking;
    start.thinkingSuffix = suffix;
    start.state = fx::stateAfter(grammar, prefix);
    start.cacheBytes = cacheBytes;
    return Decoder(std::move(vocabulary), grammar, start, nullptr);
}

}  // namespace

TEST(KORVELFlashConstrainedDecoder, SchemaFollowsToolChoiceAndResponseFormat) {
    const auto envelopeOf = [](std::vector<KORVELFlashFunction> tools, std::string choice) {
        return KORVELFlashJSONSchema::toolEnvelope(tools, choice, true, nullptr);
    };
    KORVELFlashRequest request;
    request.tools = std::vector{tool("a", true)};
    request.generation->toolChoice = "auto";
    EXPECT_EQ(Decoder::schema(request, nullptr), (Decoder::Constraint{true, envelopeOf({tool("a", true)}, "auto")}));
    // An explicit false and an absent `strict` both leave the output unconstrained.
    for (const auto strict : {std::optional<bool>(false), std::optional<bool>()}) {
        request.tools = std::vector{tool("a", strict)};
        EXPECT_EQ(Decoder::schema(request, nullptr), Decoder::Constraint{});
    }

    request.tools = std::vector{tool("a", true), tool("b", true)};
    // Naming a function narrows the envelope to that tool, so `a` drops out although it is strict
    // too. A name that matches no tool gives no constraint instead of an error.
    request.generation->toolChoice = "function:b";
    EXPECT_EQ(Decoder::schema(request, nullptr), (Decoder::Constraint{true, envelopeOf({tool("b", true)}, "function:b")}));
    request.generation->toolChoice = "function:c";
    EXPECT_EQ(Decoder::schema(request, nullptr), Decoder::Constraint{});

    const auto arraySchema = KORVELFlashJSON::parse(R"({"type":"array","items":{"type":"string"}})");
    request.generation->responseFormat = KORVELFlashStructuredOutput{"json_schema", std::nullopt, arraySchema, true};
    request.generation->toolChoice = "auto";
    // A strict tool under "auto" and a response format would both claim the output, so the pair is
    // refused. With "none" the tools no longer count and the format's schema stands alone.
    EXPECT_EQ(codeOf([&] { Decoder::schema(request, nullptr); }), "conflicting_output_constraints");
    request.generation->toolChoice = "none";
    EXPECT_EQ(Decoder::schema(request, nullptr), (Decoder::Constraint{true, arraySchema}));
    // For "json_object" the attached schema is ignored: the result is constrained but carries no
    // schema, which means any object.
    request.generation->responseFormat = KORVELFlashStructuredOutput{"json_object", std::nullopt, arraySchema, true};
    EXPECT_EQ(Decoder::schema(request, nullptr), (Decoder::Constraint{true, std::nullopt}));

    // Without generation settings there is nothing to constrain, and `make` returns an empty
    // result instead of a decoder that allows everything.
    request.generation.reset();
    EXPECT_EQ(Decoder::schema(request, nullptr), Decoder::Constraint{});
    EXPECT_FALSE(Decoder::make(request, vocabularyOf({"{"}), nullptr));
}

TEST(KORVELFlashConstrainedDecoder, ThinkingLeavesOutputFreeUntilItsEnd) {
    // The pieces split and overrun the closing marker in different places, so a token may end the
    // thinking and start the document at once.
    const std::vector<std::string> pieces = {"{", "}", "\"", "a", "</think>", "</think>{", "</think>[", "</th", "ink>",
                                             "ink>{", "ink>]", ">{", "hello", "<", "<think>x"};
    const auto vocabulary = vocabularyOf(pieces);
    KORVELFlashRequest request;
    request.generation->responseFormat = KORVELFlashStructuredOutput{"json_object", std::nullopt, std::nullopt, true};
    request.generation->enableThinking = true;
    auto decoder = *Decoder::make(request, vocabulary, nullptr);
    EXPECT_TRUE(decoder.thinking());

    // Everything with a piece, but not "</think>[" (a document cannot start with "[") and no end
    // of sequence.
    std::vector<std::int32_t> all;
    for (std::size_t id = 0; id < pieces.size(); ++id) {
        // "ink>]" stays in the list here: with no "</th" before it, it is plain thinking text.
        if (pieces[id] != "</think>[") all.push_back(static_cast<std::int32_t>(id));
    }
    EXPECT_EQ(decoder.allowedTokenIDs(), all);

    decoder.observe(idOf(pieces, "</th"));
    // The four bytes of "</th" are the part of "</think>" matched so far, and the next token is
    // judged as a continuation of them.
    EXPECT_EQ(decoder.thinkingSuffixLength(), 4u);
    auto ids = decoder.allowedTokenIDs();
    // Joined to "</th", this piece completes the marker and then opens the document with "]", so
    // it is now refused. "ink>{" goes on with a legal first byte.
    EXPECT_FALSE(std::count(ids.begin(), ids.end(), idOf(pieces, "ink>]")));
    EXPECT_TRUE(std::count(ids.begin(), ids.end(), idOf(pieces, "ink>{")));
    decoder.observe(idOf(pieces, "ink>"));
    EXPECT_FALSE(decoder.thinking());
    // The document has started with nothing written, so thinking text such as "hello" is no longer
    // offered.
    EXPECT_EQ(decoder.allowedTokenIDs(), idsOf(pieces, {"{"}));

    decoder.observe(idOf(pieces, "{"));
    // The refused end of sequence leaves the state as it was: the "}" observed next still
    // completes the object.
    EXPECT_EQ(codeOf([&] { decoder.observe(static_cast<std::int32_t>(pieces.size())); }), "structured_output_incomplete");
    decoder.observe(idOf(pieces, "}"));
    EXPECT_TRUE(decoder.accepting());
    // Complete: only the end of sequence can follow, in sorted place.
    EXPECT_EQ(decoder.allowedTokenIDs(), (std::vector<std::int32_t>{static_cast<std::int32_t>(pieces.size()),
                                                                     static_cast<std::int32_t>(pieces.size()) + 1}));
    decoder.observe(static_cast<std::int32_t>(pieces.size()));
}

TEST(KORVELFlashConstrainedDecoder, RefusalsCarryTheirCodes) {
    const std::vector<std::string> pieces = {"{", "a", "{\"", "b\""};
    const auto vocabulary = vocabularyOf(pieces);
    const KORVELFlashJSONGrammar grammar(std::nullopt, nullptr);
    auto decoder = decoderAt(vocabulary, grammar, "");
    EXPECT_EQ(codeOf([&] { decoder.observe(static_cast<std::int32_t>(pieces.size())); }), "structured_output_incomplete");
    // The vocabulary has six ids, so -1 and 1000 both lie outside it. That code differs from the
    // one for "a", a known token which cannot start a document.
    EXPECT_EQ(codeOf([&] { decoder.observe(-1); }), "structured_output_token_unavailable");
    EXPECT_EQ(codeOf([&] { decoder.observe(1000); }), "structured_output_token_unavailable");
    EXPECT_EQ(codeOf([&] { decoder.observe(idOf(pieces, "a")); }), "structured_output_token_invalid");
    // The four refusals above did not move the decoder, so it still stands at the start and takes
    // the bracket.
    decoder.observe(idOf(pieces, "{"));
    // After "{" only whitespace, '"' or '}' may follow, and no piece starts so.
    EXPECT_EQ(codeOf([&] { decoder.allowedTokenMask(); }), "structured_output_no_valid_token");

    std::stop_source stop;
    Decoder cancelled(vocabulary, grammar, {}, nullptr, stop.get_token());
    // The stop comes after construction, so it is the mask call itself that has to notice it.
    stop.request_stop();
    EXPECT_THROW(cancelled.allowedTokenMask(), CancellationError);
}

TEST(KORVELFlashConstrainedDecoder, AsksTheGuardOnceForTheWalkAndTheMaskItKeeps) {
    const std::vector<std::string> pieces = {"{", "}", " "};
    const auto vocabulary = vocabularyOf(pieces);
    std::vector<std::uint64_t> asked;
    Decoder decoder(vocabulary, KORVELFlashJSONGrammar(std::nullopt, nullptr), {},
                    [&](std::uint64_t bytes) { asked.push_back(bytes); });
    const auto first = decoder.allowedTokenMask();
    // Three pieces and two end-of-sequence ids make a mask of 5 tokens. The walk's headroom and
    // the kept mask are asked for as one sum, in a single call.
    EXPECT_EQ(asked, (std::vector<std::uint64_t>{Decoder::walkHeadroomBytes + KORVELFlashTokenMask::storageBytes(5)}));
    const auto copy = decoder;  // copies share the cache
    auto other = copy;
    EXPECT_EQ(other.allowedTokenMask(), first);
    // The second mask came from the shared cache, so the guard was not asked again.
    EXPECT_EQ(asked.size(), 1u);
}

namespace {

// Every mask of `decoder`'s states against the brute-force reference, computed and then cached.
void expectExact(const std::shared_ptr<const KORVELFlashVocabulary>& vocabulary, const KORVELFlashJSONGrammar& grammar,
                 const std::string& prefix, bool thinking, std::size_t suffix, const std::string& label) {
    const auto state = fx::stateAfter(grammar, prefix);
    // This assertion leaves only this helper. The calling loop goes on to its next cut.
    ASSERT_TRUE(state) << label;
    const auto expected = fx::bruteForceAllowed(*vocabulary, grammar, *state, thinking, suffix);
    auto decoder = decoderAt(vocabulary, grammar, prefix, thinking, suffix);
    // A state that no token can continue must be reported by an error, not by an empty mask.
    if (expected.empty()) {
        EXPECT_EQ(codeOf([&] { decoder.allowedTokenMask(); }), "structured_output_no_valid_token") << label;
        return;
    }
    // The first call computes the mask and the later one reads it from the cache, so both paths
    // are held to the same reference.
    const auto computed = decoder.allowedTokenIDs();
    EXPECT_EQ(computed.size(), expected.size()) << label;
    // Comparing inside EXPECT_TRUE keeps a failure down to the label instead of printing two long
    // id lists.
    EXPECT_TRUE(computed == expected) << label;
    EXPECT_TRUE(decoder.allowedTokenIDs() == expected) << label << " (cached)";
}

void expectExactOverStates(const std::shared_ptr<const KORVELFlashVocabulary>& vocabulary, fx::GrammarKind kind,
                           std::uint64_t seed) {
    const KORVELFlashJSONGrammar grammar = fx::makeGrammar(kind);
    std::mt19937_64 random(seed);
    int cuts = 0;
    // Five cuts per document make ten documents for the 50 cuts.
    while (cuts < 50) {
        const std::string document = fx::randomDocument(kind, random, 400);
        // The whole document must be legal first, since only then is every prefix cut from it a
        // state the grammar can reach.
        ASSERT_TRUE(fx::stateAfter(grammar, document)) << document;
        for (int i = 0; i < 5; ++i, ++cuts) {
            // The `+ 1` lets a cut fall at the very end, where the document is complete, as well
            // as at 0.
            const std::size_t at = static_cast<std::size_t>(random() % (document.size() + 1));
            expectExact(vocabulary, grammar, document.substr(0, at), false, 0,
                        std::string(fx::name(kind)) + " cut at " + std::to_string(at) + " of " + document);
        }
    }
    for (const auto& measured : fx::measuredStates()) {
        if (measured.grammar == kind) {
            expectExact(vocabulary, grammar, measured.prefix, measured.thinking, measured.thinkingSuffix, measured.label);
        }
    }
    if (kind == fx::GrammarKind::generic) {
        // The marker "</think>" has 8 bytes, so a partial match is 0 to 7 bytes long. A match of 8
        // would already have ended the thinking.
        for (std::size_t suffix = 0; suffix < 8; ++suffix) {
            expectExact(vocabulary, grammar, "", true, suffix, "thinking suffix " + std::to_string(suffix));
        }
    }
}

// Returns null instead of skipping by itself, because GTEST_SKIP returns from the function it
// stands in and must therefore be used in the test body.
std::shared_ptr<const KORVELFlashVocabulary> qwen3OrSkip() {
    if (!models::fixtures::fixturesConfigured()) return nullptr;
    return fx::qwen3Vocabulary(models::fixtures::qwen3TokenizerFolder());
}

}  // namespace

TEST(KORVELFlashConstrainedDecoderExactness, SyntheticGenericGrammar) {
    expectExactOverStates(fx::syntheticVocabulary(), fx::GrammarKind::generic, 1);
}
TEST(KORVELFlashConstrainedDecoderExactness, SyntheticSchema) {
    expectExactOverStates(fx::syntheticVocabulary(), fx::GrammarKind::schema, 2);
}
TEST(KORVELFlashConstrainedDecoderExactness, SyntheticToolEnvelope) {
    expectExactOverStates(fx::syntheticVocabulary(), fx::GrammarKind::envelope, 3);
}
TEST(KORVELFlashConstrainedDecoderExactness, Qwen3GenericGrammar) {
    const auto vocabulary = qwen3OrSkip();
    if (!vocabulary) GTEST_SKIP() << "no fixtures";
    expectExactOverStates(vocabulary, fx::GrammarKind::generic, 4);
}
TEST(KORVELFlashConstrainedDecoderExactness, Qwen3Schema) {
    const auto vocabulary = qwen3OrSkip();
    if (!vocabulary) GTEST_SKIP() << "no fixtures";
    expectExactOverStates(vocabulary, fx::GrammarKind::schema, 5);
}
TEST(KORVELFlashConstrainedDecoderExactness, Qwen3ToolEnvelope) {
    const auto vocabulary = qwen3OrSkip();
    if (!vocabulary) GTEST_SKIP() << "no fixtures";
    expectExactOverStates(vocabulary, fx::GrammarKind::envelope, 6);
}

TEST(KORVELFlashConstrainedDecoderExactness, TwoCachedMasksCycledOverThreeStates) {
    const auto vocabulary = fx::syntheticVocabulary();
    const KORVELFlashJSONGrammar grammar = fx::makeGrammar(fx::GrammarKind::generic);
    // Three different states: inside a string, before a value, and inside a number that may go on.
    const std::string prefixes[] = {"{\"a\":\"", "{\"a\":", "{\"a\":1"};
    std::vector<std::vector<std::int32_t>> expected;
    for (const auto& prefix : prefixes) expected.push_back(fx::bruteForceAllowed(*vocabulary, grammar, *fx::stateAfter(grammar, prefix), false, 0));
    // Room for two masks while three states take turns, so not all can stay cached and some must
    // be computed again with the same result.
    const std::uint64_t twoMasks = 2 * KORVELFlashTokenMask::storageBytes(vocabulary->size());
    // One cache shared by three decoders, each standing in one state.
    auto first = decoderAt(vocabulary, grammar, "{", false, 0, twoMasks);
    std::vector<Decoder> decoders;
    for (const auto& prefix : prefixes) {
        // Copying is what shares the cache. Three calls to `decoderAt` would give three separate
        // caches, and nothing would compete for the room.
        auto decoder = first;
        for (const char c : prefix.substr(1)) {
            const auto& nodes = vocabulary->nodes();
            // Observe the single-byte token of each further byte.
            for (std::uint32_t child = nodes[0].firstChild; child < nodes[0].firstChild + nodes[0].childCount; ++child) {
                if (vocabulary->byteOf(child) == static_cast<std::uint8_t>(c)) decoder.observe(vocabulary->tokensAt(nodes[child])[0]);
            }
        }
        decoders.push_back(decoder);
    }
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(decoders[i].allowedTokenIDs() == expected[i]) << round << " " << i;
    }
}

// A model that keeps opening arrays under json_object is refused the bracket where the state
// would pass the grammar's limits, and can still close everything it opened. A token that writes
// several brackets past the limit at once is refused as a whole, and observing one anyway is a
// refused byte, not a failed request.
TEST(KORVELFlashConstrainedDecoder, NestingDeeperThanTheGrammarCanFollowIsNeverOffered) {
    const std::vector<std::string> pieces = {"{\"a\":", "[", "]", "}", "[[[[", "\"x\""};
    const auto vocabulary = vocabularyOf(pieces);
    KORVELFlashRequest request;
    request.generation->responseFormat = KORVELFlashStructuredOutput{"json_object", std::nullopt, std::nullopt, true};
    auto decoder = *Decoder::make(request, vocabulary, nullptr);
    decoder.observe(idOf(pieces, "{\"a\":"));
    std::size_t depth = 0;
    for (;; ++depth) {
        ASSERT_LT(depth, 100000u) << "the bracket was never refused";
        const auto ids = decoder.allowedTokenIDs();
        // Leaving before the observe makes `depth` the exact number of brackets taken, which the
        // closing loop below depends on.
        if (!std::count(ids.begin(), ids.end(), idOf(pieces, "["))) break;
        decoder.observe(idOf(pieces, "["));
    }
    EXPECT_GT(depth, 96u) << "json_object nests as deep as the grammar can follow";
    const auto atLimit = decoder.allowedTokenIDs();
    // At the limit a closing bracket and a plain value remain on offer, since neither nests
    // deeper.
    EXPECT_TRUE(std::count(atLimit.begin(), atLimit.end(), idOf(pieces, "]")));
    EXPECT_TRUE(std::count(atLimit.begin(), atLimit.end(), idOf(pieces, "\"x\"")));
    EXPECT_FALSE(std::count(atLimit.begin(), atLimit.end(), idOf(pieces, "[[[[")));
    // The refused bracket is tried on a copy, so the decoder that goes on to close the document is
    // not involved.
    EXPECT_EQ(codeOf([&] { Decoder copy = decoder; copy.observe(idOf(pieces, "[")); }), "structured_output_token_invalid");

    for (std::size_t i = 0; i < depth; ++i) {
        const auto ids = decoder.allowedTokenIDs();
        ASSERT_TRUE(std::count(ids.begin(), ids.end(), idOf(pieces, "]"))) << "at " << i;
        decoder.observe(idOf(pieces, "]"));
    }
    // The object opened by the first token lies outside the counted arrays and needs its own
    // closing bracket.
    decoder.observe(idOf(pieces, "}"));
    EXPECT_TRUE(decoder.accepting());
}

// Whatever a model writes, following the mask with random choices among deep nesting and values,
// it never meets the grammar's complexity error: each mask either offers a way on or the document
// closes.
TEST(KORVELFlashConstrainedDecoder, RandomDeepDocumentsNeverPassTheGrammarsLimitsMidAnswer) {
    // No comma: a repeated key, which the mask refuses, would otherwise be the only way on.
    const std::vector<std::string> pieces = {"{\"a\":", "[", "[[", "[[[[[[[[", "{\"k\":", "]", "]]", "}", "1", "\"s\"", "null"};
    const auto vocabulary = vocabularyOf(pieces);
    KORVELFlashRequest request;
    request.generation->responseFormat = KORVELFlashStructuredOutput{"json_object", std::nullopt, std::nullopt, true};
    std::mt19937_64 random(20261228);
    // The generator is shared by the four documents, so each continues the random sequence where
    // the one before stopped.
    for (int document = 0; document < 4; ++document) {
        SCOPED_TRACE("document " + std::to_string(document));
        auto decoder = *Decoder::make(request, vocabulary, nullptr);
        decoder.observe(idOf(pieces, "{\"a\":"));
        // Mostly opening at first, mostly closing later, so that each document reaches the limit.
        for (int step = 0; step < 20000 && !decoder.accepting(); ++step) {
            std::vector<std::int32_t> ids;
            try {
                ids = decoder.allowedTokenIDs();
            } catch (const KORVELFlashError& error) {
                FAIL() << error.code << " at step " << step;
            }
            // End-of-sequence ids start at `pieces.size()`. With them removed, an unfinished
            // document has to offer a real piece to go on with.
            ids.erase(std::remove_if(ids.begin(), ids.end(), [&](std::int32_t id) { return id >= static_cast<std::int32_t>(pieces.size()); }),
                      ids.end());
            ASSERT_FALSE(ids.empty());
            std::vector<std::int32_t> preferred;
            const bool opening = step < 2500;
            for (const std::int32_t id : ids) {
                const char first = pieces[static_cast<std::size_t>(id)][0];
                // While opening, this picks the pieces that start with a bracket or brace.
                // Afterwards it picks the others: values and closers.
                if (opening == (first == '[' || first == '{')) preferred.push_back(id);
            }
            // About one step in eight chooses among all allowed tokens, which mixes closers into
            // the opening phase and openers into the closing one. Both vectors are non-empty when
            // drawn from.
            const auto& choices = preferred.empty() || random() % 8 == 0 ? ids : preferred;
            decoder.observe(choices[random() % choices.size()]);
        }
        EXPECT_TRUE(decoder.accepting()) << "the document did not close";
    }
}
