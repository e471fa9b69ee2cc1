// The generation loop over scripted passes: admission, the prompt's chunks, each way a generation
// ends, the runtime left clean, shaping and the vocabulary slot.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "BrightArcExecutorTestSupport.h"
#include "KORVELArray/Creation.h"
#include "KORVELBrightArcFixtures/BrightArcTokenizer.h"
#include "KORVELBrightArcNative/KORVELFlashGenerationLoop.h"
#include "KORVELBrightArcNative/KORVELFlashOutputShaping.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELTestSupport/ThrownError.h"
#include "KORVELTokenizers/ByteLevelAlphabet.h"

namespace korvel::brightarc::test {
namespace {

using korvel::test::thrownError;
using Loop = KORVELFlashGenerationLoop;
using Stage = RuntimeRequestProgressStage;
using Stop = RuntimeGenerationStopReason;
using Units = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The width of a logits row, and the factor in the byte count that the last test's guard refuses.
constexpr std::int64_t vocabulary = 248320;
constexpr std::int32_t imEnd = fixtures::imEndTokenID;

// Gives an empty optional when nothing was thrown, so a comparison with a code fails in that case
// too.
template <class Operation>
std::optional<std::string> refusal(Operation&& operation) {
    const auto error = thrownError<KORVELFlashError>(operation);
    return error ? std::optional(error->code) : std::nullopt;
}

const KORVELTokenizer& fixtureTokenizer() {
    // Built once and kept for the whole run, because `ScriptedRuntime::tokenizer` hands out a
    // reference to it.
    static const KORVELTokenizer tokenizer = KORVELTokenizer::fromContents(
        fixtures::brightArcTokenizerJSON().dump(), fixtures::brightArcTokenizerConfigurationJSON().dump(), "");
    return tokenizer;
}

// The id of one raw byte.
std::int32_t byteToken(unsigned char byte) {
    // Goes through the byte-level alphabet, so half of a UTF-8 character such as 0xC3 can be
    // scripted as a token of its own.
    return *fixtureTokenizer().tokenToID(tokenizers::ByteLevelAlphabet::shared().character(byte));
}
std::vector<std::int32_t> spelled(std::string_view text) { return fixtureTokenizer().encode(text); }

// Passes that return logits choosing the scripted tokens in turn (10 for the chosen id, 0 for the
// rest), and a record of every call.
class ScriptedRuntime final : public KORVELFlashGenerationRuntime {
public:
    // Indexed by the number of `forward` calls. The first entry is therefore chosen by the pass
    // that ends the prompt, not by the first pass after it.
    std::vector<std::int32_t> script;
    std::vector<std::string> calls;
    // Requests begun and not yet ended. The tests expect it to be empty after a failure as well.
    std::set<UUID> open;
    std::int64_t limit = 4096;

    void beginRequest(const UUID& id) override {
        calls.push_back("begin");
        open.insert(id);
    }
    void endRequest(const UUID& id) override {
        calls.push_back("end");
        open.erase(id);
    }
    void bindMedia(const UUID&, const BrightArcVisionPrompt44&, const std::vector<BrightArcVisionInput44>& inputs, const BeforeAllocation&,
                   const SafetyCheck& safetyCheck, const MediaProgress& onProgress, std::stop_token) override {
        calls.push_back("bind");
        safetyCheck();
        const auto total = static_cast<std::int64_t>(inputs.size());
        // Reports the start as well as each finished input: two inputs give (0, 2), (1, 2) and (2,
        // 2).
        for (std::int64_t done = 0; done <= total; ++done) onProgress(done, total);
    }
    void prefill(const std::vector<std::int64_t>& tokens, const UUID&, const SafetyCheck& safetyCheck, std::stop_token) override {
        // The check comes before the record, so a pass it refuses by throwing leaves no entry in
        // `calls`.
        safetyCheck();
        calls.push_back("prefill " + std::to_string(tokens.size()));
    }
    mx::Array forward(const std::vector<std::int64_t>& tokens, const UUID&, const SafetyCheck& safetyCheck, std::stop_token) override {
        safetyCheck();
        calls.push_back("forward " + std::to_string(tokens.size()));
        std::vector<float> row(vocabulary, 0.0f);
        // Past the end of the script the row stays all zero, and no token stands out.
        if (forwards_ < script.size()) row[static_cast<std::size_t>(script[forwards_])] = 10;
        ++forwards_;
        return mx::Array(row, mx::Shape{1, vocabulary});
    }
    const KORVELTokenizer& tokenizer() const override { return fixtureTokenizer(); }
    const std::vector<std::int64_t>& eosTokenIDs() const override { return eos_; }
    std::int64_t contextLimit() const override { return limit; }

