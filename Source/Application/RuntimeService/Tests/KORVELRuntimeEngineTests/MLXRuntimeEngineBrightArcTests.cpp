// The BrightArc model through the engine on the executor's fixture checkpoint: loading, preflight,
// generation and unloading with the native executor.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "EngineTestSupport.h"
#include "KORVELArray/Ops.h"
#include "KORVELMediaFixtures/MediaFixtures.h"
#include "KORVELBrightArcFixtures/BrightArcExecutorCheckpoint.h"
#include "KORVELBrightArcNative/KORVELFlashNativeExecutor.h"
#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel::runtime::test {
namespace {

using Modality = KORVELModelInputModality;
using korvel::test::writeFile;

const std::string brightArc = "CM-QWEN38-BRIGHT-ARC-4B";

class BrightArcEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Starts from an empty root, so that no file of an earlier checkpoint mixes with the new
        // one.
        std::filesystem::remove_all(KORVELStoragePaths::modelsRoot());
        const std::filesystem::path folder = KORVELStoragePaths::modelsRoot() / brightArc;
        // Writing the checkpoint yields the pin that describes it, so this has to come before the
        // entry, the installation record and the loaders, which take their repository and revision
        // from it. SetUp runs on the finished object, so options() reaches the override of a
        // derived fixture.
        pin_ = brightarc::fixtures::writeBrightArcExecutorCheckpoint(folder, options());
        entry_ = CuratedModel{brightArc, pin_.repository, "BrightArc", pin_.revision};
        entry_.inputModalities = {Modality::text, Modality::document, Modality::image, Modality::video};
        entry_.contextWindowTokens = 262144;
        writeFile(folder / "KORVELInstallation.json",
                  JSON{{"schemaVersion", 1}, {"modelID", brightArc}, {"repository", pin_.repository}, {"revision", pin_.revision}}.dump());
        MLXModelLoaders loaders;
        // The executor loader and the pin below come from the same fixture checkpoint, so the
        // engine works with the files just written and not with a pin of its own.
        loaders.flashExecutor = MLXModelLoaders::nativeFlashExecutor(pin_);
        loaders.brightArcPin = pin_;
        MLXRuntimeEngine::ModelMap models;
        models.emplace(brightArc, entry_);
        // The engine can be built only now that the map and the loaders are complete, which is why
        // the harness sits in an optional.
        harness_.emplace(std::move(models), std::move(loaders));
    }
    void TearDown() override {
        // The engine goes first, so that it no longer holds the model when the model's files are
        // deleted.
        harness_.reset();
        std::filesystem::remove_all(KORVELStoragePaths::modelsRoot());
    }
    // Override this to change the checkpoint; SetUp reads it once, before anything is loaded.
    virtual brightarc::fixtures::BrightArcExecutorCheckpointOptions options() const { return {}; }

    // Loads the model and gives it a request-memory profile (the fixture's shapes are not the
    // pinned ones a profile is derived for).
    std::shared_ptr<brightarc::KORVELFlashExecutor> load() {
        harness_->await(harness_->engine.load(brightArc, pin_.revision));
        // A copy of the warm model is taken, given the profile and placed back under the same ID,
        // with the executor it was loaded with. If load left no warm model, at() throws and the
        // test fails here.
        WarmModel warm = harness_->await(harness_->engine.stateForTesting()).warmModels.at(brightArc);
        warm.requestMemoryProfile = testMemoryProfile();
        harness_->await(harness_->engine.placeWarmModelForTesting(brightArc, warm));
        return warm.flash;
    }

    BrightArcPinnedModel pin_;
    CuratedModel entry_;
    std::optional<EngineHarness> harness_;
};

