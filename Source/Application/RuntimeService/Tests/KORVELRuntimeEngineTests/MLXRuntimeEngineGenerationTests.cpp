#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "KORVELCore/ModelOutput/KORVELRuntimeReasoningProjector.h"
#include "KORVELCore/Runtime/RuntimeContractError.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::runtime::test {
namespace {

using Case = EngineError::Case;
using Kind = KORVELMediaKind;
using Modality = KORVELModelInputModality;
using korvel::test::thrownError;

// The tests use these IDs to reach different engine paths: the first gets its own sampling
// settings and a context window check, the second runs through the flash executor, and the last
// takes the general path.
const std::string nemotron = "CM-NEMOTRON35-30B-A3B-4B";
const std::string brightArc = "CM-QWEN38-BRIGHT-ARC-4B";
const std::string generic = "CM-M";

models::Generation chunk(std::string text) { return models::Generation::chunk(std::move(text)); }
// Builds the closing stream element. The times 0.25 and 0.5 are exact in binary floating point, so
// the tests can compare whole metrics values with EXPECT_EQ.
models::Generation info(std::int64_t prompt, std::int64_t generated,
                        models::GenerateStopReason reason = models::GenerateStopReason::length) {
    return models::Generation::info({prompt, generated, 0.25, 0.5, reason});
}

// Only the adapter varies between the tests, since it is what decides how the engine treats the
// contract.
KORVELReasoningOutputContract contract(KORVELReasoningRuntimeAdapter adapter) {
    return {1, KORVELReasoningOutputFormat::structuredChannels, std::nullopt, std::nullopt, adapter};
}

// An error type of the tests' own, outside EngineError, so that a test can tell that a stream's
// failure reaches the caller with its type intact.
class StreamFailure final : public Error {
public:
    std::string description() const override { return "The stream broke."; }
};

// One onChunk call, text and reasoning update together. The defaulted equality lets whole delivery
// sequences be compared, order included.
struct Delivered {
    std::string text;
    std::optional<RuntimeReasoningOutputUpdate> update;
    friend bool operator==(const Delivered&, const Delivered&) = default;
};

// Holds the engine, its scripted sessions and the record of deliveries for one test. The callback
// made by request() captures this fixture, so a test must wait for each generation it starts
// before it returns.
class GenerationTest : public ::testing::Test {
protected:
    // Makes a warm model at revision "r1", hands it to the engine and keeps a copy in placed_. The
    // returned reference is to that copy: after changing it, call replace() or the engine goes on
    // with the old values. References into a std::map stay valid when other models are added.
    WarmModel& place(const std::string& modelID, std::shared_ptr<const models::UserInputProcessor> processor,
                     std::set<Modality> modalities = {Modality::text, Modality::document}) {
        WarmModel model = warmModel("r1");
        model.container = scriptedContainer(std::move(processor));
        model.inputModalities = std::move(modalities);
        model.requestMemoryProfile = testMemoryProfile();
        model.modelContextTokens = 4096;
        placed_[modelID] = model;
        harness_.await(harness_.engine.placeWarmModelForTesting(modelID, model));
        return placed_[modelID];
    }
    void replace(const std::string& modelID) { harness_.await(harness_.engine.placeWarmModelForTesting(modelID, placed_[modelID])); }

