/*
 * Sends load and unload commands through a running service and compares the answering event, the
 * memory ledger, the admission log and the number of loader calls. An approved load reserves
 * memory first, then loads in the engine, and ends as a commitment in the ledger; a failure gives
 * the reservation back. An identity that is not approved goes to the engine without touching the
 * ledger. Tests that need real files install a tiny model and are skipped when no fixtures folder
 * is configured; the others use catalogue entries alone.
 */
#include <gtest/gtest.h>

#include "KORVELModelFixtures/ModelFixtures.h"
#include "ServiceHarness.h"
#include "ServiceTestSupport.h"

namespace korvel::runtime::test {
namespace {

using Kind = RuntimeEventKind;

// GTEST_SKIP returns from the function it stands in, so the macro must be used directly in a test
// body; in a helper it would end the helper alone. The do-while makes it one statement that takes
// a semicolon.
#define REQUIRE_MODEL_FIXTURES()                                                                    \
    do {                                                                                           \
        if (!::korvel::models::fixtures::fixturesConfigured()) GTEST_SKIP() << "no fixtures folder"; \
    } while (false)

// A `ready` event, or the failure it carries instead.
::testing::AssertionResult isReady(const RuntimeEvent& event) {
    if (event.kind == Kind::ready) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not ready: " << event.message.value_or("(no message)");
}

// The loaders come in by reference so that the test can go on reading the call count and the start
// signal after the service has been built. Tests that hold a load back set the gate before calling
// this.
RuntimeServiceOptions withModels(std::vector<CuratedModel> models, CountingLoaders& loaders) {
    RuntimeServiceOptions options;
    options.catalogue = catalogueOf(std::move(models));
    options.loaders = loaders.loaders();
    return options;
}

TEST(RuntimeServiceLoad, LoadsUnderAdmissionOnceAndAnswersAWarmModelAtOnce) {
    REQUIRE_MODEL_FIXTURES();
    const auto tiny = installTinyModel();
    CountingLoaders loaders;
    ServiceHarness harness(withModels({tiny.model}, loaders));
    // The capture starts after the service is built, so what it collects comes from the commands
    // that follow.
    LogLines log("MemoryAdmission");

    EXPECT_TRUE(isReady(harness.send(loadCommand(tiny.modelID, tiny.revision))));
    ASSERT_EQ(log.startingWith("Memory admission: ").size(), 1u);
    EXPECT_NE(log.startingWith("Memory admission: ")[0].find("\"decision\":\"admit\""), std::string::npos);
    EXPECT_EQ(harness.service->memoryManager().snapshot()->committedBytes, tiny.model.runtimeProfile->requiredBytes);

    // The command is kept because the answer must carry this request's ID, not that of the load
    // which warmed the model. Its sequence starts at 0 again for the same reason.
    const RuntimeCommand again = loadCommand(tiny.modelID, tiny.revision);
    const RuntimeEvent ready = harness.send(again);
    EXPECT_TRUE(isReady(ready));
    EXPECT_EQ(ready.requestID, again.requestID);
    EXPECT_EQ(ready.sequence, 0);
    EXPECT_EQ(log.startingWith("Memory admission: ").size(), 1u) << "a warm model is not admitted again";
    EXPECT_EQ(*loaders.calls, 1);
}

TEST(RuntimeServiceLoad, TwoLoadsSentTogetherShareOneEngineLoad) {
    REQUIRE_MODEL_FIXTURES();
    const auto tiny = installTinyModel();
    CountingLoaders loaders;
    // The gate keeps the loader from finishing, which leaves a window in which the second load can
    // join the first.
    loaders.gate = OneShot<bool>();
    ServiceHarness harness(withModels({tiny.model}, loaders));

    auto first = harness.sendLater(loadCommand(tiny.modelID, tiny.revision));
    auto second = harness.sendLater(loadCommand(tiny.modelID, tiny.revision));
    harness.runUntil([&] { return loaders.started.isDecided(); });
    // Lets the second command run as far as it can while the load is still held. If the gate
    // opened earlier, the second load might find a warm model, and nothing would have been shared.
    harness.executor.runUntilIdle();
    loaders.gate->succeed(true);
    EXPECT_TRUE(isReady(*harness.await(first).event));
    EXPECT_TRUE(isReady(*harness.await(second).event));
    EXPECT_EQ(*loaders.calls, 1);
}

TEST(RuntimeServiceLoad, ALoadOfAnotherRevisionJoiningARunningLoadIsRefused) {
    REQUIRE_MODEL_FIXTURES();
    const auto tiny = installTinyModel();
    CountingLoaders loaders;
    loaders.gate = OneShot<bool>();
    ServiceHarness harness(withModels({tiny.model}, loaders));

    auto approved = harness.sendLater(loadCommand(tiny.modelID, tiny.revision));
    harness.runUntil([&] { return loaders.started.isDecided(); });
    // The same model under a revision of forty 'f' characters, which is not the approved one. It
    // is sent while the approved load runs, so this shows that joining a load does not skip the
    // identity check.
    auto other = harness.sendLater(loadCommand(tiny.modelID, std::string(40, 'f')));
    harness.executor.runUntilIdle();
    loaders.gate->succeed(true);

    EXPECT_TRUE(isReady(*harness.await(approved).event));
    const RuntimeEvent refused = *harness.await(other).event;
    EXPECT_EQ(refused.kind, Kind::failed);
    EXPECT_EQ(refused.errorCode, RuntimeErrorCode::invalidModelIdentity);
    EXPECT_EQ(refused.message, "The installed model revision does not match the approved revision.");
    // One call in total: the refused command neither started a load of its own nor disturbed the
    // running one.
    EXPECT_EQ(*loaders.calls, 1);
}

TEST(RuntimeServiceLoad, UnapprovedIdentitiesSkipAdmissionAndFailInTheEngine) {
    CountingLoaders loaders;
    ServiceHarness harness(withModels({catalogueModel("CM-KNOWN-1")}, loaders));
    LogLines log("MemoryAdmission");
    // The first command has an unknown model with a revision that is approved for another, the
    // second a known model with a revision that is not its own. Both halves of the identity have
    // to match.
    for (const RuntimeCommand& command : {loadCommand("CM-UNKNOWN-1", revisionA), loadCommand("CM-KNOWN-1", std::string(40, 'b'))}) {
        const RuntimeEvent event = harness.send(command);
        EXPECT_EQ(event.kind, Kind::failed);
        EXPECT_EQ(event.errorCode, RuntimeErrorCode::invalidModelIdentity);
        EXPECT_EQ(event.message, "The requested model is not an approved KORVEL runtime model.");
    }
    EXPECT_TRUE(log.startingWith("Memory admission: ").empty());
    EXPECT_EQ(*loaders.calls, 0);
}

TEST(RuntimeServiceLoad, AnEnvelopeOverTheBudgetIsRefusedWithTheLedgersFigures) {
    CountingLoaders loaders;
    ServiceHarness harness(withModels({catalogueModel("CM-LARGE-1", 8 * GiB)}, loaders));
    // Read before the load, because the message must quote what the ledger had available at the
    // time of the refusal. The 8 GiB needed are 8 * 1073741824 = 8589934592 bytes, more than the 4
    // GiB default maximum.
    const std::uint64_t available = harness.service->memoryManager().snapshot()->availableBytes;
    const RuntimeEvent event = harness.send(loadCommand("CM-LARGE-1", revisionA));
    EXPECT_EQ(event.kind, Kind::failed);
    EXPECT_EQ(event.errorCode, RuntimeErrorCode::insufficientMemory);
    EXPECT_EQ(event.message, "Local memory admission blocked this load (insufficientEffectiveBudget); required 8589934592 "
                             "bytes, available " +
                                 std::to_string(available) + " bytes.");
    EXPECT_EQ(*loaders.calls, 0);
}

TEST(RuntimeServiceLoad, AFailedLoadGivesItsReservationBack) {
    REQUIRE_MODEL_FIXTURES();
    const auto tiny = installTinyModel();
    fixtures::TinyLlamaInstallation smaller = tiny;
    // The sizes are chosen so that the two models do not fit together: 3 GiB + 2 GiB = 5 GiB, over
    // the 4 GiB maximum. The second load can succeed only if the first reservation was returned.
    smaller.model.runtimeProfile->requiredBytes = 2 * GiB;
    CountingLoaders loaders;
    // Three of the four default GiB for a model that is not installed: the engine fails after the
    // ledger admitted it.
    ServiceHarness harness(withModels({catalogueModel("CM-MISSING-1", 3 * GiB), smaller.model}, loaders));

    const RuntimeEvent failed = harness.send(loadCommand("CM-MISSING-1", revisionA));
    EXPECT_EQ(failed.kind, Kind::failed);
    EXPECT_EQ(failed.errorCode, RuntimeErrorCode::modelLoadFailed);
    EXPECT_EQ(failed.message, "The model installation record is missing.");
    const auto snapshot = harness.service->memoryManager().snapshot();
    // Both sums are checked, because a reservation could be left pending or be wrongly turned into
    // a commitment.
    EXPECT_EQ(snapshot->pendingReservationBytes, 0u);
    EXPECT_EQ(snapshot->committedBytes, 0u);

    EXPECT_TRUE(isReady(harness.send(loadCommand(smaller.modelID, smaller.revision))));
    EXPECT_EQ(harness.service->memoryManager().snapshot()->committedBytes, 2 * GiB);
}

TEST(RuntimeServiceLoad, WithoutARegistryLoadsFailAndNegotiationStillAnswers) {
    RuntimeServiceOptions options;
    auto broken = catalogueOf({catalogueModel("CM-ONE-1")});
    // An unsupported schema version keeps the registry from being built, although the model entry
    // itself is complete. The service must still answer commands that need no model.
    broken.schemaVersion = 9;
    options.catalogue = broken;
    options.loaders = MLXModelLoaders{};
    ServiceHarness harness(std::move(options));
    const RuntimeEvent refused = harness.send(loadCommand("CM-ONE-1", revisionA));
    EXPECT_EQ(refused.kind, Kind::failed);
    EXPECT_EQ(refused.errorCode, RuntimeErrorCode::invalidModelIdentity);
    EXPECT_EQ(harness.send(commandOf(RuntimeCommandKind::negotiate)).kind, Kind::negotiated);
}

TEST(RuntimeServiceLoad, UnloadingEverythingReleasesEveryCommitment) {
    REQUIRE_MODEL_FIXTURES();
    const auto first = installTinyModel("CM-TINY-LLAMA-1");
    const auto second = installTinyModel("CM-TINY-LLAMA-2");
    CountingLoaders loaders;
    ServiceHarness harness(withModels({first.model, second.model}, loaders));
    EXPECT_TRUE(isReady(harness.send(loadCommand(first.modelID, first.revision))));
    EXPECT_TRUE(isReady(harness.send(loadCommand(second.modelID, second.revision))));
    EXPECT_EQ(harness.service->memoryManager().snapshot()->committedBytes, 2 * first.model.runtimeProfile->requiredBytes);

    // An unload without a model ID applies to all warm models. The ledger and the engine are then
    // checked separately, since one could be emptied without the other.
    EXPECT_EQ(harness.send(commandOf(RuntimeCommandKind::unload)).kind, Kind::unloaded);
    EXPECT_EQ(harness.service->memoryManager().snapshot()->committedBytes, 0u);
    // The engine answers with a task, so it has to be started on the harness's executor and
    // awaited there.
    EXPECT_TRUE(harness.await(start(harness.executor, harness.service->engine().warmIdentities())).empty());

    // One identified model: only its commitment goes.
    EXPECT_TRUE(isReady(harness.send(loadCommand(first.modelID, first.revision))));
    EXPECT_TRUE(isReady(harness.send(loadCommand(second.modelID, second.revision))));
    RuntimeCommand unloadFirst = commandOf(RuntimeCommandKind::unload);
    unloadFirst.modelID = first.modelID;
    unloadFirst.revision = first.revision;
    EXPECT_EQ(harness.send(unloadFirst).kind, Kind::unloaded);
    // Both models need the same number of bytes, so this sum proves that one commitment went and
    // one stayed, not which; the identity in the command decides that.
    EXPECT_EQ(harness.service->memoryManager().snapshot()->committedBytes, second.model.runtimeProfile->requiredBytes);
}

}  // namespace
}  // namespace korvel::runtime::test
