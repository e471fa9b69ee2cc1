/*
 * Runs generate commands through the service and checks the events a client receives, the reply
 * that ends the stream and the release of the memory reservation. A preflight prepares the
 * request; a generate with the same request ID then uses up that preparation, so a repeat or an
 * unprepared request fails with a single event. Recording sinks play the client: they can hold an
 * event back, refuse it or deny more memory, which lets a test act at a known point in the stream.
 * TinyStream generates with a real tiny model, while FlashStream replaces the executor to choose
 * progress, time and counts itself.
 */
#include <gtest/gtest.h>

#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELCore/Runtime/RuntimeEventSequenceValidator.h"
#include "KORVELModelFixtures/ModelFixtures.h"
#include "KORVELRuntimeEngine/RuntimeModelIDs.h"
#include "KORVELRuntimeService/RuntimeEventEmitter.h"
#include "ServiceHarness.h"
#include "ServiceTestSupport.h"

namespace korvel::runtime::test {
namespace {

using Kind = RuntimeEventKind;

// The same text is expected for a request that was never prepared, one that is already streaming
// and one that has finished: in none of these cases is there a prepared reservation left to take.
const std::string preparedMessage =
    "Generation requires the matching prepared Local memory reservation from protocol-v16 preflight.";

std::vector<Kind> kindsOf(const std::vector<RuntimeEvent>& events) {
    std::vector<Kind> kinds;
    for (const RuntimeEvent& event : events) kinds.push_back(event.kind);
    return kinds;
}

// Feeds the events to the validator in the order they arrived. The last call also makes a stream
// fail that breaks off without a terminal event, which checking the events one by one would not
// show.
void expectSequenced(const std::vector<RuntimeEvent>& events, const UUID& requestID) {
    RuntimeEventSequenceValidator validator(requestID);
    for (const RuntimeEvent& event : events) EXPECT_NO_THROW(validator.accept(event)) << static_cast<int>(event.kind);
    EXPECT_NO_THROW(validator.requireTerminalState());
}

// A failure carries no metrics, even if tokens were streamed before it.
void expectFailed(const RuntimeEvent& event, RuntimeErrorCode code, const std::string& message) {
    EXPECT_EQ(event.kind, Kind::failed);
    EXPECT_EQ(event.errorCode, code);
    EXPECT_EQ(event.message, message);
    EXPECT_FALSE(event.generationMetrics);
}

// A service with no warm model: whatever passes acceptance fails the prepared-request check.
TEST(RuntimeServiceStream, AcceptanceRefusesByTheReplyAloneAndAnUnpreparedRequestGetsOneEvent) {
    RuntimeServiceOptions options;
    options.catalogue = catalogueOf({catalogueModel("CM-ONE-1")});
    options.loaders = MLXModelLoaders{};
    ServiceHarness harness(std::move(options));

    RuntimeCommand generate = commandOf(RuntimeCommandKind::generate);
    generate.sessionID = UUID::random();
    generate.prompt = "Hello";
    // 262144 is the largest output accepted here. The unprepared request below keeps this value
    // and gets past acceptance; the copy with one token more does not.
    generate.maxTokens = 262144;

    // Each copy spoils one thing in an otherwise acceptable command, so a refusal can be traced to
    // that one cause: the token count, the session or the kind. The fourth text lacks nearly all
    // fields.
    RuntimeCommand tooLong = generate;
    tooLong.maxTokens = 262145;
    RuntimeCommand sessionless = generate;
    sessionless.sessionID.reset();
    RuntimeCommand preflight = generate;
    preflight.kind = RuntimeCommandKind::preflight;
    for (const std::string& data : {toJSON(tooLong).dump(), toJSON(sessionless).dump(), toJSON(preflight).dump(),
                                    std::string("{\"kind\":\"generate\"}")}) {
        auto sink = std::make_shared<RecordingSink>();
        const auto reply = harness.streamLater(sink, data);
        // The executor has not run since the call, so a decided reply means the refusal was made
        // at once. This must hold before wait is called, because an undecided reply would have
        // nothing to complete it.
        ASSERT_TRUE(reply.isDecided()) << "refused on the calling thread: " << data;
        EXPECT_TRUE(reply.wait()) << data;
        // Running the executor until it is idle gives a late event the chance to appear before the
        // sink is found empty.
        harness.executor.runUntilIdle();
        EXPECT_TRUE(sink->eventData().empty()) << data;
    }

    auto sink = std::make_shared<RecordingSink>();
    // An empty reply means the stream itself was handled properly. The failure of the request
    // travels in the event, not in the reply.
    EXPECT_EQ(harness.stream(sink, generate), std::nullopt);
    const auto events = sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].sequence, 0);
    EXPECT_EQ(events[0].requestID, generate.requestID);
    expectFailed(events[0], RuntimeErrorCode::outputBudgetFailed, preparedMessage);
}