TEST_F(BrightArcEngineTest, TheFixtureLoadsMeasuresAndUnloadsThroughTheNativeExecutor) {
    // A weak reference watches the executor without keeping it alive, so that expired() at the end
    // can show that nobody holds it after the unload.
    std::weak_ptr<brightarc::KORVELFlashExecutor> held;
    {
        // The block ends the test's own references, flash and native, before unloadAll is called.
        // Either one left alive would keep the weak reference from expiring, whatever the engine
        // released.
        const auto flash = load();
        ASSERT_TRUE(flash);
        // The cast gives null for another kind of executor, so this also shows that the loader set
        // up in the fixture was the one used.
        const auto native = std::dynamic_pointer_cast<brightarc::KORVELFlashNativeExecutor>(flash);
        ASSERT_TRUE(native);
        EXPECT_TRUE(native->native().isLoaded());
        held = flash;

        PreflightRequest request;
        request.modelID = brightArc;
        request.prompt = "How far is the moon?";
        const PreflightMeasurement measured = harness_->await(harness_->engine.measurePreflight(request));
        // The same prompt is prepared directly on the executor, so the preflight figure is held
        // against a real token list and not against a number tied to the fixture's tokenizer.
        const auto prepared = harness_->await(flash->prepare(request.prompt, {}, std::nullopt, std::nullopt, std::nullopt, nullptr, {}));
        EXPECT_EQ(measured.exactPromptTokens, static_cast<std::int64_t>(prepared->tokens.size()));
        // The figure comes from contextWindowTokens in the entry that SetUp builds.
        EXPECT_EQ(measured.validatedModelContextTokens, 262144);
    }
    EXPECT_EQ(harness_->await(harness_->engine.unloadAll()), std::vector<std::string>{brightArc});
    EXPECT_TRUE(held.expired());
}


// --- Generation

struct Collected {
    // Held by the callbacks while they append to the fields below. The tests read those fields
    // without it, after generate has ended.
    std::mutex mutex;
    std::string text;
    // Gets one entry for each chunk, empty where the chunk carried no update, so a reader has to
    // test an entry before using it.
    std::vector<std::optional<RuntimeReasoningOutputUpdate>> updates;
    std::vector<RuntimeRequestProgress> progress;
};

GenerationRequest generationRequest(std::string prompt, std::int64_t maxTokens, std::optional<std::string> configuration,
                                    const std::shared_ptr<Collected>& collected) {
    // The callbacks share ownership of the collector, so it lives as long as the request or a copy
    // of it. Without a configuration the brightArc field keeps its default, which is how a test
    // asks for plain generation.
    GenerationRequest request;
    request.requestID = UUID::random();
    request.modelID = brightArc;
    request.prompt = std::move(prompt);
    request.maxTokens = maxTokens;
    if (configuration) request.brightArc = RuntimeBrightArcRequest::make(*configuration);
    // The returned task reads the capture through the lambda object, so the callback has to stay
    // alive until that task has finished.
    request.onChunk = [collected](std::string text, std::optional<RuntimeReasoningOutputUpdate> update) -> Task<void> {
        const std::lock_guard lock(collected->mutex);
        collected->text += text;
        collected->updates.push_back(std::move(update));
        co_return;
    };
    request.onProgress = [collected](RuntimeRequestProgress progress) -> Task<void> {
        const std::lock_guard lock(collected->mutex);
        collected->progress.push_back(progress);
        co_return;
    };
    return request;
}

