/*
 * Checks the two ways of ending a running request: Stop, which asks for cancellation, and Hard
 * Stop, which ends the Session's worker. Stop starts a timer, and Hard Stop is offered only if the
 * same request is still current three seconds later. Hard Stop settles the answer's turn first and
 * then waits for the worker's exit, and memory is given back only once that exit is confirmed. An
 * unconfirmed exit keeps the Session active and lets either command try again. The executor's
 * clock is moved by hand, so the waits cost no real time, and the last test covers a runtime
 * shared by several Sessions.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Runtime/RuntimeClientError.h"
#include "Support/GenerationFixture.h"
#include "Support/LogCapture.h"
#include "Support/WorkspaceMemoryLedger.h"

namespace korvel {
namespace {

using test::ScriptedRuntimeServing;
using namespace std::chrono_literals;

// Both notices are compared word for word with what the model shows, so a change of wording there
// has to be repeated here.
constexpr std::string_view hardStopNotice =
    "Stopping the Session worker and waiting for confirmed exit. The partial response is preserved; other Sessions remain available.";
constexpr std::string_view unconfirmedExit =
    "KORVEL could not confirm that this Session's worker exited. Its memory commitment is retained. Press Hard Stop to retry.";

// A running generation of `session` in its scripted worker, over the real ledger.
class WorkspaceGenerationStopTests : public test::GenerationFixture {
protected:
    // Captures the Runtime log, where the tests find the failed cancel and the result of the
    // worker's termination.
    test::LogCapture log{"Runtime"};

    // Stop and Hard Stop only set the work going. The tests run the executor afterwards to let the
    // calls reach the worker.
    void stop() { onMain([&] { model->cancelGeneration(session.id); }); }
    void hardStop() { onMain([&] { model->hardStopGeneration(session.id); }); }
    bool hardStopOffered() { return onMain([&] { return model->hardStopAvailableSessionIDs().contains(session.id); }); }
    // Model memory, counted apart from the request memory that reservedRequestBytes returns. A
    // confirmed Hard Stop must free both.
    std::uint64_t committedBytes() { return ledger->state().committedModelBytes; }
};

TEST_F(WorkspaceGenerationStopTests, StopSendsOneCancelAndOffersHardStopAfterThreeSeconds) {
    begin();
    executor.runUntilIdle();
    stop();
    // The second Stop must add neither a cancel nor a second timer, so the counts below stay at 1.
    stop();
    executor.runUntilIdle();
    EXPECT_EQ(worker->count("cancel"), 1u);
    onMain([&] {
        EXPECT_TRUE(model->stoppingRequestSessionIDs().contains(session.id));
        EXPECT_EQ(model->cancellationEscalationTasksBySession().size(), 1u);
        EXPECT_TRUE(model->isStoppingRequest(session.id));
    });
    // The two steps meet the limit exactly: at 2999 ms nothing is offered, and 1 ms later, at 3000
    // ms, Hard Stop is.
    executor.advance(2999ms);
    EXPECT_FALSE(hardStopOffered());
    executor.advance(1ms);
    EXPECT_TRUE(hardStopOffered());
    onMain([&] {
        // The timer's task removes itself once it has fired, while the offer it made remains.
        EXPECT_TRUE(model->cancellationEscalationTasksBySession().empty());
        EXPECT_TRUE(model->canHardStopRequest(session.id));
    });
    EXPECT_EQ(worker->count("cancel"), 1u);
}

// In each case the change comes one second after Stop, and the clock then moves on to six seconds,
// well past the three at which the offer would have been made.
TEST_F(WorkspaceGenerationStopTests, HardStopIsNotOfferedToARequestThatEndedOrWasReplaced) {
    struct Case {
        const char* name;
        std::function<void(const UUID& requestID)> afterOneSecond;
    };
    const Case cases[] = {
        {"completed", [this](const UUID& requestID) { apply(event(RuntimeEventKind::completed, requestID)); }},
        {"cancelled", [this](const UUID& requestID) { apply(event(RuntimeEventKind::cancelled, requestID)); }},
        // The timer finds another request as the Session's current one.
        {"replaced",
         [this](const UUID&) {
             onMain([&] { model->generationRequestIDsBySession.modify([&](auto& map) { map[session.id] = UUID::random(); }); });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const UUID requestID = begin();
        executor.runUntilIdle();
        stop();
        executor.advance(1s);
        c.afterOneSecond(requestID);
        executor.advance(5s);
        EXPECT_FALSE(hardStopOffered());
        // The replaced case leaves a random request ID here that no stream will ever finish, so
        // the map is emptied by hand.
        onMain([&] { model->generationRequestIDsBySession.set({}); });
    }
}

// The cancel error is only logged. The timer does not depend on the cancel succeeding, so the user
// still gets Hard Stop after three seconds.
TEST_F(WorkspaceGenerationStopTests, AFailingCancelIsLoggedAndHardStopStillComes) {
    worker->cancelError = std::make_exception_ptr(RuntimeClientError(RuntimeClientError::Case::serviceUnavailable));
    begin();
    executor.runUntilIdle();
    stop();
    executor.runUntilIdle();
    EXPECT_TRUE(log.contains("Cooperative cancellation request failed: " +
                             RuntimeClientError(RuntimeClientError::Case::serviceUnavailable).description()));
    executor.advance(3s);
    EXPECT_TRUE(hardStopOffered());
}

TEST_F(WorkspaceGenerationStopTests, HardStopKeepsThePartialAnswerAndFreesMemoryOnlyAfterTheConfirmedExit) {
    const UUID requestID = begin();
    executor.runUntilIdle();
    apply(event(RuntimeEventKind::generationStarted, requestID));
    apply(event(RuntimeEventKind::token, requestID, "Partial answer"));
    const std::size_t savesBefore = saves();
    const std::uint64_t requestReserved = reservedRequestBytes();
    // Without this check the later comparisons would also pass for a request that had reserved
    // nothing.
    ASSERT_GT(requestReserved, 0u);
    // Holds the termination call open until exit.succeed, which gives the test a window to look at
    // the state between the Hard Stop and the worker's exit.
    auto exit = worker->hold("terminateWorkerAndWait");
    hardStop();
    executor.runUntilIdle();

    const KORVELTurn turn = assistant();
    EXPECT_EQ(turn.state, KORVELTurnState::failed);
    EXPECT_EQ(turn.errorCode, RuntimeErrorCode::hardStopped);
    EXPECT_EQ(turn.errorMessage, std::string(hardStopNotice));
    EXPECT_EQ(turn.text, "Partial answer");
    // The turn was saved while the worker was still being ended.
    EXPECT_GT(saves(), savesBefore);
    EXPECT_EQ(worker->count("terminateWorkerAndWait"), 1u);
    // The worker may still be using its memory, so both the 2 GiB of the model and the request's
    // own reservation stay on the books until the exit is confirmed.
    EXPECT_EQ(committedBytes(), 2 * GiB);
    EXPECT_EQ(reservedRequestBytes(), requestReserved);
    onMain([&] {
        // The request ID is dropped at once, yet the Session still counts as active further down.
        // Code that needs to know whether a Session is busy must therefore not rely on this map
        // alone.
        EXPECT_FALSE(model->generationRequestIDsBySession().contains(session.id));
        EXPECT_TRUE(model->forcedGenerationStopTasksBySession().contains(session.id));
        EXPECT_TRUE(model->resettingSessionWorkerIDs().contains(session.id));
        EXPECT_TRUE(model->stoppingRequestSessionIDs().contains(session.id));
        EXPECT_EQ(model->runtimeStatusFor(session.id), RuntimeStatus::checking);
        EXPECT_TRUE(model->isRequestActive(session.id));
    });
    // A second Hard Stop while the join waits does nothing.
    hardStop();
    executor.runUntilIdle();
    EXPECT_EQ(worker->count("terminateWorkerAndWait"), 1u);

    exit.succeed({});
    executor.runUntilIdle();
    // Only now do both amounts fall to zero. The model is also no longer recorded as loaded, since
    // it went with the worker.
    EXPECT_EQ(committedBytes(), 0u);
    EXPECT_EQ(reservedRequestBytes(), 0u);
    EXPECT_TRUE(log.contains("Session hard stop completed; worker termination result: true"));
    onMain([&] {
        EXPECT_EQ(model->runtimeStatusFor(session.id), RuntimeStatus::available);
        EXPECT_FALSE(model->isRequestActive(session.id));
        EXPECT_TRUE(model->forcedGenerationStopTasksBySession().empty());
        EXPECT_FALSE(model->isModelLoaded("CM-m", session.id));
    });
}

TEST_F(WorkspaceGenerationStopTests, AnUnconfirmedExitOffersHardStopAgainAndStopRetriesIt) {
    begin();
    executor.runUntilIdle();
    worker->terminationConfirmed = false;
    hardStop();
    executor.runUntilIdle();
    EXPECT_TRUE(log.contains("Session hard stop completed; worker termination result: false"));
    // The offer is back without the clock having been moved: an unconfirmed exit does not wait the
    // three seconds that follow a Stop.
    EXPECT_TRUE(hardStopOffered());
    EXPECT_EQ(committedBytes(), 2 * GiB);
    onMain([&] {
        EXPECT_EQ(model->errorMessage(), std::string(unconfirmedExit));
        EXPECT_EQ(model->runtimeStatusFor(session.id), RuntimeStatus::unavailable);
        EXPECT_TRUE(model->isRequestActive(session.id));
        EXPECT_TRUE(model->canHardStopRequest(session.id));
        // A submission waits behind the stuck worker.
        model->pendingSessionSubmissions.set({{session.id, PendingSessionSubmission{UUID::random(), "Next", Date{9}, "CM-m", std::nullopt}}});
    });

    // Stop retries the Hard Stop: no cancel goes to the runtime.
    worker->terminationConfirmed = true;
    stop();
    executor.runUntilIdle();
    EXPECT_EQ(worker->count("cancel"), 0u);
    // One termination came from the unconfirmed Hard Stop and one from the retry made through
    // Stop.
    EXPECT_EQ(worker->count("terminateWorkerAndWait"), 2u);
    EXPECT_EQ(committedBytes(), 0u);
    onMain([&] {
        // The submission waiting behind the worker is not started after the retry. It stays
        // pending with a failure message, and the earlier error is cleared.
        EXPECT_EQ(model->pendingSubmission(session.id)->failureMessage, "Model preparation was force-stopped.");
        EXPECT_EQ(model->errorMessage(), std::nullopt);
        EXPECT_FALSE(model->hardStopAvailableSessionIDs().contains(session.id));
        EXPECT_EQ(model->runtimeStatusFor(session.id), RuntimeStatus::available);
        EXPECT_FALSE(model->isRequestActive(session.id));
    });
}

// The same call takes a different path depending on the Session's state. Each case sets up one
// state, calls hardStopGeneration and checks which path was taken.
TEST_F(WorkspaceGenerationStopTests, HardStopRoutesPreparationsAndClientRequestsAndLeavesResetsAlone) {
    struct Case {
        const char* name;
        std::function<void(WorkspaceModel&, const UUID&)> arrange;
        std::function<void(WorkspaceModel&, const UUID&)> expect;
    };
    const Case cases[] = {
        {"loading runs the preparation stop", [](WorkspaceModel& m, const UUID& id) { m.loadingSessionIDs.set({id}); },
         [](WorkspaceModel& m, const UUID& id) { EXPECT_TRUE(m.preparationStopTasks().contains(id)); }},
        {"preparing runs the preparation stop",
         [](WorkspaceModel& m, const UUID& id) { m.requestPreparationIDsBySession.set({{id, UUID::random()}}); },
         [](WorkspaceModel& m, const UUID& id) { EXPECT_TRUE(m.preparationStopTasks().contains(id)); }},
        {"another reset is left alone", [](WorkspaceModel& m, const UUID& id) { m.resettingSessionWorkerIDs.set({id}); },
         [](WorkspaceModel& m, const UUID& id) {
             EXPECT_TRUE(m.forcedGenerationStopTasksBySession().empty());
             EXPECT_FALSE(m.stoppingRequestSessionIDs().contains(id));
         }},
        {"a pending submission alone is not active",
         [](WorkspaceModel& m, const UUID& id) {
             m.pendingSessionSubmissions.set({{id, PendingSessionSubmission{UUID::random(), "Hi", Date{9}, "CM-m", std::nullopt}}});
         },
         [](WorkspaceModel& m, const UUID& id) {
             EXPECT_TRUE(m.forcedGenerationStopTasksBySession().empty());
             EXPECT_EQ(m.pendingSubmission(id)->failureMessage, std::nullopt);
         }},
        {"a Client request is disconnected",
         [](WorkspaceModel& m, const UUID& id) {
             const UUID requestID = UUID::random();
             // The same ID is entered as the Client request and as the Session's current
             // generation, as for a request that is under way.
             m.providerRequestsBySession.set({{id, ProviderActiveRequest{requestID, {}}}});
             m.generationRequestIDsBySession.set({{id, requestID}});
         },
         [](WorkspaceModel& m, const UUID& id) {
             EXPECT_TRUE(m.disconnectingProviderSessions().contains(id));
             EXPECT_TRUE(m.forcedGenerationStopTasksBySession().empty());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Arranging, calling and checking happen in one block on the main thread, before the
        // executor is run below. Checks for a running stop task would otherwise risk finding it
        // already finished.
        onMain([&] {
            c.arrange(*model, session.id);
            model->hardStopGeneration(session.id);
            c.expect(*model, session.id);
        });
        executor.runUntilIdle();
        EXPECT_EQ(worker->count("cancel"), 0u);
    }
    // The Client case comes last in the table, so this reads the client as that round left it.
    EXPECT_EQ(providerClient->cancelled().size(), 1u);
}

TEST_F(WorkspaceGenerationStopTests, StopCancelsAClientRequestWithoutDisconnecting) {
    const UUID requestID = UUID::random();
    onMain([&] {
        model->providerRequestsBySession.set({{session.id, ProviderActiveRequest{requestID, {}}}});
        model->generationRequestIDsBySession.set({{session.id, requestID}});
        // Unlike Hard Stop in the test above, Stop marks the request as stopping but does not put
        // the Session among those being disconnected.
        model->cancelGeneration(session.id);
        EXPECT_TRUE(model->stoppingRequestSessionIDs().contains(session.id));
        EXPECT_FALSE(model->disconnectingProviderSessions().contains(session.id));
    });
    EXPECT_EQ(providerClient->cancelled(), (std::vector<UUID>{requestID}));
    EXPECT_EQ(worker->count("cancel"), 0u);
    // No stream will finish this made-up request, so its ID is removed before the timer looks for
    // it at three seconds.
    onMain([&] { model->generationRequestIDsBySession.set({}); });
    executor.advance(4s);  // the escalation timer ends before the test does
}

// The shared arrangement: one runtime process holds every Session's models and the fallback.
class WorkspaceSharedHardStopTests : public ::testing::Test, public test::WorkspaceFixture {
protected:
    static constexpr std::uint64_t GiB = test::WorkspaceMemoryLedger::GiB;
    // The same object is given to the model as its runtime client and kept here, so the test can
    // count the calls made on it.
    std::shared_ptr<ScriptedRuntimeServing> runtime = std::make_shared<ScriptedRuntimeServing>();
    test::WorkspaceMemoryLedger ledger{executor, {{"CM-a", 1 * GiB}, {"CM-b", 1 * GiB}}};

    // The runtime and the memory supervisor have to be in place before make, which takes the
    // collaborators over and builds the model from them.
    void SetUp() override {
        auto c = collaborators();
        c.runtimeClient = runtime;
        c.sessionWorkerMemorySupervisorOverride = ledger.supervisor;
        make(std::move(c));
    }
    // Records a model in both places that track it. The ledger needs the reservation before the
    // commit, and the model keeps its own list of what each Session has loaded.
    void holdModel(const UUID& sessionID, const std::string& modelID) {
        EXPECT_EQ(run(ledger.supervisor->reserveLoad(sessionID, modelID, "r1")).decision, LocalMemoryAdmissionDecision::admit);
        EXPECT_TRUE(run(ledger.supervisor->commitLoad(sessionID, modelID)));
        onMain([&] { model->markModelLoaded(modelID, sessionID); });
    }
};

// Two Sessions hold 1 GiB each in one process. Ending that process for one Session unloads the
// other's model too, so a single termination must bring the ledger from 2 GiB to zero and clear
// both Sessions' records.
TEST_F(WorkspaceSharedHardStopTests, AConfirmedExitLeavesNoSessionWithARecordedModel) {
    const UUID stopped = UUID::random(), other = UUID::random();
    holdModel(stopped, "CM-a");
    holdModel(other, "CM-b");
    onMain([&] {
        model->protectedFallbackStatus.set(ProtectedFallbackStatus::protectedModel("CM-b"));
        // A Hard Stop whose first exit was not confirmed.
        model->stoppingRequestSessionIDs.set({stopped});
        // With the resetting mark alone, hardStopGeneration leaves the Session as it is, as the
        // routing test shows. Together with the stopping mark the call counts as a retry and goes
        // ahead.
        model->resettingSessionWorkerIDs.set({stopped});
        model->hardStopGeneration(stopped);
    });
    executor.runUntilIdle();
    EXPECT_EQ(runtime->count("terminateWorkerAndWait"), 1u);
    EXPECT_EQ(ledger.state().committedModelBytes, 0u);
    onMain([&] {
        for (const auto& [sessionID, models] : model->loadedModelIDsBySession()) EXPECT_TRUE(models.empty());
        EXPECT_TRUE(model->loadedModelIDs().empty());
        EXPECT_EQ(model->loadedModelID(), std::nullopt);
        // The fallback model lived in the same process, so its protected status must not outlast
        // the exit.
        EXPECT_EQ(model->protectedFallbackStatus(), ProtectedFallbackStatus::notConfigured());
        EXPECT_FALSE(model->isRequestActive(stopped));
    });
}

}  // namespace
}  // namespace korvel