// The tiny Llama, loaded and warm.
class TinyStream : public ::testing::Test {
protected:
    void SetUp() override {
        if (!models::fixtures::fixturesConfigured()) GTEST_SKIP() << "no fixtures folder";
        tiny = installTinyModel();
        // Taken from a member instead of being written here, so that a derived fixture can choose
        // another contract in its constructor, which runs before SetUp.
        tiny.model.reasoningOutputContract = contract;
        RuntimeServiceOptions options;
        options.catalogue = catalogueOf({tiny.model});
        options.loaders = loaders.loaders();
        harness = std::make_unique<ServiceHarness>(std::move(options));
        ASSERT_EQ(harness->send(loadCommand(tiny.modelID, tiny.revision)).kind, Kind::ready);
    }

    // Preflights a request and returns its `generate` command.
    RuntimeCommand prepare(std::int64_t maxTokens = 8, std::optional<RuntimeReasoningRequest> reasoning = std::nullopt,
                           Kind expected = Kind::preflighted) {
        // The request ID made here is the key to everything that follows: the reservation, the
        // reasoning entry and the events are all found by it.
        RuntimeCommand command = commandOf(RuntimeCommandKind::preflight);
        command.sessionID = session;
        command.modelID = tiny.modelID;
        command.revision = tiny.revision;
        command.prompt = "Tell me something.";
        command.maxTokens = maxTokens;
        command.reasoning = reasoning;
        const RuntimeEvent answer = harness->send(command);
        EXPECT_EQ(answer.kind, expected) << answer.message.value_or("");
        // Kept for comparison with the metrics at the end of the generation. A later preflight
        // overwrites it, which does no harm here because the prompt is the same each time.
        if (answer.outputBudget) promptTokens = *answer.outputBudget->exactPromptTokens;
        // The kind is the one field that changes, so the generate matches its preflight in ID,
        // model, prompt, token limit and reasoning. Tests for a mismatch alter the returned copy.
        command.kind = RuntimeCommandKind::generate;
        return command;
    }

    bool holdsReservation(const UUID& requestID) {
        return harness->service->memoryManager().requestReservationBytes(requestID).has_value();
    }

    std::optional<KORVELReasoningOutputContract> contract =
        KORVELReasoningOutputContract{1, KORVELReasoningOutputFormat::taggedText, "<think>", "</think>", std::nullopt};
    fixtures::TinyLlamaInstallation tiny;
    // The harness is declared after the loaders and is therefore destroyed before them.
    CountingLoaders loaders;
    std::unique_ptr<ServiceHarness> harness;
    const UUID session = UUID::random();
    std::int64_t promptTokens = 0;
};