    // The default limit of 16 tokens matters beyond this function: expectSettings expects it as
    // maxTokens, and the context window sums count it as reserved output.
    GenerationRequest request(std::string modelID, std::string prompt = "Hello", std::int64_t maxTokens = 16) {
        GenerationRequest request;
        request.requestID = UUID::random();
        request.modelID = std::move(modelID);
        request.prompt = std::move(prompt);
        request.maxTokens = maxTokens;
        // Runs on the engine's side while the test thread may be reading, hence the lock around
        // delivered_.
        request.onChunk = [this](std::string text, std::optional<RuntimeReasoningOutputUpdate> update) -> Task<void> {
            const std::lock_guard lock(mutex_);
            delivered_.push_back({std::move(text), std::move(update)});
            // Wakes a test that waits for the generation to be under way. There is one signal for
            // each fixture, so it can mark only the first delivery of a test.
            firstChunk_.succeed(true);
            co_return;
        };
        return request;
    }
    // Takes the request by value, so a test can alter its own copy and send it again, even with
    // the same request ID.
    RuntimeGenerationMetrics generate(GenerationRequest request) { return harness_.await(harness_.engine.generate(std::move(request))); }
    // Gives the EngineError that ended the generation. Errors of other types are awaited through
    // harness_ directly, with their type named.
    std::optional<EngineError> refusal(GenerationRequest request) {
        return harness_.awaitError<EngineError>(harness_.engine.generate(std::move(request)));
    }
    MLXRuntimeEngine::State state() { return harness_.await(harness_.engine.stateForTesting()); }
    std::vector<Delivered> delivered() {
        // Returns a copy made under the lock, so that the caller can compare it while chunks may
        // still arrive.
        const std::lock_guard lock(mutex_);
        return delivered_;
    }
    std::vector<std::string> deliveredTexts() {
        std::vector<std::string> texts;
        for (const Delivered& item : delivered()) texts.push_back(item.text);
        return texts;
    }

    // Whatever way a generation ended: the model idle, the request forgotten, no lease open, the
    // cache reclaimed.
    void expectSettled(const std::string& modelID, const UUID& requestID) {
        const MLXRuntimeEngine::State now = state();
        // A model that is no longer warm has no flags to check, but the request list, the leases
        // and the reclaim are checked all the same.
        if (const auto warm = now.warmModels.find(modelID); warm != now.warmModels.end()) {
            EXPECT_FALSE(warm->second.generationActive);
            EXPECT_FALSE(warm->second.generationCancelled);
            EXPECT_FALSE(warm->second.activeGenerationRequestID);
            EXPECT_FALSE(warm->second.flashCancellation);
        }
        // cancelGeneration puts the ID in this set, so an ID left here would outlive the request
        // it belongs to.
        EXPECT_FALSE(now.cancelledGenerationRequestIDs.contains(requestID));
        EXPECT_TRUE(now.nemotronCachePolicyLeases.empty());
        const std::vector<std::string> reasons = log_.reclaimReasons();
        // Searches the log instead of comparing all of it, because other steps of the test may
        // have logged reasons as well.
        EXPECT_NE(std::find(reasons.begin(), reasons.end(), "generationTerminal"), reasons.end());
    }

