/*
 * Exercises stopping a session's model preparation, from the press of stop to the confirmed exit
 * of the runtime that was loading the model. The first fixture gives the session its own scripted
 * worker and a memory ledger; the second puts one runtime behind the whole workspace. A stop first
 * marks the session, then a task on the executor asks the worker to terminate, and only a
 * confirmed exit releases memory and hands the prompt back. Tests therefore arrange the worker's
 * answer before the stop, run the executor until idle and then read the model's state on the main
 * context.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Support/WorkerFactory.h"
#include "Support/WorkspaceFixture.h"
#include "Support/WorkspaceMemoryLedger.h"

namespace korvel {
namespace {

using test::sampleSession;
using test::ScriptedRuntimeServing;
using namespace std::chrono_literals;
constexpr std::uint64_t GiB = test::WorkspaceMemoryLedger::GiB;

// A loaded workspace in the worker arrangement over the real ledger; Session `session` selects
// "CM-m" (2 GiB).
class WorkspacePreparationStopTests : public ::testing::Test, public test::WorkspaceFixture {
protected:
    test::WorkerFactory workers;
    // The fixture base is built before the members, so `executor` already exists here. The ledger
    // knows CM-m as 2 GiB, the figure the reservation checks expect.
    test::WorkspaceMemoryLedger ledger{executor, {{"CM-m", 2 * GiB}}};
    KORVELSession session = sampleSession("S", Date{1});

    void SetUp() override {
        localModels->addInstalled("CM-m", "r1");
        session.selectedModelID = "CM-m";
        session.selectedModelRevision = "r1";
        auto c = collaborators();
        // The factory and the supervisor have to be in the collaborators before make() takes them
        // by move.
        c.sessionRuntimeClientFactory = workers.factory();
        c.sessionWorkerMemorySupervisorOverride = ledger.supervisor;
        auto& m = make(std::move(c));
        onMain([&] {
            m.isSessionStoreLoaded.set(true);
            m.didLoadSessionStoreSuccessfully.set(true);
            m.runtimeStatus.set(RuntimeStatus::available);
            m.sessions.set({session});
        });
    }

    // The Session's worker, loading "CM-m" with its load reserved in the ledger.
    std::shared_ptr<ScriptedRuntimeServing> loadingWorker() {
        // From here reservedBytes() reports 2 GiB until an exit is confirmed. A fatal ASSERT would
        // not compile in this function, because it returns a value.
        EXPECT_EQ(run(ledger.supervisor->reserveLoad(session.id, "CM-m", "r1")).decision, LocalMemoryAdmissionDecision::admit);
        auto worker = std::make_shared<ScriptedRuntimeServing>();
        onMain([&] {
            // The worker goes straight into the map, so the stop reaches this very instance and
            // the test can hold and count its calls.
            model->sessionRuntimeClients.modify([&](auto& map) { map[session.id] = worker; });
            model->loadingSessionIDs.set({session.id});
            model->runtimeStatusesBySession.set({{session.id, RuntimeStatus::loading}});
        });
        return worker;
    }
    // A queued preparation of a pending submission; returns its request.
    UUID queuedPreparation() {
        // One id ties the submission to its preparation.
        const UUID requestID = UUID::random();
        onMain([&] {
            model->pendingSessionSubmissions.set({{session.id, PendingSessionSubmission{requestID, "Hello", Date{2}, "CM-m", std::nullopt}}});
            model->requestPreparationIDsBySession.set({{session.id, requestID}});
            model->requestQueueRecordsBySession.set({{session.id, LocalRequestQueueRecord{}}});
        });
        return requestID;
    }
    // Only begins the stop. Waiting for the worker goes on in a task, so run the executor until
    // idle before checking the outcome.
    void stop() { onMain([&] { model->stopPreparation(session.id); }); }
    std::uint64_t reservedBytes() {
        const auto state = ledger.state();
        // Adds both stages of a reservation, so zero means that neither a pending load nor a
        // committed model holds memory.
        return state.pendingLoadBytes + state.committedModelBytes;
    }
    std::optional<std::string> submissionFailure() {
        // Dereferences the submission, so queuedPreparation() must have run first. An empty result
        // means that no failure has been recorded on it.
        return onMain([&] { return model->pendingSubmission(session.id)->failureMessage; });
    }
};

TEST_F(WorkspacePreparationStopTests, ALoadingSessionEndsIdleAvailableAndFreeAfterTheConfirmedExit) {
    auto worker = loadingWorker();
    queuedPreparation();
    // Held before the stop begins, which keeps the exit open until succeed() and makes the state
    // in between observable.
    auto exit = worker->hold("terminateWorkerAndWait");
    // An earlier load failure is planted so that its removal after the exit can be checked.
    onMain([&] { model->modelLoadErrorsBySession.set({{session.id, PendingModelLoadFailure{}}}); });
    stop();
    executor.runUntilIdle();
    onMain([&] {
        EXPECT_EQ(model->errorMessage(), "Stopping Local model preparation; waiting for its owned worker to exit.");
        EXPECT_EQ(model->runtimeStatusesBySession().at(session.id), RuntimeStatus::checking);
        // The running stop counts as one management operation, and the count must return to 0 when
        // it ends.
        EXPECT_EQ(model->activeModelManagementOperations(), 1);
        EXPECT_TRUE(model->preparationStopSessionIDs().contains(session.id));
        EXPECT_TRUE(model->confirmedExitDeactivationSessionIDs().contains(session.id));
        EXPECT_TRUE(model->resettingSessionWorkerIDs().contains(session.id));
        // The epoch has already moved from 0 to 1 while the exit is still open, so it marks the
        // stop request and not its completion.
        EXPECT_EQ(model->preparationEpoch(session.id), 1u);
        EXPECT_TRUE(model->loadingSessionIDs().contains(session.id));
    });
    // The prompt is handed back only once the worker is known to be gone.
    EXPECT_FALSE(submissionFailure().has_value());
    // The worker may still be using its memory, so the full 2 GiB stays reserved until the exit is
    // confirmed.
    EXPECT_EQ(reservedBytes(), 2 * GiB);

    exit.succeed({});
    executor.runUntilIdle();
    EXPECT_EQ(submissionFailure(), "Local model preparation was stopped. Review the prompt and send it again.");
    EXPECT_EQ(reservedBytes(), 0u);
    onMain([&] {
        // The confirmed exit clears the loading mark, the old load error, the preparation and the
        // queue record together. The submission itself stays, now carrying the failure message, so
        // the prompt isn't lost.
        EXPECT_FALSE(model->loadingSessionIDs().contains(session.id));
        EXPECT_FALSE(model->modelLoadErrorsBySession().contains(session.id));
        EXPECT_FALSE(model->requestPreparationIDsBySession().contains(session.id));
        EXPECT_FALSE(model->requestQueueRecordsBySession().contains(session.id));
        EXPECT_EQ(model->runtimeStatusesBySession().at(session.id), RuntimeStatus::available);
        EXPECT_TRUE(model->preparationStopSessionIDs().empty());
        EXPECT_TRUE(model->confirmedExitDeactivationSessionIDs().empty());
        EXPECT_TRUE(model->resettingSessionWorkerIDs().empty());
        EXPECT_TRUE(model->preparationStopTasks().empty());
        EXPECT_EQ(model->activeModelManagementOperations(), 0);
        EXPECT_EQ(model->errorMessage(), std::nullopt);
        EXPECT_FALSE(model->isRequestActive(session.id));
    });
}

TEST_F(WorkspacePreparationStopTests, PressedTwiceOneStopTaskEndsTheWorker) {
    auto worker = loadingWorker();
    auto exit = worker->hold("terminateWorkerAndWait");
    stop();
    // The second press comes while the first stop is unfinished and must add no task, operation or
    // epoch step: all three stay at 1.
    stop();
    executor.runUntilIdle();
    onMain([&] {
        EXPECT_EQ(model->preparationStopTasks().size(), 1u);
        EXPECT_EQ(model->activeModelManagementOperations(), 1);
        EXPECT_EQ(model->preparationEpoch(session.id), 1u);
    });
    exit.succeed({});
    executor.runUntilIdle();
    EXPECT_EQ(worker->count("terminateWorkerAndWait"), 1u);
}

TEST_F(WorkspacePreparationStopTests, AnotherResetOfTheWorkerIsWaitedForInTenMillisecondPolls) {
    auto worker = loadingWorker();
    // Marks the worker as being reset without any stop having begun, as if another operation owned
    // the reset.
    onMain([&] { model->resettingSessionWorkerIDs.set({session.id}); });
    stop();
    executor.runUntilIdle();
    // However long the other reset lasts, the stop must keep waiting and leave the worker alone.
    executor.advance(50ms);
    executor.runUntilIdle();
    EXPECT_EQ(worker->count("terminateWorkerAndWait"), 0u);

    auto exit = worker->hold("terminateWorkerAndWait");
    onMain([&] { model->resettingSessionWorkerIDs.set({}); });
    // The next poll is due 10 ms after the 50 ms mark. At 59 ms the released reset has not been
    // noticed yet; at 60 ms the terminate call goes out.
    executor.advance(9ms);
    executor.runUntilIdle();
    EXPECT_EQ(worker->count("terminateWorkerAndWait"), 0u);
    executor.advance(1ms);
    executor.runUntilIdle();
    EXPECT_EQ(worker->count("terminateWorkerAndWait"), 1u);
    // The stop owns the reset now.
    onMain([&] { EXPECT_TRUE(model->resettingSessionWorkerIDs().contains(session.id)); });
    exit.succeed({});
    executor.runUntilIdle();
    onMain([&] { EXPECT_TRUE(model->resettingSessionWorkerIDs().empty()); });
}

TEST_F(WorkspacePreparationStopTests, AnUnconfirmedExitKeepsEverythingAndASecondStopRetries) {
    auto worker = loadingWorker();
    queuedPreparation();
    // Unlike a held call, this one finishes, but it reports that the exit was not confirmed.
    worker->terminationConfirmed = false;
    stop();
    executor.runUntilIdle();
    onMain([&] {
        EXPECT_EQ(model->errorMessage(),
                  "KORVEL could not confirm that the Local model worker exited. Its memory commitment is retained. Press Hard Stop to retry.");
        EXPECT_EQ(model->runtimeStatusesBySession().at(session.id), RuntimeStatus::unavailable);
        EXPECT_TRUE(model->hardStopAvailableSessionIDs().contains(session.id));
        EXPECT_TRUE(model->canHardStopRequest(session.id));
        // The session stays in all three stop sets although the task is gone and the operation
        // count is back to 0. These marks keep the stop unfinished, so shouldStopPreparation()
        // remains true and a further press can retry.
        EXPECT_TRUE(model->preparationStopSessionIDs().contains(session.id));
        EXPECT_TRUE(model->confirmedExitDeactivationSessionIDs().contains(session.id));
        EXPECT_TRUE(model->resettingSessionWorkerIDs().contains(session.id));
        EXPECT_TRUE(model->loadingSessionIDs().contains(session.id));
        EXPECT_TRUE(model->shouldStopPreparation(session.id));
        EXPECT_TRUE(model->preparationStopTasks().empty());
        EXPECT_EQ(model->activeModelManagementOperations(), 0);
    });
    EXPECT_FALSE(submissionFailure().has_value());
    EXPECT_EQ(reservedBytes(), 2 * GiB);

    worker->terminationConfirmed = true;
    // The session is still marked as resetting from its own failed stop, yet the retry goes ahead
    // without polling: no time is advanced here, and the second terminate call still arrives.
    stop();
    executor.runUntilIdle();
    EXPECT_EQ(worker->count("terminateWorkerAndWait"), 2u);
    EXPECT_EQ(reservedBytes(), 0u);
    EXPECT_EQ(submissionFailure(), "Local model preparation was stopped. Review the prompt and send it again.");
    onMain([&] {
        // Each accepted stop advances the epoch, so the retry brings it to 2, unlike a repeated
        // press during a running stop.
        EXPECT_EQ(model->preparationEpoch(session.id), 2u);
        EXPECT_FALSE(model->hardStopAvailableSessionIDs().contains(session.id));
        EXPECT_EQ(model->runtimeStatusesBySession().at(session.id), RuntimeStatus::available);
        EXPECT_EQ(model->errorMessage(), std::nullopt);
        EXPECT_FALSE(model->isRequestActive(session.id));
    });
}

TEST_F(WorkspacePreparationStopTests, OnlyAPreparingSessionWithoutGenerationIsStoppedThisWay) {
    struct Case {
        const char* name;
        std::function<void(WorkspaceModel&, const UUID&)> arrange;
        bool expected;
    };
    // Loading, a preparation id or an unfinished stop is enough by itself. A generation request
    // outweighs them.
    const Case cases[] = {
        {"idle", [](WorkspaceModel&, const UUID&) {}, false},
        {"loading", [](WorkspaceModel& m, const UUID& id) { m.loadingSessionIDs.set({id}); }, true},
        {"preparing", [](WorkspaceModel& m, const UUID& id) { m.requestPreparationIDsBySession.set({{id, UUID::random()}}); }, true},
        {"stop unfinished", [](WorkspaceModel& m, const UUID& id) { m.preparationStopSessionIDs.set({id}); }, true},
        {"generating",
         [](WorkspaceModel& m, const UUID& id) {
             // Loading alone gives true in the second case, so the false expected here comes from
             // the generation request.
             m.loadingSessionIDs.set({id});
             m.generationRequestIDsBySession.set({{id, UUID::random()}});
         },
         false},
    };
    for (const Case& c : cases) {
        // All cases share one model; a fresh id keeps marks left by an earlier case from counting
        // for this one.
        const UUID id = UUID::random();
        EXPECT_EQ(onMain([&] {
                      c.arrange(*model, id);
                      return model->shouldStopPreparation(id);
                  }),
                  c.expected)
            << c.name;
    }
}

// The shared arrangement: one runtime process holds every Session's model and the fallback.
class WorkspaceSharedPreparationStopTests : public ::testing::Test, public test::WorkspaceFixture {
protected:
    // The test keeps its own reference, so it can count the runtime's calls after the model has
    // been given the same object.
    std::shared_ptr<ScriptedRuntimeServing> runtime = std::make_shared<ScriptedRuntimeServing>();
    KORVELSession session = sampleSession("S", Date{1});

    void SetUp() override {
        session.selectedModelID = "CM-m";
        session.selectedModelRevision = "r1";
        auto c = collaborators();
        c.runtimeClient = runtime;
        auto& m = make(std::move(c));
        onMain([&] {
            m.isSessionStoreLoaded.set(true);
            m.didLoadSessionStoreSuccessfully.set(true);
            m.sessions.set({session});
            // The session is already loading, so each press has a preparation to act on.
            m.loadingSessionIDs.set({session.id});
        });
    }
};

TEST_F(WorkspaceSharedPreparationStopTests, ARuntimeThatHoldsAnythingElseIsNotStopped) {
    struct Case {
        const char* name;
        std::function<void(WorkspaceModel&)> arrange;
    };
    // The first case loads the same CM-m but for a different session, so a matching model id is
    // not enough: the owner counts too. A configured fallback blocks the stop even when it is
    // unavailable.
    const Case cases[] = {
        {"another Session's model", [](WorkspaceModel& m) { m.markModelLoaded("CM-m", UUID::random()); }},
        {"another model", [](WorkspaceModel& m) { m.loadedModelIDs.set({"CM-other"}); }},
        {"protected fallback", [](WorkspaceModel& m) { m.protectedFallbackStatus.set(ProtectedFallbackStatus::protectedModel("CM-f")); }},
        {"fallback unavailable", [](WorkspaceModel& m) { m.protectedFallbackStatus.set(ProtectedFallbackStatus::unavailable("CM-f", "x")); }},
        {"no selected model",
         [this](WorkspaceModel& m) {
             // Edits a copy, so the member keeps its selection and can restore it at the start of
             // a case.
             KORVELSession unselected = session;
             unselected.selectedModelID.reset();
             m.sessions.set({unselected});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        onMain([&] {
            // Undoes whatever the previous case arranged. Clearing the error message also matters,
            // since each case expects the same text and a leftover would hide a missing refusal.
            model->sessions.set({session});
            model->loadedModelIDsBySession.set({});
            model->loadedModelIDs.set({});
            model->protectedFallbackStatus.set(ProtectedFallbackStatus::notConfigured());
            model->errorMessage.set(std::nullopt);
            c.arrange(*model);
            // The press and its checks share one block on the main context, so the refusal must be
            // complete when stopPreparation() returns, with no task started and the epoch still 0.
            model->stopPreparation(session.id);
            EXPECT_EQ(model->errorMessage(),
                      "KORVEL cannot stop this preparation while its shared runtime owns another model or protected fallback. The "
                      "selections and memory commitments were preserved.");
            EXPECT_TRUE(model->preparationStopTasks().empty());
            EXPECT_TRUE(model->preparationStopSessionIDs().empty());
            EXPECT_TRUE(model->resettingSessionWorkerIDs().empty());
            EXPECT_EQ(model->preparationEpoch(session.id), 0u);
            EXPECT_EQ(model->activeModelManagementOperations(), 0);
            EXPECT_TRUE(model->loadingSessionIDs().contains(session.id));
        });
        // Gives any task that was started by mistake the chance to run, so that it would show up
        // in the count below.
        executor.runUntilIdle();
    }
    EXPECT_EQ(runtime->count("terminateWorkerAndWait"), 0u);
}

TEST_F(WorkspaceSharedPreparationStopTests, ARuntimeHoldingOnlyTheSessionsModelIsEnded) {
    onMain([&] {
        // The same model as in the first refused case, but loaded for this session. Nothing else
        // depends on the runtime, so the stop may end it.
        model->markModelLoaded("CM-m", session.id);
        model->stopPreparation(session.id);
    });
    executor.runUntilIdle();
    EXPECT_EQ(runtime->count("terminateWorkerAndWait"), 1u);
    onMain([&] {
        // Ending the shared runtime also drops its loaded model from the workspace's record.
        EXPECT_TRUE(model->loadedModelIDs().empty());
        EXPECT_FALSE(model->loadingSessionIDs().contains(session.id));
        EXPECT_EQ(model->errorMessage(), std::nullopt);
    });
}

}  // namespace
}  // namespace korvel
