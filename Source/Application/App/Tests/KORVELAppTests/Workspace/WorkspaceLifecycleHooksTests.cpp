/*
 * These tests drive the workspace model through idle worker release, reopening, orderly quit and
 * the exit cut-off, with scripted runtimes standing in for real workers. A scripted runtime
 * records the calls it gets and can hold one open, so a test can stop an operation half-way,
 * change model state and then let it go on. Operations run on an executor that the tests advance
 * by hand, and model state is read and set inside `onMain`. The order of holding, starting and
 * `runUntilIdle` matters, since a call has to be held before the operation reaches it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KORVELPlatform/Async/Sleep.h"
#include "Runtime/RuntimeClientError.h"
#include "Support/ScriptedRuntimeServing.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using test::ScriptedRuntimeServing;

// Compared character by character with the model's message. The adjacent literals join into one
// string, so the space at the end of the first part has to stay.
constexpr std::string_view quitRefused =
    "Stop the active Local response or Quick Test, or wait for Session storage, model preparation, downloads and data "
    "maintenance to finish, then quit again.";

class WorkspaceLifecycleHooksTests : public ::testing::Test, public test::WorkspaceFixture {
public:
    // The same object is handed to the model, so a test can read its calls and flip
    // `terminationConfirmed` after the model has been built.
    std::shared_ptr<ScriptedRuntimeServing> shared = std::make_shared<ScriptedRuntimeServing>();

    // Worker mode by default; `singleClient` injects the scripted runtime as the only client.
    WorkspaceModel& makeModel(bool singleClient = false) {
        auto c = collaborators();
        if (singleClient) {
            c.runtimeClient = shared;
        } else {
            c.sharedRuntimeClientOverride = shared;
        }
        auto& m = make(std::move(c));
        // Marks the Session store as loaded without running a load, so the tests start from a
        // loaded workspace with no Sessions in it.
        onMain([&] {
            m.isSessionStoreLoaded.set(true);
            m.didLoadSessionStoreSuccessfully.set(true);
        });
        return m;
    }
    std::shared_ptr<ScriptedRuntimeServing> addWorker(WorkspaceModel& m, const UUID& sessionID) {
        auto worker = std::make_shared<ScriptedRuntimeServing>();
        // Registers the worker directly under its Session, as though that Session had already
        // started one; the returned pointer lets the test watch it.
        onMain([&] { m.sessionRuntimeClients.modify([&](auto& map) { map[sessionID] = worker; }); });
        return worker;
    }
};

TEST_F(WorkspaceLifecycleHooksTests, AnIdleReleaseWithoutWorkersEndsOnlyTheSharedFallbackWorker) {
    auto& model = makeModel();
    EXPECT_TRUE(run(model.releaseIdleSessionWorkers()));
    EXPECT_EQ(shared->calls(), (std::vector<std::string>{"terminateWorkerAndWait"}));
    onMain([&] {
        EXPECT_TRUE(model.runtimeNeedsRestorationAfterIdleCleanup());
        EXPECT_EQ(model.runtimeStatus(), RuntimeStatus::checking);
        // The count stays at 0 because no Session worker existed; the end of the shared fallback
        // isn't counted as a release.
        EXPECT_EQ(model.idleWorkerReleaseCount(), 0);
    });

    // The second release on the same model gets no confirmation of the exit, so it has to report
    // false and leave a message.
    shared->terminationConfirmed = false;
    EXPECT_FALSE(run(model.releaseIdleSessionWorkers()));
    onMain([&] {
        EXPECT_EQ(model.errorMessage(),
                  "KORVEL could not confirm that the protected fallback worker exited. Its memory reservation is retained.");
    });
}

TEST_F(WorkspaceLifecycleHooksTests, WithAnInjectedClientTheSharedRuntimeIsLeftAlone) {
    auto& model = makeModel(true);
    EXPECT_TRUE(run(model.releaseIdleSessionWorkers()));
    run(model.restoreRuntimeAfterWorkspaceReopen());
    // Neither the release nor the restoration may reach an injected client, so one check after
    // both calls covers them.
    EXPECT_TRUE(shared->calls().empty());
}

TEST_F(WorkspaceLifecycleHooksTests, ASessionWhoseRequestStartsMeanwhileIsSkipped) {
    auto& model = makeModel();
    // Fixed IDs instead of random ones: the test needs the first worker's termination to come
    // before the second's, as it is the first that is held.
    const UUID first = *UUID::parse("10000000-0000-4000-8000-000000000000");
    const UUID second = *UUID::parse("20000000-0000-4000-8000-000000000000");
    auto firstWorker = addWorker(model, first);
    auto secondWorker = addWorker(model, second);
    auto gate = firstWorker->hold("terminateWorkerAndWait");
    auto release = start(executor, model.releaseIdleSessionWorkers());
    // Runs the release up to the held termination. Only then is the second Session marked as
    // loading, so the release meets a request that wasn't there when it began.
    executor.runUntilIdle();
    onMain([&] { model.loadingSessionIDs.set({second}); });
    gate.succeed({});
    test::driveUntilDecided(executor, release);
    EXPECT_EQ(secondWorker->count("terminateWorkerAndWait"), 0u);
    EXPECT_EQ(shared->count("terminateWorkerAndWait"), 0u) << "a request is active now";
    // A skipped Session keeps its worker registered, so its request still has a runtime to use.
    onMain([&] { EXPECT_TRUE(model.sessionRuntimeClients().contains(second)); });
}

TEST_F(WorkspaceLifecycleHooksTests, ReopeningRestoresOnceAtATime) {
    // With caching off, restoring releases the shared fallback worker; holding its exit holds the
    // restoration open.
    auto& model = makeModel();
    auto gate = shared->hold("terminateWorkerAndWait");
    auto first = start(executor, model.restoreRuntimeAfterWorkspaceReopen());
    executor.runUntilIdle();
    // Started while the first restoration waits on the held exit. The operation count of 1 below
    // shows that this call did not register a second restoration.
    auto second = start(executor, model.restoreRuntimeAfterWorkspaceReopen());
    executor.runUntilIdle();
    EXPECT_TRUE(second.isDecided()) << "the second call returns at once";
    onMain([&] { EXPECT_EQ(model.activeModelManagementOperations(), 1); });
    gate.succeed({});
    test::driveUntilDecided(executor, first);
    // Still one termination after both calls have finished, so the second call didn't queue
    // another restoration for later.
    EXPECT_EQ(shared->count("terminateWorkerAndWait"), 1u);
    onMain([&] {
        EXPECT_EQ(model.runtimeStatus(), RuntimeStatus::available);
        EXPECT_FALSE(model.isRestoringRuntimeAfterWorkspaceReopen());
        EXPECT_EQ(model.activeModelManagementOperations(), 0);
    });

    // The failure path on the same model: an unconfirmed exit turns the status to unavailable,
    // where the first restoration ended as available.
    shared->terminationConfirmed = false;
    run(model.restoreRuntimeAfterWorkspaceReopen());
    onMain([&] {
        EXPECT_EQ(model.runtimeStatus(), RuntimeStatus::unavailable);
        EXPECT_EQ(model.errorMessage(), "KORVEL could not restore the protected Local fallback.");
    });
}

TEST_F(WorkspaceLifecycleHooksTests, QuittingWaitsForQueuedWritesAndRefusesOverFailures) {
    auto& model = makeModel();
    EXPECT_TRUE(run(model.prepareForOrderlyApplicationTermination()));
    onMain([&] { EXPECT_TRUE(model.isPersistenceShutdownRequested()); });

    bool wrote = false;
    onMain([&] {
        (void)model.enqueuePersistence(PersistenceTarget::session(UUID::random()), "KORVEL could not save this Session.",
                                       [&]() -> Task<void> {
                                           // Set before the throw, so the test can tell a write
                                           // that ran and failed from one that was dropped when
                                           // quitting.
                                           wrote = true;
                                           throw std::runtime_error("disk full");
                                           // Not reached after the throw, but its presence makes
                                           // the lambda a coroutine, as its `Task<void>` result
                                           // requires.
                                           co_return;
                                       });
    });
    // The refusal carries the failed write's own message, which shows that quitting waited for the
    // queue and looked at its outcome.
    EXPECT_FALSE(run(model.prepareForOrderlyApplicationTermination()));
    EXPECT_TRUE(wrote);
    onMain([&] { EXPECT_EQ(model.errorMessage(), "KORVEL could not save this Session."); });
}

TEST_F(WorkspaceLifecycleHooksTests, QuittingDuringADownloadIsRefusedBeforeAnyWait) {
    auto& model = makeModel();
    localModels->activeDownload = CuratedModel{};
    bool wrote = false;
    onMain([&] {
        model.isPersistenceShutdownRequested.set(false);
        (void)model.enqueuePersistence(PersistenceTarget::session(UUID::random()), "x", [&]() -> Task<void> {
            co_await sleep(std::chrono::seconds(1));
            wrote = true;
        });
    });
    auto quit = start(executor, model.prepareForOrderlyApplicationTermination());
    executor.runUntilIdle();
    // The clock has not moved, so a quit that waited for the one-second write would still be
    // undecided here.
    ASSERT_TRUE(quit.isDecided());
    EXPECT_FALSE(quit.wait());
    EXPECT_FALSE(wrote) << "no wait for the queued write";
    onMain([&] { EXPECT_EQ(model.errorMessage(), std::string(quitRefused)); });
    // Lets the sleeping write finish while `wrote`, which it captured by reference, still exists.
    executor.advance(std::chrono::seconds(1));
}

TEST_F(WorkspaceLifecycleHooksTests, TheExitCutOffEndsEveryTransferAndWorker) {
    auto& model = makeModel();
    const UUID remote = UUID::random(), local = UUID::random();
    const UUID transfer = UUID::random();
    auto worker = addWorker(model, local);
    std::optional<WorkspaceTask> generation;
    onMain([&] {
        // The lambda captures nothing, so the coroutine doesn't depend on the temporary it was
        // called on. The hour's sleep means that, with the clock left alone, cancellation is what
        // ends the task.
        generation = WorkspaceTask::start(executor, []() -> Task<void> { co_await sleep(std::chrono::hours(1)); }());
        model.providerRequestsBySession.set({{remote, ProviderActiveRequest{transfer, {}}}});
        model.generationTasksBySession.set({{remote, *generation}});
    });
    onMain([&] { model.terminateSessionWorkersForApplicationExit(); });
    // The client has to be given the transfer's ID and not the Session's, which is why the two are
    // separate random values.
    EXPECT_EQ(providerClient->cancelled(), (std::vector<UUID>{transfer}));
    EXPECT_TRUE(generation->isCancelled());
    EXPECT_TRUE(generation->isFinished());
    // The plain `terminateWorker` is expected and not the waiting form used for idle release, as
    // the exit path doesn't wait for a confirmation.
    EXPECT_EQ(worker->calls(), (std::vector<std::string>{"terminateWorker"}));
    EXPECT_EQ(shared->calls(), (std::vector<std::string>{"terminateWorker"}));
    onMain([&] { EXPECT_TRUE(model.sessionRuntimeClients().empty()); });
}

}  // namespace
}  // namespace korvel