TEST_F(TinyStream, AGenerationStreamsNumberedEventsAndReleasesItsReservationBeforeTheReply) {
    const RuntimeCommand generate = prepare(8);
    // This second request waits behind the first and is never streamed. It serves to show what the
    // release of the first reservation sets off.
    const RuntimeCommand waiting = prepare(8, std::nullopt, Kind::queued);
    auto sink = std::make_shared<RecordingSink>();
    EXPECT_EQ(harness->stream(sink, generate), std::nullopt);

    const auto events = sink->events();
    expectSequenced(events, generate.requestID);
    // The smallest complete stream is a start, one token and the end; the lines below read these
    // places by index.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, Kind::generationStarted);
    EXPECT_EQ(events[1].kind, Kind::token);
    EXPECT_EQ(events.back().kind, Kind::completed);
    ASSERT_TRUE(events.back().generationMetrics);
    // The prompt is counted in the preflight and again by the generation, and both counts must
    // agree exactly. The output may be shorter than the 8 tokens allowed, since the model can stop
    // by itself.
    EXPECT_EQ(events.back().generationMetrics->promptTokenCount, promptTokens);
    EXPECT_GE(events.back().generationMetrics->generationTokenCount, 1);
    EXPECT_LE(events.back().generationMetrics->generationTokenCount, 8);
    // Looks at the raw data, because a decoded event would not show whether a field was absent or
    // was sent empty.
    for (const std::string& data : sink->eventData()) {
        const JSON json = readJSON(data);
        EXPECT_FALSE(json.contains("outputBudget")) << data;
        EXPECT_FALSE(json.contains("queueRecord")) << data;
    }
    ASSERT_FALSE(sink->leaseRequests().empty()) << "the client confirms the prepared reservation once";
    EXPECT_EQ(sink->leaseRequests()[0].requestID, generate.requestID);

    // The test runs nothing between the end of the stream and this check, so the reservation must
    // already have been released by then. A client may send its next request as soon as it has the
    // reply.
    EXPECT_FALSE(holdsReservation(generate.requestID));
    const auto next = harness->service->requestScheduler().outcome(waiting.requestID);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->isAdmitted()) << "the release admitted the queued request of the model";

    // The same command once more, with the same ID. Its reservation went with the first run, so it
    // now counts as unprepared.
    auto again = std::make_shared<RecordingSink>();
    EXPECT_EQ(harness->stream(again, generate), std::nullopt);
    ASSERT_EQ(again->events().size(), 1u);
    expectFailed(again->events()[0], RuntimeErrorCode::outputBudgetFailed, preparedMessage);
}

TEST_F(TinyStream, ADuplicateStreamOfARunningRequestTouchesNothing) {
    const RuntimeCommand generate = prepare(8);
    auto first = std::make_shared<RecordingSink>();
    // Holding the very first event stops the stream after it has taken its reservation and before
    // it has sent a token.
    first->holdAt = 0;
    auto firstReply = harness->streamLater(first, generate);
    // Without this wait the second stream could arrive first and take the preparation for itself.
    harness->runUntil([&] { return first->isHoldingEvent(); });

    auto second = std::make_shared<RecordingSink>();
    EXPECT_EQ(harness->stream(second, generate), std::nullopt);
    ASSERT_EQ(second->events().size(), 1u);
    expectFailed(second->events()[0], RuntimeErrorCode::outputBudgetFailed, preparedMessage);
    // The refusal of the duplicate must not clean up under the shared request ID, or the running
    // stream would lose its memory.
    EXPECT_TRUE(holdsReservation(generate.requestID)) << "the running stream keeps its reservation";

    // The held event is accepted, and the first stream goes on to a normal end with metrics, as if
    // the duplicate had never come.
    first->releaseHeldEvent(true);
    EXPECT_EQ(harness->await(firstReply), std::nullopt);
    const auto events = first->events();
    expectSequenced(events, generate.requestID);
    EXPECT_EQ(events.back().kind, Kind::completed);
    EXPECT_TRUE(events.back().generationMetrics);
    EXPECT_FALSE(holdsReservation(generate.requestID));
}

TEST_F(TinyStream, AGenerateWithoutIdentityRunsOnTheWarmModel) {
    RuntimeCommand generate = prepare(4);
    // The preflight named the model, the generate does not. The request ID still leads to the
    // reservation, and the warm model is used.
    generate.modelID.reset();
    generate.revision.reset();
    auto sink = std::make_shared<RecordingSink>();
    EXPECT_EQ(harness->stream(sink, generate), std::nullopt);
    EXPECT_EQ(sink->events().back().kind, Kind::completed);
}

TEST_F(TinyStream, AnAllocatorThatCannotBeLimitedRefusesTheGeneration) {
    // Prepared while the default maximum still applies, so the request passes admission. The limit
    // is lowered afterwards, and the failure comes from setting up the worker, not from the
    // preflight.
    const RuntimeCommand generate = prepare(4);
    // Under the array library's 4 GiB floor no worker limit exists.
    harness->service->memoryManager().setConfiguredMaxBytes(3 * GiB);
    auto sink = std::make_shared<RecordingSink>();
    EXPECT_EQ(harness->stream(sink, generate), std::nullopt);
    const auto events = sink->events();
    ASSERT_EQ(events.size(), 1u);
    expectFailed(events[0], RuntimeErrorCode::insufficientMemory, "KORVEL could not establish a safe MLX worker-memory limit.");
    // The reservation had been taken by the time the limit failed, so this path has to release it
    // too.
    EXPECT_FALSE(holdsReservation(generate.requestID));
}