    // Passes are told apart by their size, so the prompt's last chunk must be longer than one
    // token. The prompts of 5 used with it appear as "forward 5".
    std::size_t passesAfterPrompt() const {
        return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c == "forward 1"; }));
    }

private:
    std::vector<std::int64_t> eos_{248044, 248046};
    // Runs on across generations. Assigning a fresh runtime starts the script over, while clearing
    // `calls` does not.
    std::size_t forwards_ = 0;
};

struct Recorded {
    std::vector<KORVELFlashOutputShaping::Chunk> chunks;
    std::vector<RuntimeRequestProgress> progress;

    // Joins the streamed text alone. Text carried inside an update's segments is not part of it,
    // so tests look at that separately.
    std::string text() const {
        std::string joined;
        for (const auto& chunk : chunks) joined += chunk.text;
        return joined;
    }
    // Keeps the order of arrival, so a comparison checks the sequence of the reports as well as
    // their numbers.
    Units units(Stage stage) const {
        Units out;
        for (const auto& p : progress) {
            if (p.stage == stage) out.emplace_back(p.completedUnits, p.totalUnits);
        }
        return out;
    }
};

struct KORVELFlashGenerationLoopTests : ::testing::Test {
    TaskRunner runner;
    ScriptedRuntime runtime;
    // Outlives a single generation, so a test can see whether the loop filled it and whether the
    // next generation used it again.
    std::shared_ptr<const KORVELFlashVocabulary> vocabularySlot;
    GuardLog guard;
    Recorded recorded;
    // Shared by the generations of one test, so a test that cancels does it in its last
    // generation.
    std::shared_ptr<KORVELFlashCancellation> cancellation = std::make_shared<KORVELFlashCancellation>();
    std::function<void(const std::string&)> onText;

    static std::shared_ptr<KORVELFlashPrepared> prepared(std::int64_t promptTokens, KORVELFlashRequest request = greedy()) {
        auto made = std::make_shared<KORVELFlashPrepared>();
        made->request = std::move(request);
        // The ids run from 0 to 89 and repeat, so a prompt of any length uses small, ordinary ids.
        for (std::int64_t i = 0; i < promptTokens; ++i) made->tokens.push_back(static_cast<std::int32_t>(i % 90));
        return made;
    }
    static KORVELFlashRequest greedy() {
        KORVELFlashRequest request;
        // Temperature 0 takes the highest logit, which makes the scripted 10 win over the zeros
        // without chance.
        request.temperature = 0;
        return request;
    }

    RuntimeGenerationMetrics generate(std::shared_ptr<KORVELFlashPrepared> input, std::int64_t maxTokens, std::int64_t chunkSize = 32,
                                      KORVELFlashExecutor::BeforeNextToken beforeNextToken = {},
                                      std::optional<KORVELReasoningOutputContract> contract = std::nullopt) {
        // The executor and the callbacks' captures must live until the generation ends. Awaiting
        // the result here, before returning, ensures that.
        Loop::Executor executor{runtime, 9, vocabularySlot, guard.guard()};
        KORVELFlashExecutor::ProgressCallback onProgress = [this](RuntimeRequestProgress progress) -> Task<void> {
            recorded.progress.push_back(progress);
            co_return;
        };
        KORVELFlashExecutor::ChunkCallback onChunk = [this](std::string text, std::optional<RuntimeReasoningOutputUpdate> update) -> Task<void> {
            recorded.chunks.push_back({text, update});
            // Called after the chunk is recorded, so a test that cancels from here still finds
            // that chunk in the record.
            if (onText) onText(text);
            co_return;
        };
        return runner.await(Loop::run(executor, std::move(input), UUID::random(), maxTokens, cancellation, std::move(contract), chunkSize,
                                      std::move(beforeNextToken), std::move(onProgress), std::move(onChunk)));
    }
};

