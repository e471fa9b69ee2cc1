/*
 * Checks how the workspace model gives up the runtime workers of its Sessions and the shared
 * fallback worker. A worker is known in two places, the model's maps and the memory ledger behind
 * the supervisor, and a release has to clear both once the exit is confirmed. Until then the
 * memory stays counted, because the process may still be using it. The scripted runtimes record
 * the calls made to them and can refuse or delay the confirmation, which lets the tests stop a
 * release halfway. The later tests cover making room for a request by releasing idle workers first
 * and the fallback after them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Application/Workspace/SessionWorkerLifecycleError.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "Runtime/RuntimeClientError.h"
#include "Support/HoldingLedger.h"
#include "Support/ScriptedRuntimeServing.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using test::HoldingLedger;
using test::sampleSession;
using test::ScriptedRuntimeServing;

// Worker mode with a supervisor over a holding ledger and a scripted shared runtime.
class WorkspaceWorkerReleaseTests : public ::testing::Test, public test::WorkspaceFixture {
public:
    // The supervisor's strand and the ledger run on these threads and not on the fixture's
    // executor, so the tests wait for its tasks instead of driving them.
    ThreadPool pool{4};
    std::shared_ptr<HoldingLedger> ledger = std::make_shared<HoldingLedger>();
    std::shared_ptr<SessionWorkerMemorySupervisor> supervisor;
    // The runtime behind the protected fallback, separate from the Session workers so that its
    // terminations are counted on their own.
    std::shared_ptr<ScriptedRuntimeServing> shared = std::make_shared<ScriptedRuntimeServing>();

    void SetUp() override {
        SessionWorkerMemorySupervisor::Options options;
        options.ledger = ledger;
        options.strandExecutor = &pool;
        options.ledgerExecutor = &pool;
        // The one model the supervisor knows. Its envelope is one GiB, so a worker from giveWorker
        // adds exactly HoldingLedger::GiB to the committed bytes.
        options.envelopesByID = std::map<std::string, LocalMemoryEnvelope>{
            {"CM-a", LocalMemoryEnvelope{"CM-a", "r1", HoldingLedger::GiB, "evidence", false}}};
        supervisor = std::make_shared<SessionWorkerMemorySupervisor>(std::move(options));
        auto c = collaborators();
        c.sessionWorkerMemorySupervisorOverride = supervisor;
        c.sharedRuntimeClientOverride = shared;
        // Comes last, because the collaborators must already carry the supervisor and the shared
        // runtime when they are handed over.
        make(std::move(c));
    }

    // A Session with a worker that has "CM-a" loaded and committed in the ledger.
    std::shared_ptr<ScriptedRuntimeServing> giveWorker(const UUID& sessionID) {
        auto worker = std::make_shared<ScriptedRuntimeServing>();
        // The load is reserved and then committed, each step waited for, which moves its bytes
        // from pending to committed before the model hears of the worker.
        test::waitFor(start(pool, supervisor->reserveLoad(sessionID, "CM-a", "r1")));
        test::waitFor(start(pool, supervisor->commitLoad(sessionID, "CM-a")));
        onMain([&] {
            // Changes the map in place, so workers given to other Sessions earlier in the test
            // remain.
            model->sessionRuntimeClients.modify([&](auto& map) { map[sessionID] = worker; });
            model->markModelLoaded("CM-a", sessionID);
            model->runtimeStatusesBySession.modify([&](auto& map) { map[sessionID] = RuntimeStatus::ready; });
        });
        return worker;
    }
    // Counts committed models alone; a load that is merely reserved appears in pendingLoadBytes
    // instead.
    std::uint64_t committedBytes() { return ledger->inner().detailedSnapshot()->committedModelBytes; }
};

TEST_F(WorkspaceWorkerReleaseTests, ASessionWithoutAWorkerIsReleasedAtOnce) {
    const UUID session = UUID::random();
    // Reserves without committing and gives the model no client, so the release has no process to
    // end but still has to return the pending bytes.
    test::waitFor(start(pool, supervisor->reserveLoad(session, "CM-a", "r1")));
    onMain([&] { model->unsettledSetupTestWorkerIDs.set({session}); });
    EXPECT_TRUE(run(model->releaseSessionWorker(session, false)));
    EXPECT_EQ(ledger->inner().detailedSnapshot()->pendingLoadBytes, 0u);
    onMain([&] {
        EXPECT_TRUE(model->unsettledSetupTestWorkerIDs().empty());
        EXPECT_TRUE(model->resettingSessionWorkerIDs().empty());
    });
}

TEST_F(WorkspaceWorkerReleaseTests, AConfirmedReleaseForgetsTheWorkerItsModelsAndItsMemory) {
    const UUID session = UUID::random();
    auto worker = giveWorker(session);
    EXPECT_TRUE(run(model->releaseSessionWorker(session, false)));
    EXPECT_EQ(worker->count("terminateWorkerAndWait"), 1u);
    EXPECT_EQ(committedBytes(), 0u);
    onMain([&] {
        EXPECT_TRUE(model->sessionRuntimeClients().empty());
        EXPECT_TRUE(model->loadedModelIDs().empty());
        EXPECT_FALSE(model->runtimeStatusesBySession().contains(session));
    });
}

TEST_F(WorkspaceWorkerReleaseTests, AHardStopOwnsItsWorker) {
    const UUID session = UUID::random();
    auto worker = giveWorker(session);
    // While the Session is in this set, an ordinary release answers false and touches nothing: the
    // worker gets no termination call, and the client and status stay.
    onMain([&] { model->confirmedExitDeactivationSessionIDs.set({session}); });
    EXPECT_FALSE(run(model->releaseSessionWorker(session, false)));
    EXPECT_EQ(worker->count("terminateWorkerAndWait"), 0u);
    onMain([&] {
        EXPECT_TRUE(model->sessionRuntimeClients().contains(session));
        EXPECT_EQ(model->runtimeStatusesBySession().at(session), RuntimeStatus::ready);
    });
    // The Session is still in the set; only the second argument differs, and with true the release
    // goes ahead.
    EXPECT_TRUE(run(model->releaseSessionWorker(session, true)));
}

TEST_F(WorkspaceWorkerReleaseTests, AnUnconfirmedExitKeepsEverythingAndMarksTheSessionUnavailable) {
    const UUID session = UUID::random();
    auto worker = giveWorker(session);
    // The worker is asked to end but its exit is not confirmed, so the release has to fail without
    // forgetting anything.
    worker->terminationConfirmed = false;
    EXPECT_FALSE(run(model->releaseSessionWorker(session, false)));
    // The whole GiB stays committed. Freeing it here would let another model be admitted beside a
    // process that may still hold the memory.
    EXPECT_EQ(committedBytes(), HoldingLedger::GiB);
    onMain([&] {
        EXPECT_EQ(model->sessionRuntimeClients().at(session), worker);
        EXPECT_EQ(model->runtimeStatusesBySession().at(session), RuntimeStatus::unavailable);
        EXPECT_EQ(model->loadedModelIDsBySession().at(session), (std::set<std::string>{"CM-a"}));
        // The resetting mark is cleared on failure too; otherwise the Session would look as if a
        // release were still running.
        EXPECT_TRUE(model->resettingSessionWorkerIDs().empty());
    });
}

TEST_F(WorkspaceWorkerReleaseTests, AReleaseBehindARunningOneWaitsForItAndAnswersItsResult) {
    const UUID session = UUID::random();
    auto worker = giveWorker(session);
    // Holds the termination call open until exit.succeed below. It has to be in place before the
    // first release starts, or that release would finish at once.
    auto exit = worker->hold("terminateWorkerAndWait");
    const UUID requestID = UUID::random();
    // Marks a Stop without any current request, the state that the end of the release is expected
    // to clean up.
    onMain([&] { model->stoppingRequestSessionIDs.set({session}); });
    auto first = start(executor, model->releaseSessionWorker(session, false));
    // Brings the first release to the held call before the second one starts, so which of them
    // waits for the other is fixed.
    executor.runUntilIdle();
    auto second = start(executor, model->releaseSessionWorker(session, false));
    // While the first one's exit is unconfirmed no new client is made: the one being ended serves.
    EXPECT_TRUE(test::staysUndecided(executor, second));
    onMain([&] {
        EXPECT_TRUE(model->isSessionWorkerReleaseRunning(session));
        EXPECT_EQ(model->runtimeClientFor(session), worker);
        // The client has already left the map at this point, while runtimeClientFor still answers
        // the worker being ended. A caller that looks at the map alone would take the Session for
        // one without a worker.
        EXPECT_FALSE(model->sessionRuntimeClients().contains(session));
    });
    EXPECT_EQ(committedBytes(), HoldingLedger::GiB);
    exit.succeed({});
    EXPECT_TRUE(test::driveUntilDecided(executor, second));
    EXPECT_TRUE(test::driveUntilDecided(executor, first));
    // Two releases and one termination: the second shares the result of the first and does not end
    // the worker again.
    EXPECT_EQ(worker->count("terminateWorkerAndWait"), 1u);
    EXPECT_EQ(committedBytes(), 0u);
    onMain([&] {
        EXPECT_FALSE(model->isSessionWorkerReleaseRunning(session));
        EXPECT_TRUE(model->resettingSessionWorkerIDs().empty());
        // The Stop that only waited for this reset is over: no request of the Session is current.
        EXPECT_TRUE(model->stoppingRequestSessionIDs().empty());
        EXPECT_TRUE(model->activeRequestSessionIDs().empty());
        // With no release running, the Session gets a new client again.
        EXPECT_NE(model->runtimeClientFor(session), worker);
    });

    // A stop of a request that is still current keeps its mark.
    auto next = giveWorker(session);
    onMain([&] {
        model->stoppingRequestSessionIDs.set({session});
        // This time the Session has a current request id, so the same Stop mark must survive the
        // release.
        model->generationRequestIDsBySession.set({{session, requestID}});
    });
    EXPECT_TRUE(run(model->releaseSessionWorker(session, false)));
    onMain([&] { EXPECT_TRUE(model->stoppingRequestSessionIDs().contains(session)); });
}

TEST_F(WorkspaceWorkerReleaseTests, IdleSessionsAreListedOldestFirst) {
    const UUID a = *UUID::parse("10000000-0000-4000-8000-000000000000");
    const UUID b = *UUID::parse("20000000-0000-4000-8000-000000000000");
    const UUID c = *UUID::parse("30000000-0000-4000-8000-000000000000");
    const UUID requesting = UUID::random(), active = UUID::random(), loading = UUID::random(), resetting = UUID::random();
    onMain([&] {
        std::vector<KORVELSession> list;
        // b and c share the time 32400 and a has the later 36000, so both come before a. The tie
        // comes out as b, c although c is marked loaded first below.
        for (auto [id, at] : std::vector<std::pair<UUID, double>>{{a, 36000}, {b, 32400}, {c, 32400}}) {
            KORVELSession session = sampleSession("S", Date{at});
            session.id = id;
            list.push_back(session);
        }
        model->sessions.set(list);
        // All seven Sessions have the model loaded, so having one cached is not enough to be
        // listed: the four random ones must be missing from the answer.
        for (const UUID& id : {c, a, b, requesting, active, loading, resetting}) model->markModelLoaded("CM-a", id);
        // From here one Session each gets a request, a loading mark and a resetting mark. The
        // requesting one needs no mark, as it is passed to the call.
        model->generationRequestIDsBySession.modify([&](auto& map) { map[active] = UUID::random(); });
        model->loadingSessionIDs.set({loading});
        model->resettingSessionWorkerIDs.set({resetting});
        EXPECT_EQ(model->idleCachedSessionIDs(requesting), (std::vector<UUID>{b, c, a}));
    });
}

TEST_F(WorkspaceWorkerReleaseTests, MakingRoomStopsAtAnUnconfirmedWorker) {
    const UUID requesting = UUID::random(), stuck = UUID::random();
    auto worker = giveWorker(stuck);
    worker->terminationConfirmed = false;
    try {
        run(model->releaseInactiveLocalModelsForRequest(requesting));
        // Reached only if the call returns normally. An exception of another type is not caught
        // here and fails the test as well.
        ADD_FAILURE() << "no error";
    } catch (const SessionWorkerLifecycleError& error) {
        EXPECT_EQ(error.description(),
                  "KORVEL could not confirm that this Session's Local worker exited. The Session remains unavailable, and "
                  "KORVEL did not start a replacement worker.");
    }
}

TEST_F(WorkspaceWorkerReleaseTests, MakingRoomWhileTheFallbackIsConfiguredFailsAfterTheIdleWorkers) {
    const UUID requesting = UUID::random(), idle = UUID::random();
    auto worker = giveWorker(idle);
    // A fallback that is still being configured cannot be released, so making room ends in an
    // error.
    onMain([&] { model->protectedFallbackStatus.set(ProtectedFallbackStatus::configuring()); });
    try {
        run(model->releaseInactiveLocalModelsForRequest(requesting));
        ADD_FAILURE() << "no error";
    } catch (const RuntimeClientError& error) {
        EXPECT_EQ(error.kind(), RuntimeClientError::Case::serviceUnavailable);
    }
    // The idle worker was ended before the error was raised, so a failed call may still have freed
    // memory. The shared runtime was not asked to end.
    EXPECT_EQ(worker->count("terminateWorkerAndWait"), 1u);
    EXPECT_EQ(shared->count("terminateWorkerAndWait"), 0u);
}

TEST_F(WorkspaceWorkerReleaseTests, MakingRoomReleasesAProtectedFallbackAndSynchronisesHeadroom) {
    localModels->protectedFallback = localModels->addInstalled("CM-f", "r1");
    const UUID busy = UUID::random();
    auto busyWorker = giveWorker(busy);
    onMain([&] {
        // A current request makes this Session busy, which is what spares its worker when room is
        // made.
        model->generationRequestIDsBySession.set({{busy, UUID::random()}});
        model->protectedFallbackStatus.set(ProtectedFallbackStatus::protectedModel("CM-f"));
        // Sets the loaded models directly, so that the fallback's model is present beside the busy
        // worker's and is also the current one.
        model->loadedModelIDs.set({"CM-a", "CM-f"});
        model->loadedModelID.set("CM-f");
    });
    // No Session is asking here, so none is left out on that account.
    run(model->releaseInactiveLocalModelsForRequest(std::nullopt));
    EXPECT_EQ(shared->count("terminateWorkerAndWait"), 1u);
    // Compares the full call list, which also shows that no termination was sent to the busy
    // worker.
    EXPECT_EQ(busyWorker->calls(), (std::vector<std::string>{"configureExternalMemoryHeadroom 0"}))
        << "the busy worker keeps running and learns the reservation is gone";
    onMain([&] {
        EXPECT_EQ(model->protectedFallbackStatus(), ProtectedFallbackStatus::notConfigured());
        EXPECT_EQ(model->loadedModelIDs(), (std::set<std::string>{"CM-a"}));
        // With CM-f gone, the current model moves to the one still loaded instead of naming a
        // released model.
        EXPECT_EQ(model->loadedModelID(), "CM-a");
    });
}

TEST_F(WorkspaceWorkerReleaseTests, AnUnconfirmedSharedReleaseKeepsItsReservation) {
    localModels->protectedFallback = localModels->addInstalled("CM-f", "r1");
    // The shared runtime will not confirm its exit, so the reservation must be kept and the
    // failure shown.
    shared->terminationConfirmed = false;
    EXPECT_FALSE(run(model->releaseSharedFallbackWorker()));
    const std::string text = "KORVEL could not confirm that the protected fallback worker exited. Its memory reservation is retained.";
    onMain([&] {
        // Records that the cleanup is still owed after the failed release.
        EXPECT_TRUE(model->sharedRuntimeCleanupPending());
        EXPECT_EQ(model->runtimeStatus(), RuntimeStatus::unavailable);
        EXPECT_EQ(model->errorMessage(), text);
        // The status names the model and carries the same text as the error message, so both
        // places tell the user the same thing.
        EXPECT_EQ(model->protectedFallbackStatus(), ProtectedFallbackStatus::unavailable("CM-f", text));
    });
}

}  // namespace
}  // namespace korvel