    // The order of these members matters: harness_ is built from sessions_.factory(), so sessions_
    // has to be declared before it, and it is destroyed after it.
    AllocatorLog log_;
    ScriptedChatSessions sessions_;
    EngineHarness harness_{sessions_.factory()};
    MediaFixture media_;
    std::map<std::string, WarmModel> placed_;
    std::mutex mutex_;
    std::vector<Delivered> delivered_;
    OneShot<bool> firstChunk_;
};

// Checks the complete set of sampling parameters. Only temperature, topP and repetitionPenalty
// differ between the models tested; the rest is expected to be the same for both, so a changed
// default shows up here.
void expectSettings(const models::GenerateParameters& p, float temperature, float topP, float repetitionPenalty) {
    EXPECT_EQ(p.maxTokens, 16);
    EXPECT_EQ(p.temperature, temperature);
    EXPECT_EQ(p.topP, topP);
    EXPECT_EQ(p.topK, 0);
    EXPECT_EQ(p.minP, 0.0f);
    EXPECT_EQ(p.repetitionPenalty, repetitionPenalty);
    EXPECT_EQ(p.repetitionContextSize, 64);
    EXPECT_FALSE(p.presencePenalty);
    EXPECT_EQ(p.presenceContextSize, 20);
    EXPECT_FALSE(p.frequencyPenalty);
    EXPECT_EQ(p.frequencyContextSize, 20);
    EXPECT_EQ(p.prefillStepSize, 512);
    EXPECT_FALSE(p.maxKVSize);
    EXPECT_FALSE(p.kvBits);
    EXPECT_EQ(p.kvGroupSize, 64);
    EXPECT_EQ(p.quantizedKVStart, 0);
    EXPECT_FALSE(p.kvScheme);
    EXPECT_FALSE(p.seed);
}

// Runs one general and one Nemotron generation from the same script and compares the settings
// their sessions were made with. The script is set once and serves both, which is why "Hi" is
// delivered twice at the end.
TEST_F(GenerationTest, TheSessionIsMadeWithTheFixedSettings) {
    place(generic, std::make_shared<ScriptedProcessor>());
    WarmModel& nemotronModel = place(nemotron, std::make_shared<ScriptedProcessor>());
    nemotronModel.modelContextTokens = 25;  // "user" + "Hello" and 16 more
    replace(nemotron);
    sessions_.script({chunk("Hi"), info(9, 1)});

    // The callback writes to this list by reference. It must still be empty when the test calls
    // the callback itself, so the later comparison with {3} also shows that nothing called it
    // during the generation.
    std::vector<std::int64_t> asked;
    GenerationRequest first = request(generic);
    first.beforeNextToken = [&asked](std::int64_t generated) -> Task<bool> {
        asked.push_back(generated);
        co_return true;
    };
    // The counts and times come straight from the scripted info element, and the stop reason is
    // mapped to the runtime's own enum.
    EXPECT_EQ(generate(std::move(first)), (RuntimeGenerationMetrics{9, 1, 0.25, 0.5, RuntimeGenerationStopReason::length}));
    generate(request(nemotron));

    const std::vector<ChatSessionSettings> made = sessions_.made();
    ASSERT_EQ(made.size(), 2U);
    expectSettings(made[0].parameters, 0.6f, 1.0f, 1.1f);
    expectSettings(made[1].parameters, 1.0f, 0.95f, 1.0f);
    for (const ChatSessionSettings& settings : made) {
        EXPECT_EQ(settings.processing, (models::UserInput::Processing{std::nullopt, {48000, 1}, std::nullopt, std::nullopt}));
        EXPECT_FALSE(settings.tools);
        EXPECT_FALSE(settings.instructions);
    }
    EXPECT_FALSE(made[0].additionalContext);
    // Only the Nemotron session gets extra template context. The request left the thinking switch
    // alone, so the context turns thinking off explicitly.
    EXPECT_EQ(made[1].additionalContext, (JSON{{"enable_thinking", false}}));
    ASSERT_TRUE(made[0].beforeNextToken);
    // Calls the hook stored in the session settings and expects it to lead back to the request's
    // callback: 3 goes in, 3 is recorded, and the callback's true comes back.
    EXPECT_TRUE(start(harness_.pool, made[0].beforeNextToken(3)).wait());
    EXPECT_EQ(asked, std::vector<std::int64_t>{3});
    // The second request set no callback, so its session must have none either.
    EXPECT_FALSE(made[1].beforeNextToken);

    const auto started = sessions_.started();
    ASSERT_EQ(started.size(), 2U);
    EXPECT_EQ(started[0].prompt, "Hello");
    EXPECT_EQ(started[0].role, models::Chat::Role::user);
    EXPECT_EQ(deliveredTexts(), (std::vector<std::string>{"Hi", "Hi"}));
}

TEST_F(GenerationTest, AModelServesOneGenerationAtATime) {
    place(generic, std::make_shared<ScriptedProcessor>());
    // The true keeps the stream open after "one", so the generation stays active until the test
    // calls finish().
    sessions_.script({chunk("one")}, true);
    const GenerationRequest first = request(generic);
    OneShot<RuntimeGenerationMetrics> running = start(harness_.pool, harness_.engine.generate(first));
    // The state is read only after the first chunk, when the generation has surely claimed the
    // model. The time limit makes a stuck engine fail the test instead of hanging it.
    ASSERT_EQ(firstChunk_.waitFor(std::chrono::seconds(5)), true);

    const MLXRuntimeEngine::State busy = state();
    EXPECT_EQ(busy.useOrdinal, 1U);
    EXPECT_EQ(busy.warmModels.at(generic).lastUsedOrdinal, 1U);
    EXPECT_TRUE(busy.warmModels.at(generic).generationActive);
    EXPECT_EQ(busy.warmModels.at(generic).activeGenerationRequestID, first.requestID);

    const auto second = request(generic);
    EXPECT_EQ(refusal(second)->description(), "The selected model is already serving a generation request.");
    const MLXRuntimeEngine::State still = state();
    // The refused request must leave no trace: the use counter stays at 1, the first request still
    // owns the model, and no second session is made.
    EXPECT_EQ(still.useOrdinal, 1U);
    EXPECT_EQ(still.warmModels.at(generic).activeGenerationRequestID, first.requestID);
    EXPECT_TRUE(still.warmModels.at(generic).generationActive);
    EXPECT_EQ(sessions_.made().size(), 1U);

    // The info element has to come before finish(), because a stream that closes without one is
    // treated as an error.
    sessions_.yield(info(3, 1));
    sessions_.finish();
    EXPECT_EQ(running.wait().generationTokenCount, 1);
    expectSettled(generic, first.requestID);
    // The use is stamped when a generation starts. Ending it leaves the ordinal at 1.
    EXPECT_EQ(state().warmModels.at(generic).lastUsedOrdinal, 1U);
}

TEST_F(GenerationTest, ATemplateWithoutSystemRoleGeneratesFromTheFramedPrompt) {
    // The false makes a processor whose template takes no system role. The engine then folds the
    // instructions into the user prompt between marker lines and gives the session no
    // instructions.
    place(generic, std::make_shared<ScriptedProcessor>(false));
    // A stream of info alone is a valid generation with no text: 0 generated tokens and no chunk.
    sessions_.script({info(3, 0)});
    GenerationRequest instructed = request(generic);
    instructed.instructions = "Be Oska.";
    generate(instructed);

    ASSERT_EQ(sessions_.made().size(), 1U);
    EXPECT_FALSE(sessions_.made()[0].instructions);
    EXPECT_EQ(sessions_.started()[0].prompt, "[Companion identity]\nBe Oska.\n[End companion identity]\n\nHello");

    // The counterpart: when the template does take a system role, instructions and prompt stay
    // apart. Sessions add up over the test, so this one is at index 1.
    place("CM-KEEPS", std::make_shared<ScriptedProcessor>(true));
    instructed.modelID = "CM-KEEPS";
    generate(instructed);
    EXPECT_EQ(sessions_.made()[1].instructions, "Be Oska.");
    EXPECT_EQ(sessions_.started()[1].prompt, "Hello");
}

// Checks both sides of the limit. With a window of 16 and a prompt of 9, an output of 7 fits
// exactly (9 + 7 = 16), while 8 needs 17 and is refused before a session is made.
TEST_F(GenerationTest, TheNemotronPromptAndOutputMustFitItsContextWindow) {
    WarmModel& model = place(nemotron, std::make_shared<ScriptedProcessor>());
    model.modelContextTokens = 9 + 7;  // "user" + "Hello" is 9 tokens
    replace(nemotron);
    sessions_.script({info(9, 7)});

    EXPECT_EQ(generate(request(nemotron, "Hello", 7)).generationTokenCount, 7);
    const auto tooLong = request(nemotron, "Hello", 8);
    EXPECT_EQ(refusal(tooLong)->description(),
              "The prompt and reserved output exceed the selected model's context window. Shorten the input or reduce the "
              "output limit.");
    expectSettled(nemotron, tooLong.requestID);
    // An output limit of 0 is refused too, although the 9 prompt tokens alone would fit.
    EXPECT_EQ(refusal(request(nemotron, "Hello", 0)), EngineError(Case::modelContextExceeded));
    // With instructions the prepared input is counted: "system" + "Be." + "user" + "Hi" is 15.
    GenerationRequest instructed = request(nemotron, "Hi", 1);
    instructed.instructions = "Be.";
    // 15 tokens of input and 1 of output fill the window of 16 exactly. Raising the output to 2
    // makes 17, which is refused.
    generate(instructed);
    instructed.maxTokens = 2;
    EXPECT_EQ(refusal(instructed), EngineError(Case::modelContextExceeded));

    // The text would fit here (9 + 1 = 10), so the refusal can only be due to the image.
    GenerationRequest withMedia = request(nemotron, "Hello", 1);
    withMedia.sessionID = media_.sessionID;
    withMedia.media = {media_.add(Kind::image)};
    EXPECT_EQ(refusal(withMedia)->description(),
              "The selected Local model cannot process media input through KORVEL's verified MLX path.");
    // Only the two requests that fitted made a session. The refused ones stopped before that.
    EXPECT_EQ(sessions_.made().size(), 2U);
}

TEST_F(GenerationTest, APDFFailsBeforeAnyFileIsRead) {
    // The model takes documents and images, so the PDF is not refused for lack of those
    // modalities.
    place(generic, std::make_shared<ScriptedProcessor>(), {Modality::text, Modality::document, Modality::image});
    GenerationRequest withPDF = request(generic);
    withPDF.sessionID = media_.sessionID;
    // The missing image comes first on purpose. If the engine opened files before looking at the
    // kinds, the request would fail on that image with a different error.
    withPDF.media = {media_.reference(Kind::image), media_.reference(Kind::pdf)};  // neither file exists
    EXPECT_EQ(refusal(withPDF)->description(),
              "The selected Local model cannot process PDF input through KORVEL's verified MLX path.");
    EXPECT_TRUE(sessions_.made().empty());
    expectSettled(generic, withPDF.requestID);
}

TEST_F(GenerationTest, MediaReachTheSessionByKindInReferenceOrder) {
    place(generic, std::make_shared<ScriptedProcessor>(), {Modality::text, Modality::image, Modality::video, Modality::audio});
    sessions_.script({info(3, 0)});
    GenerationRequest withMedia = request(generic);
    withMedia.sessionID = media_.sessionID;
    // The kinds are mixed so that grouping shows: images sit at positions 1 and 3 and must arrive
    // as "i1", "i2", the video at 0 and the audio at 2.
    withMedia.media = {media_.add(Kind::video, "v"), media_.add(Kind::image, "i1"), media_.add(Kind::audio, "a"),
                       media_.add(Kind::image, "i2")};
    generate(withMedia);

    const auto started = sessions_.started().at(0);
    const auto path = [&](std::size_t i) { return media_.fileOf(withMedia.media[i]).string(); };
    EXPECT_EQ(started.images, (std::vector<std::string>{path(1), path(3)}));
    EXPECT_EQ(started.videos, std::vector<std::string>{path(0)});
    EXPECT_EQ(started.audio, std::vector<std::string>{path(2)});

    // The files still exist, but without a session ID the references cannot be resolved, so the
    // same request is now refused.
    withMedia.sessionID.reset();
    EXPECT_EQ(refusal(withMedia), EngineError(Case::invalidMediaReference));
    expectSettled(generic, withMedia.requestID);
}

// The check passes only for a warm model that is generating for exactly this request and has not
// been cancelled. Each failing row breaks one of these conditions.
TEST_F(GenerationTest, CheckMediaGenerationCancellation) {
    const UUID running = UUID::random();
    harness_.await(harness_.engine.placeWarmModelForTesting("A", generating(warmModel("r1"), running)));
    harness_.await(harness_.engine.placeWarmModelForTesting("Idle", warmModel("r1")));
    WarmModel cancelled = generating(warmModel("r1"), UUID::random());
    // Sets the flag on the model alone, without an entry in the engine's list of cancelled
    // requests, so the flag by itself must be enough to fail the check.
    cancelled.generationCancelled = true;
    harness_.await(harness_.engine.placeWarmModelForTesting("Cancelled", cancelled));
    const UUID listed = UUID::random();
    harness_.await(harness_.engine.placeWarmModelForTesting("Listed", generating(warmModel("r1"), listed)));
    // This one is cancelled through the engine's own call, which also lists the request ID.
    ASSERT_TRUE(harness_.await(harness_.engine.cancelGeneration(listed)));

    const struct {
        const char* modelID;
        UUID requestID;
        bool passes;
    } rows[] = {
        {"A", running, true},
        {"A", UUID::random(), false},
        {"Missing", running, false},
        {"Idle", running, false},
        {"Cancelled", *cancelled.activeGenerationRequestID, false},
        {"Listed", listed, false},
    };
    for (const auto& row : rows) {
        const bool threw = thrownError<CancellationError>([&] {
                               harness_.await(harness_.engine.checkMediaGenerationCancellation(row.requestID, row.modelID));
                           }).has_value();
        EXPECT_EQ(threw, !row.passes) << row.modelID;
    }
    // A stop requested on the calling task must throw as well, even for the pair that passes in
    // the first row of the table.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_TRUE(thrownError<CancellationError>([&] {
        start(harness_.pool, harness_.engine.checkMediaGenerationCancellation(running, "A"), stop.get_token()).wait();
    }));
}