// The greedy continuation computed straight on the runtime: the prompt fed in the loop's chunks,
// then the most likely token (the lowest id among equals) until the end or `maxTokens`.
std::string greedyReference(brightarc::KORVELFlashNativeExecutor& executor, const std::vector<std::int32_t>& prompt, std::int64_t maxTokens) {
    brightarc::PellarBrightArcRuntime42& runtime = executor.native();
    const UUID id = UUID::random();
    runtime.beginRequest(id);
    mx::Array logits;
    // A prompt of 70 tokens goes in as 0 to 32, 32 to 64 and 64 to 70. Just the last piece needs
    // logits, so the earlier ones use prefill. An empty prompt would skip the loop and leave the
    // logits unset, so the caller has to pass at least one token.
    for (std::size_t begin = 0; begin < prompt.size(); begin += 32) {
        const std::size_t end = std::min(begin + 32, prompt.size());
        const std::vector<std::int64_t> chunk(prompt.begin() + static_cast<std::ptrdiff_t>(begin), prompt.begin() + static_cast<std::ptrdiff_t>(end));
        if (end < prompt.size()) {
            runtime.prefill(chunk, id, {});
        } else {
            logits = runtime.forward(chunk, id, {});
        }
    }
    std::vector<std::int32_t> generated;
    for (std::int64_t step = 0; step < maxTokens; ++step) {
        const std::vector<float> row = mx::astype(logits, mx::float32).toVector<float>();
        // max_element returns the first of equal maxima, which settles ties. The offset is a token
        // id only because the logits hold a single row; a second position in them would push the
        // index past the vocabulary.
        const auto token = static_cast<std::int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
        // Either id ends the text and is left out of the list, so it does not reach the decoded
        // string.
        if (token == 248044 || token == 248046) break;
        generated.push_back(token);
        // The logits after the last token would not be read, so that pass is skipped: with 12
        // tokens, at most 11 passes follow the prompt.
        if (step + 1 < maxTokens) logits = runtime.forward({token}, id, {});
    }
    // This is the runtime the engine itself generates on, so the request has to be closed before
    // the next generation and before the test counts open requests.
    runtime.endRequest(id);
    return runtime.tokenizer()->decode(generated);
}

TEST_F(BrightArcEngineTest, GeneratesWhatTheNetworkPredictsAndRepeatsItsDraws) {
    const auto flash = load();
    const auto native = std::dynamic_pointer_cast<brightarc::KORVELFlashNativeExecutor>(flash);
    const std::string greedy = R"({"temperature":0})";

    PreflightRequest preflight;
    preflight.modelID = brightArc;
    preflight.prompt = "Count to three.";
    preflight.brightArc = RuntimeBrightArcRequest::make(greedy);
    // Preflight, generation and the direct prepare call get the same prompt and configuration;
    // with a difference in either, their token counts could not be compared.
    const std::int64_t counted = harness_->await(harness_->engine.measurePreflight(preflight)).exactPromptTokens;

    auto first = std::make_shared<Collected>();
    const RuntimeGenerationMetrics metrics =
        harness_->await(harness_->engine.generate(generationRequest("Count to three.", 12, greedy, first)));
    EXPECT_EQ(metrics.promptTokenCount, counted);
    EXPECT_GT(metrics.generationTokenCount, 0);
    const auto prepared = harness_->await(flash->prepare("Count to three.", {}, RuntimeBrightArcRequest::make(greedy), std::nullopt,
                                                         std::nullopt, nullptr, {}));
    // The reference has the same budget of 12 tokens as the generation, so both end at the same
    // place, be it an end token or the twelfth.
    EXPECT_EQ(first->text, greedyReference(*native, prepared->tokens, 12));

    auto again = std::make_shared<Collected>();
    // Runs after the reference has used the runtime, so it also shows that state left by earlier
    // requests does not alter the text.
    harness_->await(harness_->engine.generate(generationRequest("Count to three.", 12, greedy, again)));
    EXPECT_EQ(again->text, first->text);

    // At temperature 1 tokens are drawn at random, so the two runs agree only if the seed takes
    // effect afresh for each request.
    const std::string seeded = R"({"seed":7,"temperature":1})";
    auto drawn = std::make_shared<Collected>(), redrawn = std::make_shared<Collected>();
    harness_->await(harness_->engine.generate(generationRequest("Count to three.", 12, seeded, drawn)));
    harness_->await(harness_->engine.generate(generationRequest("Count to three.", 12, seeded, redrawn)));
    EXPECT_EQ(drawn->text, redrawn->text);
    EXPECT_FALSE(drawn->text.empty());
    // The count is read as a Boolean: zero open requests, those of the reference included.
    EXPECT_FALSE(native->native().requestCount());
}