TEST_F(KORVELFlashGenerationLoopTests, AdmitsOnlyWhatFitsBeforeTouchingTheRuntime) {
    EXPECT_EQ(refusal([&] { generate(prepared(10), 0); }), "context_exceeded");
    // 3997 prompt tokens and 100 to generate make 4097, one more than the limit of 4096. The
    // accepted case below fills it exactly.
    EXPECT_EQ(refusal([&] { generate(prepared(4096 - 100 + 1), 100); }), "context_exceeded");
    // One below and one above the default of 32 are both refused, so the size is not rounded.
    EXPECT_EQ(refusal([&] { generate(prepared(10), 3, 31); }), "unqualified_prefill_chunk");
    EXPECT_EQ(refusal([&] { generate(prepared(10), 3, 33); }), "unqualified_prefill_chunk");
    EXPECT_TRUE(runtime.calls.empty());
    EXPECT_TRUE(guard.requests().empty());

    runtime.script = {1, 2, 3};
    EXPECT_EQ(generate(prepared(4096 - 100), 100).promptTokenCount, 4096 - 100);
    // The first request to the guard covers the tokens to come: 100 of them at 9 * 8 bytes is
    // 7200.
    EXPECT_EQ(guard.requests().front(), 100u * 9 * 8);
    const std::size_t before = guard.requests().size();
    runtime.script = {1};
    generate(prepared(3), 1000);
    // The log keeps growing over both generations, so `before` is the index of the second one's
    // first request. It is sized for 512 tokens, although 1000 were allowed.
    EXPECT_EQ(guard.requests().at(before), 512u * 9 * 8);
}