TEST_F(GenerationTest, CancelGenerationEndsItAtTheNextElementKeepingWhatWasDelivered) {
    place(generic, std::make_shared<ScriptedProcessor>());
    sessions_.script({chunk("one ")}, true);
    const GenerationRequest cancelled = request(generic);
    OneShot<RuntimeGenerationMetrics> running = start(harness_.pool, harness_.engine.generate(cancelled));
    ASSERT_EQ(firstChunk_.waitFor(std::chrono::seconds(5)), true);

    // The cancel only marks the request. The generation is still waiting for its stream, so the ID
    // stays listed until another element arrives.
    EXPECT_TRUE(harness_.await(harness_.engine.cancelGeneration(cancelled.requestID)));
    EXPECT_TRUE(state().cancelledGenerationRequestIDs.contains(cancelled.requestID));
    // Wakes the generation, which sees the mark and ends. "two" itself is not delivered, while
    // "one " remains with the caller.
    sessions_.yield(chunk("two"));

    EXPECT_TRUE(thrownError<CancellationError>([&] { running.wait(); }));
    EXPECT_EQ(deliveredTexts(), std::vector<std::string>{"one "});
    // The stream was still open when the generation left it, since the test did not call finish().
    EXPECT_TRUE(sessions_.abandoned());
    // Exact counts, so that a lost or repeated synchronization or clear on the cancel path fails
    // the test.
    EXPECT_EQ(sessions_.synchronizations(), 2);
    EXPECT_EQ(sessions_.clears(), 1);
    expectSettled(generic, cancelled.requestID);
}