TEST_F(BrightArcEngineTest, CancellingMidStreamEndsTheGenerationAndLeavesTheModelIdle) {
    load();
    auto collected = std::make_shared<Collected>();
    GenerationRequest request = generationRequest("Talk for a while.", 200, std::nullopt, collected);
    // Copied out because the request is moved into generate, while the callback still needs the
    // ID.
    const UUID requestID = request.requestID;
    MLXRuntimeEngine& engine = harness_->engine;
    // Replaces the collecting callback with one that cancels its own request from inside the
    // stream. The lock ends with the inner block: a mutex held across co_await could block others
    // while the task is suspended, and the coroutine might resume on a thread that does not own
    // it.
    request.onChunk = [&engine, requestID, collected](std::string text, std::optional<RuntimeReasoningOutputUpdate>) -> Task<void> {
        {
            const std::lock_guard lock(collected->mutex);
            collected->text += text;
        }
        Task<bool> cancelling = engine.cancelGeneration(requestID);
        co_await std::move(cancelling);
    };
    // Cancelling through the engine surfaces as a CancellationError, so there are no metrics to
    // look at; the text streamed before it remains in the collector.
    EXPECT_TRUE(harness_->awaitError<CancellationError>(engine.generate(std::move(request))));
    EXPECT_FALSE(collected->text.empty());
    // The state is read after the error, because the flag and the request ID have to be cleared on
    // this path too or the model would look busy.
    const WarmModel warm = harness_->await(engine.stateForTesting()).warmModels.at(brightArc);
    EXPECT_FALSE(warm.generationActive);
    EXPECT_FALSE(warm.activeGenerationRequestID);
}

TEST_F(BrightArcEngineTest, AnImageRequestBindsItsPicture) {
    load();
    MediaFixture media;
    media::test::PNGSpec pixels;
    pixels.width = 64;
    pixels.height = 48;
    const std::vector<std::uint8_t> png = media::test::makePNG(pixels);
    // The length is passed explicitly, since PNG data contains zero bytes that would end a plain C
    // string early.
    const RuntimeMediaReference picture = media.add(KORVELMediaKind::image, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));

    PreflightRequest preflight;
    preflight.modelID = brightArc;
    preflight.prompt = "What is this?";
    preflight.media = {picture};
    // The picture was added under this session, so the preflight and the generation both have to
    // name it.
    preflight.sessionID = media.sessionID;
    const std::int64_t counted = harness_->await(harness_->engine.measurePreflight(preflight)).exactPromptTokens;

    auto collected = std::make_shared<Collected>();
    GenerationRequest request = generationRequest("What is this?", 3, R"({"temperature":0})", collected);
    request.media = {picture};
    request.sessionID = media.sessionID;
    const RuntimeGenerationMetrics metrics = harness_->await(harness_->engine.generate(std::move(request)));
    EXPECT_EQ(metrics.promptTokenCount, counted);
    // Updates of other stages are left out. The pairs are completed and total units, so one
    // picture has to report 0 of 1 and then 1 of 1, in that order.
    std::vector<std::pair<std::int64_t, std::int64_t>> analyzing;
    for (const auto& progress : collected->progress) {
        if (progress.stage == RuntimeRequestProgressStage::analyzingImages) analyzing.emplace_back(progress.completedUnits, progress.totalUnits);
    }
    EXPECT_EQ(analyzing, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}, {1, 1}}));
}

// The same engine setup over a checkpoint written with zeroHead set. The base SetUp picks the
// option up through the virtual call, so nothing else has to be repeated.
class BrightArcZeroHeadTest : public BrightArcEngineTest {
protected:
    brightarc::fixtures::BrightArcExecutorCheckpointOptions options() const override {
        brightarc::fixtures::BrightArcExecutorCheckpointOptions zero;
        zero.zeroHead = true;
        return zero;
    }
};

// The required key, the two enum values and the ban on further keys leave two valid answers, an
// object whose colour is red or one whose colour is green. The tests can therefore check the
// content without knowing which is chosen.
const std::string colourSchema =
    R"({"type":"object","properties":{"colour":{"enum":["red","green"]}},"required":["colour"],"additionalProperties":false})";

