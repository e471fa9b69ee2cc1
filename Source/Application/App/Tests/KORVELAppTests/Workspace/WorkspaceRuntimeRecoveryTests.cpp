/*
 * Drives the recovery of a Session's interrupted Local runtime on a manually stepped executor and
 * checks the reconnects, reloads, statuses and ledger bytes it leaves. A test picks the
 * arrangement with `build`, scripts or holds runtime replies, starts `recover` and then steps the
 * executor, so the pauses between attempts pass when the test advances time. With workers, an
 * attempt ends the old worker, makes a new one through the factory, reconnects it, sets the memory
 * budget and reloads the selected model; in the shared arrangement the one runtime is reconnected.
 * After three failed attempts the recovery logs one line and sets an error message.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Application/Workspace/SessionWorkerLifecycleError.h"
#include "KORVELPlatform/Async/Start.h"
#include "Runtime/RuntimeClientError.h"
#include "Support/LogCapture.h"
#include "Support/WorkerFactory.h"
#include "Support/WorkspaceFixture.h"
#include "Support/WorkspaceMemoryLedger.h"

namespace korvel {
namespace {

using test::sampleSession;
using test::ScriptedRuntimeServing;
using namespace std::chrono_literals;
constexpr std::uint64_t GiB = test::WorkspaceMemoryLedger::GiB;
// The error's description follows this prefix, so the constant both finds the lines and builds the
// expected text.
constexpr std::string_view failedLogPrefix = "Runtime recovery failed after three attempts: ";

// A loaded workspace over the real ledger (4 GiB budget) where Session `session` selects the
// installed "CM-m" (2 GiB). The worker arrangement unless a test builds the shared one.
class WorkspaceRuntimeRecoveryTests : public ::testing::Test, public test::WorkspaceFixture {
protected:
    test::WorkerFactory workers;
    // These are the sizes the ledger knows; loading a model absent from the table, such as "CM-z"
    // below, is refused.
    test::WorkspaceMemoryLedger ledger{executor, {{"CM-m", 2 * GiB}, {"CM-b", 1 * GiB}}};
    std::shared_ptr<ScriptedRuntimeServing> shared = std::make_shared<ScriptedRuntimeServing>();
    KORVELSession session = sampleSession("S", Date{1});
    test::LogCapture log{"Runtime"};

    // Runs before `build`, which copies `session` into the model, so a test that changes `session`
    // must do it before calling `build`.
    void SetUp() override {
        localModels->addInstalled("CM-m", "r1");
        session.selectedModelID = "CM-m";
        session.selectedModelRevision = "r1";
    }
    void build(bool sessionWorkers) {
        auto c = collaborators();
        // A factory gives the Session a runtime of its own, whereas `runtimeClient` makes all
        // Sessions use `shared`.
        if (sessionWorkers) {
            c.sessionRuntimeClientFactory = workers.factory();
        } else {
            c.runtimeClient = shared;
        }
        c.sessionWorkerMemorySupervisorOverride = ledger.supervisor;
        // 4 × 1,073,741,824 = 4,294,967,296 bytes, the argument expected later in
        // `configureMemory`.
        c.localMemoryBudgetGiBOverride = 4;
        auto& m = make(std::move(c));
        onMain([&] {
            m.isSessionStoreLoaded.set(true);
            m.didLoadSessionStoreSuccessfully.set(true);
            // Recovery starts from a stream in progress, so a final `ready`, `available` or
            // `unavailable` must have been set by the recovery and cannot be left over from here.
            m.runtimeStatus.set(RuntimeStatus::generating);
            m.sessions.set({session});
        });
    }
    // A Session whose runtime holds `modelID`, committed in the ledger.
    void holdModel(const UUID& sessionID, const std::string& modelID) {
        // Admission, commit and the mark on the model go together, so that the model's record of
        // loaded models agrees with the bytes in the ledger.
        EXPECT_EQ(run(ledger.supervisor->reserveLoad(sessionID, modelID, "r1")).decision, LocalMemoryAdmissionDecision::admit);
        EXPECT_TRUE(run(ledger.supervisor->commitLoad(sessionID, modelID)));
        onMain([&] { model->markModelLoaded(modelID, sessionID); });
    }
    // Starts the recovery without running it to its end; the caller steps `executor`, and the
    // returned handle tells when the task is decided.
    OneShot<TaskOutcome<void>> recover() { return start(executor, model->recoverRuntimeAfterInterruption(session.id)); }
    std::vector<std::string> failureLines() const {
        std::vector<std::string> found;
        for (const std::string& line : log.lines()) {
            if (line.rfind(failedLogPrefix, 0) == 0) found.push_back(line);
        }
        return found;
    }
    // Reads the Session's own entry, which must exist for `at`. `runtimeStatusFor` differs in that
    // it can answer from the shared status.
    RuntimeStatus sessionStatus() { return onMain([&] { return model->runtimeStatusesBySession().at(session.id); }); }
};

TEST_F(WorkspaceRuntimeRecoveryTests, TwoInterruptedStreamsShareOneReconnectAndReloadTheModel) {
    build(true);
    auto old = std::make_shared<ScriptedRuntimeServing>();
    onMain([&] { model->sessionRuntimeClients.set({{session.id, old}}); });
    holdModel(session.id, "CM-m");
    auto fresh = workers.prepare(session.id);
    // Holding the reply stops the recovery midway, so the single task entry and the `checking`
    // status can be observed before anything is decided.
    auto reconnect = fresh->hold("reconnect");
    auto first = recover();
    auto second = recover();
    executor.runUntilIdle();
    onMain([&] {
        EXPECT_EQ(model->runtimeRecoveryTasksBySession().size(), 1u);
        EXPECT_EQ(model->runtimeStatusFor(session.id), RuntimeStatus::checking);
    });
    // One reply decides both callers, because the second waits on the first one's task instead of
    // making a second worker.
    reconnect.succeed({});
    test::driveUntilDecided(executor, first);
    test::driveUntilDecided(executor, second);

    EXPECT_EQ(old->calls(), (std::vector<std::string>{"terminateWorkerAndWait"}));
    EXPECT_EQ(workers.calls, 1);
    // The order counts: the lease handler is in place before the runtime reconnects, and the
    // budget is set before the load that has to fit in it.
    EXPECT_EQ(fresh->calls(), (std::vector<std::string>{"setMemoryLeaseHandler", "reconnect", "configureMemory 4294967296",
                                                        "load CM-m r1", "configureModelRetention CM-m r1 drop"}));
    // Still 2 GiB, not 4: the old worker's commitment is given back, so the reload is not counted
    // on top of it.
    EXPECT_EQ(ledger.state().committedModelBytes, 2 * GiB);
    onMain([&] {
        EXPECT_TRUE(model->runtimeRecoveryTasksBySession().empty());
        EXPECT_EQ(model->runtimeStatusesBySession().at(session.id), RuntimeStatus::ready);
        EXPECT_EQ(model->runtimeStatus(), RuntimeStatus::ready);
        EXPECT_TRUE(model->isModelLoaded("CM-m", session.id));
    });
    EXPECT_TRUE(failureLines().empty());
}

TEST_F(WorkspaceRuntimeRecoveryTests, WithoutASelectedInstalledModelNothingIsLoaded) {
    // The model stays installed and only the Session's choice goes, so there is a runtime to
    // reconnect but nothing to load. The recovery therefore ends at `available`, not `ready`.
    session.selectedModelID.reset();
    build(true);
    auto fresh = workers.prepare(session.id);
    test::driveUntilDecided(executor, recover());
    EXPECT_EQ(fresh->count("reconnect"), 1u);
    EXPECT_EQ(fresh->count("load"), 0u);
    EXPECT_EQ(sessionStatus(), RuntimeStatus::available);
    EXPECT_EQ(onMain([&] { return model->runtimeStatus(); }), RuntimeStatus::available);
}

TEST_F(WorkspaceRuntimeRecoveryTests, ThreeFailedAttemptsPauseTwiceThenGiveUpOnce) {
    build(false);
    shared->respond = [](const ScriptedRuntimeServing::Call& call) {
        RuntimeEvent reply = ScriptedRuntimeServing::defaultReply(call);
        if (call.name == "reconnect") reply.kind = RuntimeEventKind::ready;  // anything but `negotiated`
        return reply;
    };
    auto outcome = recover();
    // The first attempt runs at once, without a pause before it.
    executor.runUntilIdle();
    EXPECT_EQ(shared->count("reconnect"), 1u);
    // Pins each pause to exactly 150 ms. For attempt 2 the count is 1 after 149 ms and 2 after one
    // more; for attempt 3 it is 2, then 3.
    for (std::size_t attempt = 2; attempt <= 3; ++attempt) {
        executor.advance(149ms);
        executor.runUntilIdle();
        EXPECT_EQ(shared->count("reconnect"), attempt - 1);
        executor.advance(1ms);
        executor.runUntilIdle();
        EXPECT_EQ(shared->count("reconnect"), attempt);
    }
    // Decided right after the third failure: no further pause follows the last attempt.
    ASSERT_TRUE(outcome.isDecided());
    EXPECT_EQ(failureLines(),
              (std::vector<std::string>{std::string(failedLogPrefix) + RuntimeClientError(RuntimeClientError::Case::invalidEvent).description()}));
    EXPECT_EQ(sessionStatus(), RuntimeStatus::unavailable);
    onMain([&] {
        EXPECT_EQ(model->runtimeStatus(), RuntimeStatus::unavailable);
        EXPECT_EQ(model->errorMessage(), "KORVEL preserved the Session, but the Local runtime could not reconnect.");
        EXPECT_TRUE(model->runtimeRecoveryTasksBySession().empty());
    });
    EXPECT_EQ(shared->count("load"), 0u);
}

TEST_F(WorkspaceRuntimeRecoveryTests, AnUnconfirmedWorkerExitFailsEveryAttemptBeforeAnyReconnect) {
    build(true);
    auto stuck = std::make_shared<ScriptedRuntimeServing>();
    // The worker is told to end but its exit is not confirmed. Until it is, no replacement may be
    // made, hence no factory call and no reconnect in any of the attempts.
    stuck->terminationConfirmed = false;
    onMain([&] {
        model->sessionRuntimeClients.set({{session.id, stuck}});
        // Another Session without a worker status reads the shared status.
        model->runtimeStatusesBySession.set({});
    });
    auto outcome = recover();
    executor.runUntilIdle();
    executor.advance(1s);
    test::driveUntilDecided(executor, outcome);
    EXPECT_EQ(stuck->count("reconnect"), 0u);
    EXPECT_EQ(workers.calls, 0);
    EXPECT_EQ(failureLines(), (std::vector<std::string>{std::string(failedLogPrefix) + SessionWorkerLifecycleError().description()}));
    EXPECT_EQ(sessionStatus(), RuntimeStatus::unavailable);
    onMain([&] {
        EXPECT_EQ(model->runtimeStatusFor(session.id), RuntimeStatus::unavailable);
        // The run's hold on the shared status goes with it, so other Sessions can still load.
        EXPECT_EQ(model->runtimeStatusFor(UUID::random()), RuntimeStatus::available);
    });
}

TEST_F(WorkspaceRuntimeRecoveryTests, AFailedReloadIsRetriedOnAFreshWorker) {
    build(true);
    // Serves the first attempt. The second gets another worker from the factory, with no refusal
    // scripted, so its load succeeds.
    auto refusing = workers.prepare(session.id);
    refusing->respond = [](const ScriptedRuntimeServing::Call& call) {
        RuntimeEvent reply = ScriptedRuntimeServing::defaultReply(call);
        if (call.name == "load") reply.kind = RuntimeEventKind::failed;
        return reply;
    };
    auto outcome = recover();
    executor.runUntilIdle();
    EXPECT_EQ(refusing->count("load"), 1u);
    // The refused attempt's worker is ended and its reservation given back before the pause.
    EXPECT_EQ(refusing->count("terminateWorkerAndWait"), 1u);
    // A reservation left behind here would go on charging 2 GiB to the budget for a load that has
    // already failed.
    EXPECT_EQ(ledger.state().pendingLoadBytes, 0u);
    executor.advance(150ms);
    test::driveUntilDecided(executor, outcome);
    EXPECT_EQ(workers.calls, 2);
    EXPECT_EQ(sessionStatus(), RuntimeStatus::ready);
    EXPECT_EQ(ledger.state().committedModelBytes, 2 * GiB);
    EXPECT_TRUE(failureLines().empty());
}

TEST_F(WorkspaceRuntimeRecoveryTests, AGiveUpAfterReleasedWorkersLeavesTheNextSendFree) {
    // A model the ledger has no size for: every attempt's load is refused, each worker released.
    localModels->addInstalled("CM-z", "r1");
    session.selectedModelID = "CM-z";
    build(true);
    auto outcome = recover();
    executor.advance(1s);
    test::driveUntilDecided(executor, outcome);
    // A refused load uses up both its attempt and its worker, so three attempts make three
    // workers.
    EXPECT_EQ(workers.calls, 3);
    EXPECT_EQ(failureLines().size(), 1u);
    onMain([&] {
        EXPECT_EQ(model->errorMessage(), "KORVEL preserved the Session, but the Local runtime could not reconnect.");
        // Unlike after an unconfirmed exit, where the Session stays `unavailable`, no worker is
        // left here that might still run, so the Session reads `available` again.
        EXPECT_EQ(model->runtimeStatusFor(session.id), RuntimeStatus::available);
        EXPECT_FALSE(model->sessionRuntimeClients().contains(session.id));
    });
}

TEST_F(WorkspaceRuntimeRecoveryTests, ArchivedAndDeletedSessionsGetNoRecovery) {
    for (const bool deleted : {false, true}) {
        SCOPED_TRACE(deleted ? "deleted" : "archived");
        // The first pass archives the Session. In the second it is not archived but is removed
        // from the store after the build.
        session.isArchived = !deleted;
        build(true);
        auto broken = std::make_shared<ScriptedRuntimeServing>();
        onMain([&] {
            if (deleted) model->sessions.set({});
            model->sessionRuntimeClients.set({{session.id, broken}});
        });
        test::driveUntilDecided(executor, recover());
        // Its broken worker goes; nothing else starts.
        EXPECT_EQ(broken->calls(), (std::vector<std::string>{"terminateWorkerAndWait"}));
        EXPECT_EQ(workers.calls, 0);
        onMain([&] {
            EXPECT_TRUE(model->sessionRuntimeClients().empty());
            EXPECT_TRUE(model->runtimeRecoveryTasksBySession().empty());
            // No recovery was due, so the user is told nothing.
            EXPECT_EQ(model->errorMessage(), std::nullopt);
        });
    }
}

TEST_F(WorkspaceRuntimeRecoveryTests, ARecoveryWhoseSessionIsDeletedStopsAndReleasesWhatItStarted) {
    build(true);
    auto fresh = workers.prepare(session.id);
    auto reconnect = fresh->hold("reconnect");
    auto outcome = recover();
    executor.runUntilIdle();
    // The deletion falls between the reconnect request and its reply, so the recovery must look
    // for the Session again when it resumes. The call list shows it stopping there, without
    // `configureMemory` or `load`.
    onMain([&] { model->sessions.set({}); });
    reconnect.succeed({});
    test::driveUntilDecided(executor, outcome);
    EXPECT_EQ(fresh->calls(), (std::vector<std::string>{"setMemoryLeaseHandler", "reconnect", "terminateWorkerAndWait"}));
    // The deletion ends the recovery; it does not count as a failed attempt to be tried again with
    // another worker.
    EXPECT_EQ(workers.calls, 1);
    EXPECT_TRUE(failureLines().empty());
    EXPECT_EQ(ledger.state().committedModelBytes, 0u);
    onMain([&] {
        EXPECT_TRUE(model->sessionRuntimeClients().empty());
        EXPECT_FALSE(model->runtimeStatusesBySession().contains(session.id));
        EXPECT_EQ(model->runtimeStatus(), RuntimeStatus::available);
        EXPECT_EQ(model->errorMessage(), std::nullopt);
    });
}

TEST_F(WorkspaceRuntimeRecoveryTests, ASharedRuntimeReconnectForgetsEveryModelItHeld) {
    build(false);
    localModels->addInstalled("CM-b", "r1");
    const UUID other = UUID::random();
    // Both models fit, as 2 GiB + 1 GiB is within the 4 GiB budget, so the ledger holds 3 GiB when
    // the recovery starts.
    holdModel(session.id, "CM-m");
    holdModel(other, "CM-b");
    // The protected fallback is the other Session's model. The reconnect leaves the runtime
    // without it, so this status has to be withdrawn as well.
    onMain([&] { model->protectedFallbackStatus.set(ProtectedFallbackStatus::protectedModel("CM-b")); });
    test::driveUntilDecided(executor, recover());
    EXPECT_EQ(shared->count("reconnect"), 1u);
    // The one load is for the recovering Session's selected model; "CM-b" is not brought back on
    // the other Session's behalf.
    EXPECT_EQ(shared->count("load"), 1u);
    // Only the reloaded model is committed; the other Session loads its model again on its next send.
    EXPECT_EQ(ledger.state().committedModelBytes, 2 * GiB);
    onMain([&] {
        EXPECT_FALSE(model->isModelLoaded("CM-b", other));
        EXPECT_TRUE(model->isModelLoaded("CM-m", session.id));
        EXPECT_EQ(model->loadedModelIDs(), (std::set<std::string>{"CM-m"}));
        EXPECT_EQ(model->protectedFallbackStatus(), ProtectedFallbackStatus::notConfigured());
        EXPECT_EQ(model->runtimeStatus(), RuntimeStatus::ready);
    });
}

}  // namespace
}  // namespace korvel