TEST_F(TinyStream, TheReasoningSwitchesMustBeThoseOfThePreflight) {
    // The thinking switch is the Nemotron model's alone: preflight leaves it out.
    RuntimeCommand generate = prepare(4, RuntimeReasoningRequest{true, 1, std::nullopt});
    // The preflight left the last switch empty and the generate says false. An empty value and
    // false count as different, so the request no longer matches what was prepared.
    generate.reasoning = RuntimeReasoningRequest{true, 1, false};
    auto sink = std::make_shared<RecordingSink>();
    EXPECT_EQ(harness->stream(sink, generate), std::nullopt);
    ASSERT_EQ(sink->events().size(), 1u);
    expectFailed(sink->events()[0], RuntimeErrorCode::invalidCommand,
                 "Generation reasoning mode did not match the prepared preflight request.");
    // The mismatch ends the request for good: with the reservation and the entry both gone, a
    // corrected generate would need a new preflight.
    EXPECT_FALSE(holdsReservation(generate.requestID));
    EXPECT_FALSE(harness->service->reasoningRequestRegistry().entry(generate.requestID)) << "taken even when refused";
}

class UnstructuredStream : public TinyStream {
protected:
    // Runs before SetUp copies the contract into the model, so the service is built with the
    // unstructured one.
    UnstructuredStream() { contract = KORVELReasoningOutputContract{1, KORVELReasoningOutputFormat::unstructured, {}, {}, {}}; }
};

TEST_F(UnstructuredStream, ReasoningNeedsAStructuredContract) {
    RuntimeCommand generate = prepare(4);
    // Preflight refuses such a request, so its entry is stored directly.
    generate.reasoning = RuntimeReasoningRequest{true, 1, std::nullopt};
    // With the entry equal to the command, the comparison of the switches passes. The refusal must
    // then come from the contract, as the message shows.
    harness->service->reasoningRequestRegistry().store(generate.requestID, *generate.reasoning);
    auto sink = std::make_shared<RecordingSink>();
    EXPECT_EQ(harness->stream(sink, generate), std::nullopt);
    ASSERT_EQ(sink->events().size(), 1u);
    expectFailed(sink->events()[0], RuntimeErrorCode::invalidCommand,
                 "Reasoning separation is not approved for this exact model revision and contract version.");
    EXPECT_FALSE(holdsReservation(generate.requestID));
}

TEST_F(TinyStream, ADirectCancelEndsTheGenerationWithoutMetrics) {
    // A limit of 200 tokens makes it likely that the generation is still under way when the cancel
    // comes.
    const RuntimeCommand generate = prepare(200);
    auto sink = std::make_shared<RecordingSink>();
    // Positions count from 0, so the stream stops at its third event, after the start and a first
    // token.
    sink->holdAt = 2;
    auto reply = harness->streamLater(sink, generate);
    harness->runUntil([&] { return sink->isHoldingEvent(); });
    // The cancel goes in while the event is held, so it is certain to meet a running generation.
    // The event is then accepted, so that the stream ends through the cancel and not through a
    // refused event.
    EXPECT_TRUE(harness->cancel(generate.requestID));
    sink->releaseHeldEvent(true);
    EXPECT_EQ(harness->await(reply), std::nullopt);
    const auto events = sink->events();
    expectSequenced(events, generate.requestID);
    EXPECT_EQ(events.back().kind, Kind::cancelled);
    // A direct cancel ends without metrics, unlike a cancelled stop that the engine itself reports
    // along with its counts.
    EXPECT_FALSE(events.back().generationMetrics);
    EXPECT_LT(events.size(), 200u);
    EXPECT_FALSE(holdsReservation(generate.requestID));
}