// Dumping a JSON string adds the outer quotes and escapes the inner ones, so a schema can be
// spliced into a configuration as a string value. Without this the schema's first quote would end
// that value.
std::string escaped(const std::string& text) { return JSON(text).dump(); }

// The answer segment of the last update.
std::string finalAnswer(const Collected& collected) {
    // Searched from the back because a later replacing update supersedes the earlier ones. Updates
    // that do not replace, or that have no segments, are passed over. If none fits the result is
    // empty, and parsing that as JSON throws in the calling test.
    for (auto it = collected.updates.rbegin(); it != collected.updates.rend(); ++it) {
        if (*it && (*it)->replacesExisting && !(*it)->segments.empty()) return (*it)->segments.back().text;
    }
    return "";
}

TEST_F(BrightArcZeroHeadTest, StructuredAnswersFollowTheirSchema) {
    load();
    auto structured = std::make_shared<Collected>();
    const std::string format =
        R"({"responseFormat":{"kind":"json_schema","schemaJSON":)" + escaped(colourSchema) + R"(},"temperature":0})";
    RuntimeGenerationMetrics metrics = harness_->await(harness_->engine.generate(generationRequest("Pick.", 256, format, structured)));
    // A stop, not a length, shows that the answer was completed within the 256 tokens.
    EXPECT_EQ(metrics.stopReason, RuntimeGenerationStopReason::stop);
    const JSON answer = JSON::parse(finalAnswer(*structured));
    EXPECT_TRUE(answer.at("colour") == "red" || answer.at("colour") == "green") << answer.dump();
    EXPECT_EQ(answer.size(), 1u);

    auto called = std::make_shared<Collected>();
    // The tool choice names the single declared function and parallel calls are off, so the answer
    // has to contain exactly one call to paint.
    const std::string tools = R"({"parallelToolCalls":false,"temperature":0,"toolChoice":"function:paint","tools":[{"description":"Paints.","name":"paint","parametersJSON":)" +
                              escaped(colourSchema) + R"(,"strict":true}]})";
    metrics = harness_->await(harness_->engine.generate(generationRequest("Paint.", 256, tools, called)));
    EXPECT_EQ(metrics.stopReason, RuntimeGenerationStopReason::stop);
    const JSON calls = JSON::parse(finalAnswer(*called)).at("tool_calls");
    ASSERT_EQ(calls.size(), 1u);
    const std::string id = calls[0].at("id").get<std::string>();
    // The length is 5 characters for "call_" plus 32 uppercase hexadecimal digits. It is asserted
    // because the checks below cut the string at position 5.
    ASSERT_EQ(id.size(), 37u);
    EXPECT_EQ(id.substr(0, 5), "call_");
    EXPECT_TRUE(std::all_of(id.begin() + 5, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }));
    EXPECT_EQ(calls[0].at("function").at("name"), "paint");
}

TEST_F(BrightArcEngineTest, ARefusedLeaseEndsTheGenerationAsTheEngineReportsIt) {
    const auto flash = load();
    auto collected = std::make_shared<Collected>();
    GenerationRequest request = generationRequest("Hello.", 8, std::nullopt, collected);
    // Refuses at the first question, whatever count it is given, so no text may reach the
    // collector.
    request.beforeNextToken = [](std::int64_t) -> Task<bool> { co_return false; };
    const auto error = harness_->awaitError<EngineError>(harness_->engine.generate(std::move(request)));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(),
              "KORVEL stopped further generation because additional memory could not be reserved safely. The partial response was "
              "preserved.");
    EXPECT_TRUE(collected->text.empty());
    // The refusal ends generate with an error, and the runtime's request has to be closed on that
    // path as well.
    EXPECT_EQ(std::dynamic_pointer_cast<brightarc::KORVELFlashNativeExecutor>(flash)->native().requestCount(), 0u);
}

}  // namespace
}  // namespace korvel::runtime::test