TEST_F(GenerationTest, TheChunkThatCompletesALoopIsDeliveredThenTheGenerationStops) {
    place(generic, std::make_shared<ScriptedProcessor>());
    // 23 repeats in one chunk still pass; the 24th "again" completes the loop. That chunk is
    // delivered before the engine stops, and " after" and the info element are not reached.
    sessions_.script({chunk(korvel::test::repeated("again ", 23)), chunk("again"), chunk(" after"), info(3, 30)});
    const auto looping = request(generic);
    EXPECT_EQ(refusal(looping)->description(),
              "KORVEL stopped this response because the Local model entered a repetitive output loop. The partial response "
              "was preserved.");
    EXPECT_EQ(deliveredTexts(), (std::vector<std::string>{korvel::test::repeated("again ", 23), "again"}));
    expectSettled(generic, looping.requestID);
}

TEST_F(GenerationTest, ReasoningUpdatesFollowTheContractAndTheLastArrivesAsAnEmptyChunk) {
    const std::vector<std::string> chunks = {"Let me see", " </thi"};
    // Computes the expected deliveries by feeding the same chunks to the real projector, so the
    // test checks how the engine drives it and not the projector's own rules.
    const auto expected = [&](const KORVELReasoningOutputContract& contract, bool thinking) {
        std::vector<Delivered> updates;
        auto projector = KORVELRuntimeReasoningProjector::make(contract, thinking);
        for (const std::string& text : chunks) updates.push_back({text, projector->append(text)});
        // What the projector still holds at the end goes out with an empty text, since no chunk
        // belongs to it.
        if (auto last = projector->finalize()) updates.push_back({"", std::move(last)});
        return updates;
    };
    sessions_.script({chunk(chunks[0]), chunk(chunks[1]), info(3, 2)});

    // Any contract but Nemotron's thinks.
    place(generic, std::make_shared<ScriptedProcessor>());
    GenerationRequest flash = request(generic);
    flash.reasoningContract = contract(KORVELReasoningRuntimeAdapter::qwenFlashThinking);
    generate(flash);
    const std::vector<Delivered> thinkingUpdates = expected(*flash.reasoningContract, true);
    // Two chunks and one final update. Without this check the script could stop producing a final
    // update and the case would go untested.
    ASSERT_EQ(thinkingUpdates.size(), 3U);
    // Thinking on and off must give different updates for this script, or the next comparison
    // could not tell which mode the engine chose.
    EXPECT_NE(thinkingUpdates, expected(*flash.reasoningContract, false));
    EXPECT_EQ(delivered(), thinkingUpdates);

    // The Nemotron contract follows the request's switch.
    WarmModel& model = place(nemotron, std::make_shared<ScriptedProcessor>());
    // Leaves ample room for the 9 prompt tokens and 16 reserved ones, so the window check plays no
    // part here.
    model.modelContextTokens = 100;
    replace(nemotron);
    for (const bool thinking : {false, true}) {
        {
            // Clears what the previous generation delivered. The inner block releases the lock
            // before generate runs; holding it would deadlock, because onChunk takes the same
            // mutex.
            const std::lock_guard lock(mutex_);
            delivered_.clear();
        }
        GenerationRequest nemotronRequest = request(nemotron);
        nemotronRequest.reasoningContract = contract(KORVELReasoningRuntimeAdapter::nemotronThinking);
        nemotronRequest.modelThinkingEnabled = thinking;
        generate(nemotronRequest);
        EXPECT_EQ(delivered(), expected(*nemotronRequest.reasoningContract, thinking)) << thinking;
    }
}