TEST_F(TinyStream, AClientThatRefusesMoreMemoryStopsTheGenerationAfterItsTokens) {
    // The reservation of the prompt runs out some 250 tokens in, when the lease asks again.
    // The random weights sample a stop token now and then before that; such a run ends by
    // itself and shows nothing of the refusal, so it is run again.
    RuntimeCommand generate;
    std::shared_ptr<RecordingSink> sink;
    std::vector<RuntimeEvent> events;
    // Five tries at most. If all of them stopped by themselves, the checks after the loop would
    // fail rather than pass unnoticed.
    for (int run = 0; run < 5; ++run) {
        generate = prepare(400);
        sink = std::make_shared<RecordingSink>();
        // Request 0 confirms the reservation made by the preflight and is granted. Request 1 is
        // the first for more memory, and it is denied.
        sink->grantLease = [](std::size_t index) { return index == 0; };
        EXPECT_EQ(harness->stream(sink, generate), std::nullopt);
        events = sink->events();
        // The stop reason separates a stop token from other ends. A run that completed for another
        // reason leaves the loop and fails the checks below.
        const bool stoppedByItself = !events.empty() && events.back().kind == Kind::completed &&
                                     events.back().generationMetrics &&
                                     events.back().generationMetrics->stopReason == RuntimeGenerationStopReason::stop;
        if (!stoppedByItself) break;
    }
    expectSequenced(events, generate.requestID);
    // One granted request and one refused: after the refusal the client is not asked again.
    EXPECT_EQ(sink->leaseRequests().size(), 2u);
    EXPECT_GT(events.size(), 100u) << "tokens were streamed first; the last event: " << toJSON(events.back()).dump();
    expectFailed(events.back(), RuntimeErrorCode::insufficientMemory,
                 "KORVEL stopped further generation because additional memory could not be reserved safely. The partial "
                 "response was preserved.");
    // The extra memory was denied, but the part granted at the start still has to be given back.
    EXPECT_FALSE(holdsReservation(generate.requestID));
}

TEST_F(TinyStream, ARefusedEventEndsTheStreamWithOneMoreFailure) {
    struct Row {
        const char* name;
        // Gets the position of the event, counted from 0, and returns whether the client takes it.
        // The sink records an event before or after a refusal alike, so refused ones appear in the
        // list too.
        std::function<bool(std::size_t, const RuntimeEvent&)> accept;
        std::vector<Kind> tail;  // the last kinds offered
        bool replyError;
    };
    // In the first two rows one event is refused and the failure after it gets through, so the
    // reply is empty. In the last row positions 0 and 1 are taken, the token at 2 and the failure
    // at 3 are refused, and the error is left to the reply.
    const Row rows[] = {
        {"generationStarted refused", [](std::size_t index, const RuntimeEvent&) { return index != 0; },
         {Kind::generationStarted, Kind::failed}, false},
        {"a token refused", [](std::size_t index, const RuntimeEvent&) { return index != 2; }, {Kind::token, Kind::failed}, false},
        {"a token and the failure refused", [](std::size_t index, const RuntimeEvent&) { return index < 2; },
         {Kind::token, Kind::failed}, true},
    };
    for (const Row& row : rows) {
        const RuntimeCommand generate = prepare(8);
        auto sink = std::make_shared<RecordingSink>();
        sink->acceptEvent = row.accept;
        const std::optional<std::string> error = harness->stream(sink, generate);
        EXPECT_EQ(error.has_value(), row.replyError) << row.name;
        const auto events = sink->events();
        // Must be a fatal check, because the line that cuts off the last two kinds would otherwise
        // step in front of the beginning of the list.
        ASSERT_GE(events.size(), 2u) << row.name;
        const std::vector<Kind> kinds = kindsOf(events);
        EXPECT_EQ(std::vector<Kind>(kinds.end() - 2, kinds.end()), row.tail) << row.name;
        // A refused event keeps its number. When the start is refused as event 0, the failure is
        // event 1, and two events were offered in all.
        EXPECT_EQ(events.back().sequence, static_cast<std::int64_t>(events.size() - 1)) << row.name;
        EXPECT_EQ(events.back().errorCode, RuntimeErrorCode::generationFailed) << row.name;
        EXPECT_EQ(events.back().message, RuntimeEventEmitter::EmitError().description()) << row.name;
        if (row.replyError) {
            // When the failure event cannot be delivered either, the reply repeats its text, so
            // the client still learns the reason.
            EXPECT_EQ(*error, RuntimeEventEmitter::EmitError().description());
        }
        EXPECT_FALSE(holdsReservation(generate.requestID)) << row.name;
    }
}

// The BrightArc model's place taken by a stand-in executor, which reports what a container never
// does: progress, the stop reason `cancelled` and counts of the test's choosing.
class StandInFlash final : public brightarc::KORVELFlashExecutor {
public:
    // One step can report progress, hand over a chunk or do both, in that order. An empty field
    // leaves that part out.
    struct Step {
        std::optional<RuntimeRequestProgress> progress;
        std::optional<std::string> chunk;
        double advance = 0;  // seconds of uptime that pass before the step
    };