TEST_F(KORVELFlashGenerationLoopTests, FeedsThePromptInChunksAndStopsAtTheTokenLimit) {
    runtime.script = {byteToken('a'), byteToken('b'), byteToken('c'), byteToken('d')};
    const RuntimeGenerationMetrics metrics = generate(prepared(70), 3);
    // 70 tokens split into 32, 32 and 6. The last part goes through `forward` because its logits
    // choose the first token, so three tokens need just two passes more.
    EXPECT_EQ(runtime.calls, (std::vector<std::string>{"begin", "prefill 32", "prefill 32", "forward 6", "forward 1", "forward 1", "end"}));
    EXPECT_EQ(recorded.units(Stage::readingInput), (Units{{0, 70}, {32, 70}, {64, 70}, {70, 70}}));
    EXPECT_EQ(recorded.units(Stage::generating), (Units{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
    EXPECT_EQ(recorded.text(), "abc");
    EXPECT_EQ(metrics.promptTokenCount, 70);
    EXPECT_EQ(metrics.generationTokenCount, 3);
    EXPECT_EQ(metrics.stopReason, Stop::length);
    EXPECT_TRUE(runtime.open.empty());

    runtime.calls.clear();
    runtime.script = {byteToken('z')};
    recorded = {};
    const RuntimeGenerationMetrics one = generate(prepared(5), 1);
    EXPECT_EQ(one.generationTokenCount, 1);
    EXPECT_EQ(one.stopReason, Stop::length);
    // The single token came from the prompt's own pass, and at the limit no further pass is run.
    EXPECT_EQ(runtime.passesAfterPrompt(), 0u);
}

TEST_F(KORVELFlashGenerationLoopTests, EveryEndingLeavesTheRuntimeClean) {
    // End of sequence first: nothing released, nothing counted.
    runtime.script = {imEnd};
    RuntimeGenerationMetrics metrics = generate(prepared(5), 10);
    EXPECT_TRUE(recorded.chunks.empty());
    EXPECT_EQ(metrics.generationTokenCount, 0);
    EXPECT_EQ(metrics.stopReason, Stop::stop);
    EXPECT_EQ(runtime.passesAfterPrompt(), 0u);

    // Half a character, then the end.
    runtime = {};
    // 0xC3 opens a two-byte UTF-8 character. When the model ends the sequence there, it is an
    // error, unlike the token limit falling in the same place.
    runtime.script = {byteToken(0xC3), imEnd};
    EXPECT_EQ(refusal([&] { generate(prepared(5), 10); }), "incomplete_generated_unicode");
    EXPECT_TRUE(runtime.open.empty());
    // The request is ended on the error path too, as the last thing done to the runtime.
    EXPECT_EQ(runtime.calls.back(), "end");

    // A stop string mid-output: cut before it, its tokens counted.
    runtime = {};
    recorded = {};
    runtime.script = {byteToken('h'), byteToken('e'), byteToken('l'), byteToken('l'), byteToken('o')};
    auto stopping = prepared(5);
    // The first "l" may begin the stop string, so it cannot be released until the next token
    // decides. The tokens h, e, l and l are counted, and "o" is not reached.
    stopping->request.generation->stop = {"ll"};
    metrics = generate(stopping, 10);
    EXPECT_EQ(recorded.text(), "he");
    EXPECT_EQ(metrics.generationTokenCount, 4);
    EXPECT_EQ(metrics.stopReason, Stop::stop);

    // An empty prompt opens the request, runs no pass and finds no logits.
    runtime = {};
    EXPECT_EQ(refusal([&] { generate(prepared(0), 10); }), "logits_shape");
    EXPECT_EQ(runtime.calls, (std::vector<std::string>{"begin", "end"}));

    // The lease refuses the first step.
    runtime = {};
    runtime.script = {byteToken('a')};
    // A false answer from the callback ends the generation with an error of its own type instead
    // of a stop reason.
    const KORVELFlashExecutor::BeforeNextToken refuse = [](std::int64_t) -> Task<bool> { co_return false; };
    EXPECT_TRUE(thrownError<KORVELFlashIncrementalMemoryUnavailable>([&] { generate(prepared(5), 10, 32, refuse); }));
    EXPECT_TRUE(runtime.open.empty());

    // The flag set between steps.
    runtime = {};
    recorded = {};
    runtime.script = {byteToken('a'), byteToken('b'), byteToken('c')};
    // The text of "a" is already recorded when the flag is set, so it stays delivered while "b" is
    // not.
    onText = [this](const std::string&) { cancellation->cancel(); };
    EXPECT_TRUE(thrownError<CancellationError>([&] { generate(prepared(5), 10); }));
    EXPECT_EQ(recorded.text(), "a");
    EXPECT_TRUE(runtime.open.empty());
    EXPECT_EQ(runtime.calls.back(), "end");
}

// Work waiting for the loop's only thread runs between steps: a cancellation posted there while
// the first token's text is delivered ends the generation before the second token.
TEST_F(KORVELFlashGenerationLoopTests, WorkWaitingOnTheExecutorRunsBetweenSteps) {
    runtime.script = {byteToken('a'), byteToken('b'), byteToken('c')};
    // With one thread, the posted cancellation can run only when the loop gives that thread up. A
    // loop that held it between steps would go on to the second token.
    ThreadPool single(1);
    Loop::Executor executor{runtime, 9, vocabularySlot, guard.guard()};
    KORVELFlashExecutor::ChunkCallback onChunk = [&](std::string text, std::optional<RuntimeReasoningOutputUpdate> update) -> Task<void> {
        recorded.chunks.push_back({text, update});
        if (recorded.chunks.size() == 1) single.post([this] { cancellation->cancel(); });
        co_return;
    };
    EXPECT_TRUE(thrownError<CancellationError>([&] {
        // Waiting here keeps the executor and the callback's references alive until the loop has
        // finished, and brings its error to this thread.
        start(single, Loop::run(executor, prepared(5), UUID::random(), 10, cancellation, std::nullopt, 32, {}, {}, std::move(onChunk))).wait();
    }));
    EXPECT_EQ(recorded.text(), "a");
    EXPECT_TRUE(runtime.open.empty());
}

TEST_F(KORVELFlashGenerationLoopTests, ShapesTheAnswerAtTheEnd) {
    // A grammar completed by a normal token ends after that token's text.
    KORVELFlashRequest structured = greedy();
    structured.generation->responseFormat = KORVELFlashStructuredOutput{"json_object", std::nullopt, std::nullopt, true};
    runtime.script = {byteToken('{'), byteToken('}'), byteToken('x')};
    RuntimeGenerationMetrics metrics = generate(prepared(5, structured), 10);
    EXPECT_EQ(metrics.stopReason, Stop::stop);
    // The document is complete after "}", so the scripted "x" is not counted.
    EXPECT_EQ(metrics.generationTokenCount, 2);
    ASSERT_FALSE(recorded.chunks.empty());
    EXPECT_EQ(recorded.chunks.front().text, "{");
    ASSERT_TRUE(recorded.chunks.back().update);
    // The text was already streamed piece by piece, and the last update then replaces it with the
    // final answer.
    EXPECT_TRUE(recorded.chunks.back().update->replacesExisting);
    const auto built = vocabularySlot;
    ASSERT_TRUE(built);

    // A second constrained generation reuses the vocabulary.
    runtime = {};
    runtime.script = {byteToken('{'), byteToken('}')};
    generate(prepared(5, structured), 10);
    // Compares the pointers, so building an equal vocabulary a second time would fail here.
    EXPECT_EQ(vocabularySlot, built);

    // A tool call written by the model for a non-strict tool: one replacing update at the end.
    KORVELFlashRequest tooled = greedy();
    // With `strict` false the tool brings no grammar, so the call is recognised from the text the
    // model wrote.
    tooled.tools = std::vector<KORVELFlashFunction>{
        {"lookup", "", KORVELFlashJSON::parse(R"({"type":"object","additionalProperties":false,"required":["q"],"properties":{"q":{"type":"string"}}})"), false}};
    tooled.generation->toolChoice = "auto";
    runtime = {};
    recorded = {};
    runtime.script = spelled("<tool_call>{\"name\":\"lookup\",\"arguments\":{\"q\":\"x\"}}</tool_call>");
    // The opening tag must encode to its single special token. Spelled out as ordinary bytes, it
    // would test a different path.
    ASSERT_EQ(runtime.script.front(), fixtures::toolCallTokenID);
    runtime.script.push_back(imEnd);
    metrics = generate(prepared(5, tooled), 100);
    EXPECT_EQ(metrics.stopReason, Stop::stop);
    const auto replacing = std::count_if(recorded.chunks.begin(), recorded.chunks.end(),
                                         [](const auto& chunk) { return chunk.update && chunk.update->replacesExisting; });
    EXPECT_EQ(replacing, 1);
    ASSERT_TRUE(recorded.chunks.back().update);
    // The replacing update carries JSON with a `tool_calls` array in place of the raw tags.
    const std::string answer = recorded.chunks.back().update->segments.back().text;
    const KORVELFlashJSON parsed = KORVELFlashJSON::parse(answer);
    const auto& call = parsed.object()->at("tool_calls").array()->at(0);
    EXPECT_EQ(*call.object()->at("function").object()->at("name").string(), "lookup");

    // Unshaped output with a projector: its last update once, with no text, after the pieces.
    runtime = {};
    recorded = {};
    // The projector holds back what may begin its closing marker until the end.
    runtime.script = spelled("Hi</th");
    runtime.script.push_back(imEnd);
    auto thinking = prepared(5);
    thinking->request.generation->enableThinking = true;
    metrics = generate(thinking, 10, 32, {},
                       KORVELReasoningOutputContract{1, KORVELReasoningOutputFormat::structuredChannels, std::nullopt, std::nullopt,
                                                     KORVELReasoningRuntimeAdapter::qwenFlashThinking});
    ASSERT_FALSE(recorded.chunks.empty());
    EXPECT_EQ(recorded.chunks.back().text, "");
    EXPECT_TRUE(recorded.chunks.back().update);
    // Counting the chunks without text shows that the closing update is sent once and that no
    // empty piece was streamed before it.
    EXPECT_EQ(std::count_if(recorded.chunks.begin(), recorded.chunks.end(), [](const auto& chunk) { return chunk.text.empty(); }), 1);
}

// A complete grammar ends the loop only once nothing but whitespace may follow: a number goes on
// to the end of sequence, an object ends at its closing bracket.
TEST_F(KORVELFlashGenerationLoopTests, AGrammarEndsTheLoopOnlyWhenTheDocumentCannotGrow) {
    KORVELFlashRequest number = greedy();
    number.generation->responseFormat = KORVELFlashStructuredOutput{"json_schema", "n", KORVELFlashJSON::parse(R"({"type":"number"})"), true};
    // After "42" the number is complete, yet "421" or "42.5" could still follow, so it takes the
    // end token to finish.
    const std::pair<std::vector<std::int32_t>, std::string> cases[] = {
        {{byteToken('4'), byteToken('2'), imEnd}, "42"},
        {{byteToken('3'), byteToken('.'), byteToken('1'), byteToken('4'), imEnd}, "3.14"},
    };
    for (const auto& [script, text] : cases) {
        runtime = {};
        recorded = {};
        runtime.script = script;
        const RuntimeGenerationMetrics metrics = generate(prepared(5, number), 10);
        EXPECT_EQ(recorded.text(), text);
        EXPECT_EQ(metrics.stopReason, Stop::stop);
        // The end token is scripted but not counted: 3 entries give 2 for "42", and 5 give 4 for
        // "3.14".
        EXPECT_EQ(metrics.generationTokenCount, static_cast<std::int64_t>(script.size()) - 1);
        ASSERT_TRUE(recorded.chunks.back().update);
        EXPECT_EQ(recorded.chunks.back().update->segments.back().text, text);
    }

    // An object, of a schema or of any keys, ends at its closing bracket without an end token.
    for (const auto& format :
         {KORVELFlashStructuredOutput{"json_schema", "o",
                                      KORVELFlashJSON::parse(R"({"type":"object","properties":{"a":{"type":"integer"}},"additionalProperties":false})"), true},
          KORVELFlashStructuredOutput{"json_object", std::nullopt, std::nullopt, true}}) {
        KORVELFlashRequest object = greedy();
        object.generation->responseFormat = format;
        runtime = {};
        recorded = {};
        // The first seven tokens spell the object. The space after them would still be legal, but
        // the loop stops at "}" without asking for it.
        runtime.script = {byteToken('{'), byteToken('"'), byteToken('a'), byteToken('"'), byteToken(':'), byteToken('7'), byteToken('}'),
                          byteToken(' ')};
        const RuntimeGenerationMetrics metrics = generate(prepared(5, object), 10);
        EXPECT_EQ(metrics.stopReason, Stop::stop) << format.kind;
        EXPECT_EQ(metrics.generationTokenCount, 7) << format.kind;
        EXPECT_EQ(recorded.text(), "{\"a\":7}") << format.kind;
    }
}

// The token limit falling inside a character ends the generation with `length` and the text
// before that character, shaped or not.
TEST_F(KORVELFlashGenerationLoopTests, ATokenLimitInsideACharacterEndsWithTheTextBeforeIt) {
    // 0xC3 0xA9 is one character. A limit of 2 falls between its bytes, so the half character is
    // counted as a token but left out of the text.
    runtime.script = {byteToken('a'), byteToken(0xC3), byteToken(0xA9)};
    RuntimeGenerationMetrics metrics = generate(prepared(5), 2);
    EXPECT_EQ(metrics.stopReason, Stop::length);
    EXPECT_EQ(metrics.generationTokenCount, 2);
    EXPECT_EQ(recorded.text(), "a");

    KORVELFlashRequest text = greedy();
    text.generation->responseFormat = KORVELFlashStructuredOutput{"json_schema", "s", KORVELFlashJSON::parse(R"({"type":"string"})"), true};
    runtime = {};
    recorded = {};
    runtime.script = {byteToken('"'), byteToken('a'), byteToken(0xC3), byteToken(0xA9)};
    // The limit also cuts the string before its closing quote. Ending by length accepts the
    // unfinished document and reports what was written.
    metrics = generate(prepared(5, text), 3);
    EXPECT_EQ(metrics.stopReason, Stop::length);
    EXPECT_EQ(recorded.text(), "\"a");
    ASSERT_TRUE(recorded.chunks.back().update);
    EXPECT_EQ(recorded.chunks.back().update->segments.back().text, "\"a");
}

TEST_F(KORVELFlashGenerationLoopTests, AVocabularyRefusedByTheGuardIsNotKept) {
    KORVELFlashRequest structured = greedy();
    structured.generation->responseFormat = KORVELFlashStructuredOutput{"json_object", std::nullopt, std::nullopt, true};
    guard.onRequest = [](std::uint64_t bytes) {
        // Refuses just the request of 248320 * 32 = 7946240 bytes and lets other sizes through, so
        // the failure falls on the vocabulary.
        if (bytes == static_cast<std::uint64_t>(vocabulary) * 32) throw KORVELFlashError("host_memory_unavailable");
    };
    runtime.script = {byteToken('{'), byteToken('}')};
    EXPECT_EQ(refusal([&] { generate(prepared(5, structured), 10); }), "host_memory_unavailable");
    EXPECT_EQ(vocabularySlot, nullptr);
    // The vocabulary is built before the request is opened, so a refusal leaves nothing to end.
    EXPECT_TRUE(runtime.calls.empty());

    // The failed attempt ran no pass, so the script is still at its first token. The same request
    // now succeeds and fills the slot.
    guard.onRequest = nullptr;
    generate(prepared(5, structured), 10);
    EXPECT_NE(vocabularySlot, nullptr);
}

}  // namespace
}  // namespace korvel::brightarc::test