TEST_F(GenerationTest, TheStreamMustEndWithValidCompletionInformation) {
    place(generic, std::make_shared<ScriptedProcessor>());

    // The stream closes after its text with no info element. The text has already been delivered
    // and stays so, but the generation counts as failed.
    sessions_.script({chunk("text")});
    const auto unfinished = request(generic);
    EXPECT_EQ(refusal(unfinished)->description(), "The Local runtime completed without authoritative generation metadata.");
    EXPECT_EQ(deliveredTexts(), std::vector<std::string>{"text"});
    expectSettled(generic, unfinished.requestID);

    // A negative prompt count is rejected as a contract error, not as an EngineError, which is why
    // refusal() is not used here.
    sessions_.script({info(-1, 3)});
    EXPECT_EQ(harness_.awaitError<RuntimeContractError>(harness_.engine.generate(request(generic))),
              RuntimeContractError(RuntimeContractError::Case::invalidGenerationMetrics));

    // With two info elements the later one counts: the result is 7 and 2 with reason stop, not 1
    // and 1. The tool call in between does not end the stream.
    sessions_.script({info(1, 1), models::Generation::toolCall({"lookup", JSON::object()}), chunk("x"),
                      info(7, 2, models::GenerateStopReason::stop)});
    EXPECT_EQ(generate(request(generic)), (RuntimeGenerationMetrics{7, 2, 0.25, 0.5, RuntimeGenerationStopReason::stop}));

    // The stream throws after its first chunk. The engine must pass the error on unchanged and
    // still settle the model.
    sessions_.script({chunk("partial")}, false, std::make_exception_ptr(StreamFailure()));
    const auto broken = request(generic);
    EXPECT_TRUE(harness_.awaitError<StreamFailure>(harness_.engine.generate(broken)));
    expectSettled(generic, broken.requestID);
}