    std::int64_t contextLimit() const override { return 8192; }
    Task<void> load() override { co_return; }
    Task<std::shared_ptr<const Prepared>> prepare(std::string, std::vector<brightarc::KORVELFlashMedia>,
                                                  std::optional<RuntimeBrightArcRequest>, std::optional<bool>,
                                                  std::optional<std::string>, std::shared_ptr<brightarc::KORVELFlashCancellation>,
                                                  ProgressCallback) override {
        auto prepared = std::make_shared<Prepared>();
        // Five tokens, whatever the prompt says. The prompt count in the metrics has to be 5 as
        // well for a generation to complete.
        prepared->tokens.assign(5, 1);
        co_return prepared;
    }
    Task<RuntimeGenerationMetrics> generate(std::shared_ptr<const Prepared>, UUID, std::int64_t,
                                            std::shared_ptr<brightarc::KORVELFlashCancellation>,
                                            std::optional<KORVELReasoningOutputContract>, std::int64_t, BeforeNextToken beforeNextToken,
                                            ProgressCallback onProgress, ChunkCallback onChunk) override {
        std::int64_t generated = 0;
        // Time moves on before the step reports, so the progress of a step is judged by the clock
        // after its own delay.
        for (const Step& step : steps) {
            *clock += step.advance;
            if (step.progress) {
                Task<void> reporting = onProgress(*step.progress);
                co_await std::move(reporting);
            }
            if (step.chunk) {
                // Permission is asked before each chunk, with the number already handed over: 0
                // for the first, 1 for the second. A refusal ends the loop, but the metrics are
                // still returned.
                Task<bool> asking = beforeNextToken(generated);
                if (!co_await std::move(asking)) break;
                Task<void> handing = onChunk(*step.chunk, std::nullopt);
                co_await std::move(handing);
                ++generated;
            }
        }
        // These are the figures the test has set, not a count of the chunks. That makes it
        // possible to report counts that contradict the reservation.
        co_return metrics;
    }

    std::vector<Step> steps;
    RuntimeGenerationMetrics metrics{5, 1, 0.01, 0.01, RuntimeGenerationStopReason::stop};
    // Shared with the uptime function of the service, so a step that advances it moves the time
    // the service sees. No test has to wait for real time to pass.
    std::shared_ptr<double> clock = std::make_shared<double>(100);
};

class FlashStream : public ::testing::Test {
protected:
    void SetUp() override {
        RuntimeServiceOptions options;
        options.catalogue = catalogueOf({catalogueModel(std::string(RuntimeModelIDs::brightArc), 64 * MiB)});
        options.loaders = MLXModelLoaders{};
        // Copies the shared pointer, so the clock stays alive as long as the service holds the
        // function.
        options.uptime = [clock = flash->clock] { return *clock; };
        harness = std::make_unique<ServiceHarness>(std::move(options));

        // No model is loaded from files here, so the figures for judging a request's memory are
        // written by hand. They are small, which keeps the requests well within the budget.
        LocalRequestMemoryProfile profile;
        profile.attentionLayerCount = 1;
        profile.keyValueHeadCount = 1;
        profile.keyHeadDimension = 8;
        profile.valueHeadDimension = 8;
        profile.bytesPerElementUpperBound = 4;
        profile.allocationStepTokens = 16;
        profile.evidenceID = "KORVEL-TEST";
        profile.calculationMethod = "test";
        WarmModel warm;
        warm.flash = flash;
        warm.revision = revisionA;
        warm.requestMemoryProfile = profile;
        warm.inputModalities = {KORVELModelInputModality::text};
        // The model goes straight into the engine without a load command, so the loaders given
        // above are never needed for it.
        harness->await(start(harness->executor, harness->service->engine().placeWarmModelForTesting(
                                                    std::string(RuntimeModelIDs::brightArc), warm)));
    }

