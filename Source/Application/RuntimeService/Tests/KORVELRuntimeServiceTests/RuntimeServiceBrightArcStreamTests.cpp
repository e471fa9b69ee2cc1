// A BrightArc stream in process, through the native executor on its fixture checkpoint.

#include <gtest/gtest.h>

#include "KORVELBrightArcFixtures/BrightArcExecutorCheckpoint.h"
#include "KORVELBrightArcNative/KORVELFlashNativeExecutor.h"
#include "KORVELCore/Runtime/RuntimeEventSequenceValidator.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELRuntimeEngine/RuntimeModelIDs.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "ServiceHarness.h"
#include "ServiceTestSupport.h"

namespace korvel::runtime::test {
namespace {

using Kind = RuntimeEventKind;

// Builds and loads the executor outside the service, places it as a warm model, then sends one
// request through preflight and generation and compares the events with what the executor itself
// reports.
TEST(RuntimeServiceBrightArcStream, StreamsTheExecutorsTokensProgressAndMetrics) {
    korvel::test::TemporaryFolder folder;
    brightarc::KORVELFlashNativeExecutor::Options executorOptions;
    executorOptions.pin = brightarc::fixtures::writeBrightArcExecutorCheckpoint(folder.path());
    // This guard returns without throwing or waiting, so it never holds up the executor.
    executorOptions.guard = [](std::uint64_t, const std::stop_token&) {};
    // Declared before the executor and the harness, so the pool is destroyed after both. The test
    // thread blocks in wait() while the pool's single thread does the work.
    ThreadPool pool(1);
    const std::shared_ptr<brightarc::KORVELFlashNativeExecutor> flash =
        start(pool, brightarc::KORVELFlashNativeExecutor::make(folder.path(), executorOptions.pin.repository, executorOptions.pin.revision,
                                                               executorOptions))
            .wait();
    start(pool, flash->load()).wait();

    RuntimeServiceOptions options;
    options.catalogue = catalogueOf({catalogueModel(std::string(RuntimeModelIDs::brightArc), 64 * MiB)});
    options.loaders = MLXModelLoaders{};
    ServiceHarness harness(std::move(options));
    // One step of 16 tokens costs (8 + 8) × 4 × 16 = 1024 bytes, tiny beside the 64 MiB given for
    // the model.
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
    // The pointer is shared, so the test can still question the same executor after the stream.
    warm.flash = flash;
    warm.revision = revisionA;
    warm.requestMemoryProfile = profile;
    warm.inputModalities = {KORVELModelInputModality::text};
    harness.await(start(harness.executor, harness.service->engine().placeWarmModelForTesting(std::string(RuntimeModelIDs::brightArc), warm)));

    // The same command object serves both steps: only its kind changes, so generation arrives with
    // the request identity, prompt and limits that preflight admitted.
    RuntimeCommand command = commandOf(RuntimeCommandKind::preflight);
    command.sessionID = UUID::random();
    command.modelID = std::string(RuntimeModelIDs::brightArc);
    command.revision = revisionA;
    command.prompt = "Say something.";
    command.maxTokens = 6;
    const RuntimeEvent admitted = harness.send(command);
    ASSERT_EQ(admitted.kind, Kind::preflighted) << admitted.message.value_or("");
    command.kind = RuntimeCommandKind::generate;

    auto sink = std::make_shared<RecordingSink>();
    EXPECT_EQ(harness.stream(sink, command), std::nullopt);
    const std::vector<RuntimeEvent> events = sink->events();
    // Stops here on a short list, since front() and back() need events: a start, some progress and
    // an end make three.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, Kind::generationStarted);
    ASSERT_EQ(events.back().kind, Kind::completed) << events.back().message.value_or("");
    std::int64_t pieces = 0;
    bool progressed = false;
    for (const RuntimeEvent& event : events) {
        if (event.kind == Kind::token) {
            ++pieces;
            EXPECT_FALSE(event.text.value_or("").empty());
        }
        progressed = progressed || event.kind == Kind::requestProgress;
    }
    EXPECT_TRUE(progressed);
    // Dereferenced without a check of its own; the assertion above has established that the last
    // event is a completion.
    const RuntimeGenerationMetrics& metrics = *events.back().generationMetrics;
    // Prepares the same prompt directly on the executor, so the expected prompt count comes from
    // its own tokenization and not from a number written here.
    const auto prepared = start(pool, flash->prepare("Say something.", {}, std::nullopt, std::nullopt, std::nullopt, nullptr, {})).wait();
    EXPECT_EQ(metrics.promptTokenCount, static_cast<std::int64_t>(prepared->tokens.size()));
    EXPECT_LE(metrics.generationTokenCount, 6);
    // At most one piece per generated token (a token may add no text of its own).
    EXPECT_LE(pieces, metrics.generationTokenCount);
    // The validator keeps state between calls, so the events must be fed in the order they were
    // recorded, and the terminal check has to come last.
    RuntimeEventSequenceValidator validator(command.requestID);
    for (const RuntimeEvent& event : events) EXPECT_NO_THROW(validator.accept(event)) << static_cast<int>(event.kind);
    EXPECT_NO_THROW(validator.requireTerminalState());
    // A finished stream must leave no request behind in the native executor.
    EXPECT_EQ(flash->native().requestCount(), 0u);
}

}  // namespace
}  // namespace korvel::runtime::test