TEST_F(GenerationTest, BrightArcGenerationsRunThroughTheExecutor) {
    const auto executor = std::make_shared<StandInFlashExecutor>();
    WarmModel& model =
        place(brightArc, std::make_shared<ScriptedProcessor>(), {Modality::text, Modality::document, Modality::image, Modality::video});
    // This model runs on the flash executor instead of a container, so the placed copy is switched
    // over and handed to the engine again.
    model.container.reset();
    model.flash = executor;
    replace(brightArc);

    GenerationRequest otherContract = request(brightArc);
    otherContract.reasoningContract = contract(KORVELReasoningRuntimeAdapter::gemmaThoughtChannel);
    EXPECT_EQ(refusal(otherContract), EngineError(Case::unsupportedModelIdentity));
    GenerationRequest withoutSession = request(brightArc);
    withoutSession.media = {media_.reference(Kind::image)};
    EXPECT_EQ(refusal(withoutSession), EngineError(Case::invalidMediaReference));
    // Both refusals, for a contract with another adapter and for media without a session ID, have
    // to come before the executor is asked to prepare anything.
    EXPECT_TRUE(executor->prepareCalls().empty());
    expectSettled(brightArc, withoutSession.requestID);

    // The gate must exist before the generation starts. It holds the executor inside its generate
    // call, so the test can inspect the engine and cancel in the meantime.
    executor->generateGate.emplace();
    GenerationRequest cancelled = request(brightArc);
    cancelled.sessionID = media_.sessionID;
    cancelled.media = {media_.add(Kind::image)};
    cancelled.onProgress = [](RuntimeRequestProgress) -> Task<void> { co_return; };
    OneShot<RuntimeGenerationMetrics> running = start(harness_.pool, harness_.engine.generate(cancelled));
    ASSERT_EQ(executor->generateStarted.waitFor(std::chrono::seconds(5)), true);

    // Keeps its own reference to the flag, because the model drops it once the generation has
    // settled.
    const auto flag = state().warmModels.at(brightArc).flashCancellation;
    ASSERT_TRUE(flag);
    // The engine and the executor must share one flag object, or a cancel on the model would not
    // reach the running work.
    EXPECT_EQ(flag, executor->seenCancellation);
    EXPECT_EQ(executor->seenPrefillChunkSize, 32);
    EXPECT_TRUE(harness_.await(harness_.engine.cancelGeneration(cancelled.requestID)));
    EXPECT_TRUE(flag->isCancelled());
    // Opened only after the cancel, so the executor cannot complete normally before the flag is
    // set.
    executor->generateGate->succeed(true);
    EXPECT_TRUE(thrownError<CancellationError>([&] { running.wait(); }));

    const StandInFlashExecutor::PrepareCall call = executor->prepareCalls().at(0);
    EXPECT_EQ(call.media, (std::vector<brightarc::KORVELFlashMedia>{{cancelled.media[0], media_.fileOf(cancelled.media[0])}}));
    // A cancellation flag and a progress callback both reach the prepare step; the request above
    // set onProgress for this purpose.
    EXPECT_TRUE(call.cancellation && call.progress);
    expectSettled(brightArc, cancelled.requestID);
}

}  // namespace
}  // namespace korvel::runtime::test