    RuntimeCommand prepare() {
        RuntimeCommand command = commandOf(RuntimeCommandKind::preflight);
        // A new session and a new request for each call, so that several generations can follow
        // one another in one test.
        command.sessionID = UUID::random();
        command.modelID = std::string(RuntimeModelIDs::brightArc);
        command.revision = revisionA;
        command.prompt = "Describe it.";
        command.maxTokens = 8;
        const RuntimeEvent answer = harness->send(command);
        EXPECT_EQ(answer.kind, Kind::preflighted) << answer.message.value_or("");
        command.kind = RuntimeCommandKind::generate;
        return command;
    }

    std::vector<RuntimeEvent> streamed(const RuntimeCommand& generate) {
        auto sink = std::make_shared<RecordingSink>();
        EXPECT_EQ(harness->stream(sink, generate), std::nullopt);
        // Checked here for each stream, so all endings tried with this fixture, completed,
        // cancelled or failed, must give the reservation back.
        EXPECT_FALSE(harness->service->memoryManager().requestReservationBytes(generate.requestID));
        return sink->events();
    }

    std::shared_ptr<StandInFlash> flash = std::make_shared<StandInFlash>();
    std::unique_ptr<ServiceHarness> harness;
};

TEST_F(FlashStream, TheEnginesStopReasonAndCountsDecideTheEnd) {
    flash->steps = {{std::nullopt, "Hi", 0}};
    // Nobody cancels this request. The engine's own stop reason turns the last event into a
    // cancelled one, and the metrics come with it.
    flash->metrics.stopReason = RuntimeGenerationStopReason::cancelled;
    auto events = streamed(prepare());
    EXPECT_EQ(kindsOf(events), (std::vector{Kind::generationStarted, Kind::token, Kind::cancelled}));
    EXPECT_EQ(events.back().generationMetrics, flash->metrics);

    // The first set reports 4 prompt tokens where 5 were prepared. The second has the right prompt
    // but 9 output tokens, one more than the 8 reserved. Either one is enough to turn a finished
    // generation into a failure.
    for (const RuntimeGenerationMetrics counts : {RuntimeGenerationMetrics{4, 1, 0, 0, RuntimeGenerationStopReason::stop},
                                                  RuntimeGenerationMetrics{5, 9, 0, 0, RuntimeGenerationStopReason::length}}) {
        flash->metrics = counts;
        events = streamed(prepare());
        expectFailed(events.back(), RuntimeErrorCode::outputBudgetFailed,
                     "Authoritative runtime completion metrics did not match the exact protocol-v16 prompt and output "
                     "reservation.");
    }
}

TEST_F(FlashStream, ProgressOfOneStageIsThrottledUnlessItCompletes) {
    using Stage = RuntimeRequestProgressStage;
    const auto progress = [](Stage stage, std::int64_t done, std::int64_t total) {
        return RuntimeRequestProgress{stage, done, total, 0};
    };
    // With the clock starting at 100, the steps fall at 100, 100.2, 100.3, 100.4, 100.6 and 100.9.
    // The wait is measured from the last progress sent, not the last offered: the final step comes
    // 0.3 seconds after the dropped one, but 0.5 after the one sent at 100.4.
    flash->steps = {
        {progress(Stage::readingInput, 1, 10), std::nullopt, 0},
        {progress(Stage::readingInput, 2, 10), std::nullopt, 0.2},   // dropped
        {progress(Stage::readingInput, 10, 10), std::nullopt, 0.1},  // completes the stage
        {progress(Stage::generating, 0, 4), std::nullopt, 0.1},      // a new stage
        {progress(Stage::generating, 1, 4), std::nullopt, 0.2},      // dropped
        {progress(Stage::generating, 2, 4), std::nullopt, 0.3},      // half a second later
    };
    const auto events = streamed(prepare());
    std::vector<std::pair<Stage, std::int64_t>> sent;
    for (const RuntimeEvent& event : events) {
        // Start and end events are left out, so the list shows the throttling alone.
        if (event.kind == Kind::requestProgress) sent.emplace_back(event.requestProgress->stage, event.requestProgress->completedUnits);
    }
    EXPECT_EQ(sent, (std::vector<std::pair<Stage, std::int64_t>>{
                        {Stage::readingInput, 1}, {Stage::readingInput, 10}, {Stage::generating, 0}, {Stage::generating, 2}}));
    // The steps contain no chunk while the metrics report one token, and the stream still
    // completes: the count is held against the reservation, not against the chunks delivered.
    EXPECT_EQ(events.back().kind, Kind::completed);
}

}  // namespace
}  // namespace korvel::runtime::test
