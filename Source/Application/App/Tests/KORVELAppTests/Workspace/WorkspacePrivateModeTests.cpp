/*
 * Checks what the workspace model does when Private Mode is switched: which running Client
 * requests it cancels, when it moves a Session from its Client target to the preferred Local
 * model, and when a hard stop is offered. The fixture opens the store flags and wires recording
 * doubles, and tests seed Sessions straight into the model's observable fields. stream() plants
 * the records of a running request with its generation task parked on a StubbornGate, and end()
 * removes the request records and opens the gate, so the test decides when a cancelled request is
 * really over. Model state is read and changed through onMain.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <string>
#include <vector>

#include "KORVELPlatform/Async/Sleep.h"
#include "Support/CompanionDoubles.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using test::sampleSession;

// Holds a task open until the test opens it, whatever the task's stop token says: a cut-off
// request that is still finishing.
class StubbornGate {
public:
    // The awaiter refers to the gate instead of copying it, so the gate must outlive every task
    // that waits on it.
    auto wait() {
        struct Awaiter {
            StubbornGate& gate;
            // A gate that is already open lets the task through without suspending, so an open()
            // that comes before the task first runs is not lost.
            bool await_ready() const { return gate.opened_; }
            // Only the handle is kept and no stop callback is registered, which is why cancelling
            // the task does not wake it. There is room for one waiter; a second would overwrite
            // the first handle.
            void await_suspend(std::coroutine_handle<> handle) { gate.waiting_ = handle; }
            void await_resume() const {}
        };
        return Awaiter{*this};
    }
    // Call on the executor of the waiting task.
    void open() {
        // Set before resuming, so code that runs inside resume() and waits again passes straight
        // through.
        opened_ = true;
        // The member is emptied before resume(), because the coroutine may run to its end there
        // and a second open() must not resume a finished handle.
        if (auto handle = std::exchange(waiting_, nullptr)) handle.resume();
    }

private:
    bool opened_ = false;
    std::coroutine_handle<> waiting_;
};

// A coroutine keeps a reference parameter as a reference, so the gate has to stay alive until this
// task ends.
Task<void> heldOpen(StubbornGate& gate) { co_await gate.wait(); }

// A loaded workspace whose preferred Local model is "CM-local".
class WorkspacePrivateModeTests : public ::testing::Test, public test::WorkspaceFixture {
public:
    // One object plays both companion roles, so calls made through either land in one list and
    // their relative order can be compared.
    std::shared_ptr<test::RecordingCompanion> companion = std::make_shared<test::RecordingCompanion>();
    // Kept so that a test can take the preferred model away and later put the same one back.
    CuratedModel local;

    void SetUp() override {
        local = localModels->addInstalled("CM-local", "rev-1");
        localModels->preferred = local;
        auto c = collaborators();
        c.companionDesktopState = companion;
        c.companionModelChoice = companion;
        auto& m = make(std::move(c));
        // Without the successful-load flag the model refuses to reconcile, as the "not loaded"
        // case below shows, so both flags are set before any test body runs.
        onMain([&] {
            m.isSessionStoreLoaded.set(true);
            m.didLoadSessionStoreSuccessfully.set(true);
        });
    }

    UUID addClientSession(const std::string& title) {
        KORVELSession session = sampleSession(title, Date{100});
        // The provider target is what makes this a Client Session; movedToLocal() later looks for
        // its absence.
        session.providerTarget = KORVELProviderTarget{UUID::random(), "gpt", std::nullopt};
        return add(session);
    }
    UUID add(const KORVELSession& session) {
        // Seeding edits the list directly and saves nothing, so saves() counts only what the model
        // itself writes.
        onMain([&] { model->sessions.modify([&](auto& list) { list.push_back(session); }); });
        return session.id;
    }
    // Returns a copy taken on the main executor. The id must belong to a Session in the model,
    // since the optional is dereferenced unchecked.
    KORVELSession stored(const UUID& id) { return *onMain([&] { return model->session(id); }); }
    std::size_t saves(const UUID& id) {
        // Saves may still be queued when a test asks, so the executor is drained before counting.
        // The whole call string is matched, so saves of other Sessions do not count.
        executor.runUntilIdle();
        const auto calls = repository->calls();
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "save session " + id.uuidString()));
    }
    bool movedToLocal(const UUID& id) {
        const KORVELSession session = stored(id);
        // Both halves are needed: a Session that merely lost its Client target, or that names some
        // other model, has not been moved.
        return !session.providerTarget && session.selectedModelID == "CM-local";
    }

    // Records a running Client request of `sessionID` whose generation task waits on `gate`.
    ProviderActiveRequest stream(const UUID& sessionID, StubbornGate& gate) {
        // The same request id goes into both maps below, and tests compare it with the ids the
        // provider client was told to cancel.
        ProviderActiveRequest request{UUID::random(), {}};
        onMain([&] {
            model->providerRequestsBySession.modify([&](auto& map) { map[sessionID] = request; });
            model->generationRequestIDsBySession.modify([&](auto& map) { map[sessionID] = request.id; });
            model->generationTasksBySession.modify(
                [&](auto& map) { map.insert_or_assign(sessionID, WorkspaceTask::start(executor, heldOpen(gate))); });
        });
        return request;
    }
    // The Session's Client request ends: its records go, then its generation task.
    void end(const UUID& sessionID, StubbornGate& gate) {
        // The gate opens last, so by the time the generation task finishes the request records are
        // already gone. The entry in generationTasksBySession is left for the model to deal with.
        onMain([&] {
            model->providerRequestsBySession.modify([&](auto& map) { map.erase(sessionID); });
            model->generationRequestIDsBySession.modify([&](auto& map) { map.erase(sessionID); });
            gate.open();
        });
    }
};

TEST_F(WorkspacePrivateModeTests, TurningOnWithoutClientRequestsReconcilesAtOnce) {
    const UUID selectedID = addClientSession("selected");
    const UUID conversationID = addClientSession("companion");
    // An hour's sleep does not finish by itself during the test, so the task stands for a monitor
    // that is still running when the mode changes.
    const WorkspaceTask monitor = WorkspaceTask::start(executor, []() -> Task<void> { co_await sleep(std::chrono::hours(1)); }());
    companion->callSession = conversationID;
    companion->conversation = conversationID;
    companion->monitorTask = monitor;
    companion->reason = "Call ended.";
    onMain([&] { model->selectedSessionID.set(selectedID); });

    onMain([&] { model->setPrivateModeEnabled(true); });

    EXPECT_TRUE(privateMode->enabled);
    EXPECT_TRUE(monitor.isCancelled());
    // The whole list is compared, so order counts: the monitor is cleared and the call ended
    // before the companion's defaults are reconciled and its model applied.
    EXPECT_EQ(companion->calls, (std::vector<std::string>{"clearMonitor", "cancelAttachmentPreparation", "clearEndReason", "endCall",
                                                          "reconcilePrivateModeCompanionDefaults", "applyCompanionModel"}));
    // The conversation follows the companion's own choice; only the selected Session is moved here.
    EXPECT_TRUE(movedToLocal(selectedID));
    EXPECT_FALSE(movedToLocal(conversationID));
    EXPECT_EQ(saves(selectedID), 1u);
    onMain([&] {
        // No request was running, so the work was done inside the call and no delayed task or
        // epoch was left behind.
        EXPECT_FALSE(model->privateModeSelectionTask().has_value());
        EXPECT_FALSE(model->privateModeSelectionEpoch().has_value());
    });
}

TEST_F(WorkspacePrivateModeTests, AClientSessionMovesOnlyInPrivateModeAndOnlyToAnInstalledModel) {
    const UUID clientID = addClientSession("client");
    onMain([&] { model->selectedSessionID.set(clientID); });

    // Off: the Client stays, and turning it off reconciles nothing.
    onMain([&] { model->setPrivateModeEnabled(false); });
    EXPECT_EQ(onMain([&] { return model->reconcileSelectedModel(clientID); }), std::nullopt);
    // The mode was already off, so this also shows that setting it to off again leaves the
    // companion alone.
    EXPECT_TRUE(companion->calls.empty());

    // On without a Local model: the Client target stays.
    localModels->preferred.reset();
    // The mode is recorded as on even though there is no model to move to; the Session keeps its
    // Client target instead of ending up with neither.
    onMain([&] { model->setPrivateModeEnabled(true); });
    EXPECT_TRUE(stored(clientID).providerTarget.has_value());

    // A refused selection (the model is disabled) leaves it too.
    localModels->preferred = local;
    // There is a preferred model again, so this reaches the selection step and fails there, unlike
    // the case above, which had no candidate.
    localModels->disabled.insert(local.id);
    EXPECT_EQ(onMain([&] { return model->reconcileSelectedModel(clientID); }), std::nullopt);
    EXPECT_TRUE(stored(clientID).providerTarget.has_value());
    // Neither failed attempt may write the unchanged Session back to the store.
    EXPECT_EQ(saves(clientID), 0u);
}

TEST_F(WorkspacePrivateModeTests, NothingIsReconciledUntilSavedDataIsOpenAndIdle) {
    const UUID clientID = addClientSession("client");
    onMain([&] { model->selectedSessionID.set(clientID); });
    struct Case {
        const char* name;
        // Passing true puts the blocking condition in place and false lifts it. The first row is
        // inverted, because its block is a load flag that is false.
        void (*set)(WorkspaceModel&, bool);
    };
    const Case cases[] = {
        {"not loaded", [](WorkspaceModel& m, bool on) { m.didLoadSessionStoreSuccessfully.set(!on); }},
        {"factory reset", [](WorkspaceModel& m, bool on) { m.isFactoryResetInProgress.set(on); }},
        {"quit", [](WorkspaceModel& m, bool on) { m.isPersistenceShutdownRequested.set(on); }},
        {"maintenance", [](WorkspaceModel& m, bool on) { m.isDataMaintenanceInProgress.set(on); }},
    };
    for (const Case& c : cases) {
        onMain([&] { c.set(*model, true); });
        EXPECT_FALSE(onMain([&] { return model->canReconcilePrivateModeSelection(); })) << c.name;
        onMain([&] { model->setPrivateModeEnabled(true); });
        // The setting itself takes effect under every block; only the reconciling that would
        // follow is skipped.
        EXPECT_TRUE(privateMode->enabled) << c.name;
        EXPECT_TRUE(companion->calls.empty()) << c.name;
        EXPECT_TRUE(stored(clientID).providerTarget.has_value()) << c.name;
        // Each block is lifted before the next row, so every row is tested alone. The companion's
        // call list is never emptied, so a reconcile set off by lifting a block would fail the
        // following row.
        onMain([&] { c.set(*model, false); });
    }
    EXPECT_TRUE(onMain([&] { return model->canReconcilePrivateModeSelection(); }));
}

TEST_F(WorkspacePrivateModeTests, ClientStreamsAreCutOffAndReconciledAgainOnceTheyEnd) {
    const UUID a = addClientSession("a");
    const UUID b = addClientSession("b");
    StubbornGate gateA;
    StubbornGate gateB;
    const ProviderActiveRequest requestA = stream(a, gateA);
    const ProviderActiveRequest requestB = stream(b, gateB);
    // Only Session "a" gets an escalation task, while both Sessions are marked as offering a hard
    // stop; switching the mode on must clear both records.
    const WorkspaceTask escalation = WorkspaceTask::start(executor, []() -> Task<void> { co_await sleep(std::chrono::hours(1)); }());
    onMain([&] {
        model->hardStopAvailableSessionIDs.set({a, b});
        model->cancellationEscalationTasksBySession.modify([&](auto& map) { map.insert_or_assign(a, escalation); });
    });

    onMain([&] { model->setPrivateModeEnabled(true); });

    const std::vector<UUID> cancelled = providerClient->cancelled();
    // The order of cancellation is left open, so the test checks the count and then looks for each
    // id.
    EXPECT_EQ(cancelled.size(), 2u);
    EXPECT_NE(std::find(cancelled.begin(), cancelled.end(), requestA.id), cancelled.end());
    EXPECT_NE(std::find(cancelled.begin(), cancelled.end(), requestB.id), cancelled.end());
    EXPECT_TRUE(escalation.isCancelled());
    onMain([&] {
        EXPECT_EQ(model->disconnectingProviderSessions(), (WorkspaceModel::SessionIDSet{a, b}));
        EXPECT_TRUE(model->hardStopAvailableSessionIDs().empty());
        EXPECT_TRUE(model->cancellationEscalationTasksBySession().empty());
        // Cancelled is not finished: the gate still holds the task, and this is the state in which
        // the delayed reconcile has to wait.
        EXPECT_TRUE(model->generationTasksBySession().at(a).isCancelled());
        EXPECT_TRUE(model->privateModeSelectionEpoch().has_value());
        EXPECT_TRUE(model->privateModeSelectionTask().has_value());
    });
    EXPECT_FALSE(movedToLocal(a));

    end(a, gateA);
    EXPECT_FALSE(movedToLocal(a)) << "both cut-off requests end first";
    end(b, gateB);
    // This test selects neither Session, yet both move: the delayed pass covers the Sessions whose
    // requests were cut off, not just the selected one.
    EXPECT_TRUE(movedToLocal(a));
    EXPECT_TRUE(movedToLocal(b));
    onMain([&] {
        EXPECT_FALSE(model->privateModeSelectionEpoch().has_value());
        EXPECT_FALSE(model->privateModeSelectionTask().has_value());
    });
}

TEST_F(WorkspacePrivateModeTests, SwitchingOffAndOnAgainLeavesOnlyTheSecondDelayedTask) {
    const UUID a = addClientSession("a");
    StubbornGate gate;
    (void)stream(a, gate);
    onMain([&] { model->setPrivateModeEnabled(true); });
    // The handle is copied out, so the task can still be examined after the model has dropped its
    // own record of it.
    const WorkspaceTask first = *onMain([&] { return model->privateModeSelectionTask(); });
    onMain([&] { model->setPrivateModeEnabled(false); });
    EXPECT_TRUE(first.isCancelled());
    onMain([&] { EXPECT_FALSE(model->privateModeSelectionEpoch().has_value()); });
    onMain([&] { model->setPrivateModeEnabled(true); });
    const WorkspaceTask second = *onMain([&] { return model->privateModeSelectionTask(); });
    // Different handles show that switching on again starts a new task instead of reviving the
    // cancelled one.
    EXPECT_FALSE(second == first);

    end(a, gate);
    EXPECT_TRUE(movedToLocal(a));
    EXPECT_TRUE(second.isFinished());
    onMain([&] { EXPECT_FALSE(model->privateModeSelectionTask().has_value()); });
}

TEST_F(WorkspacePrivateModeTests, ARemovedLocalModelIsReplacedOrClearedOnce) {
    KORVELSession gone = sampleSession("gone", Date{100});
    gone.selectedModelID = "CM-gone";
    gone.selectedModelRevision = "rev-0";
    // The list receives a copy, so the same object can be given a fresh id and added again for the
    // next role.
    const UUID replaced = add(gone);
    gone.id = UUID::random();
    const UUID cleared = add(gone);
    gone.id = UUID::random();
    const UUID busy = add(gone);
    // A Session that is still loading must not have its selection cleared, even though its model
    // is gone.
    onMain([&] { model->loadingSessionIDs.set({busy}); });

    EXPECT_EQ(onMain([&] { return model->reconcileSelectedModel(replaced); }), local);
    EXPECT_EQ(stored(replaced).selectedModelID, "CM-local");
    EXPECT_EQ(saves(replaced), 1u);

    // With no preferred model there is nothing to replace the missing one with, so the remaining
    // calls can only clear the selection or leave it.
    localModels->preferred.reset();
    EXPECT_EQ(onMain([&] { return model->reconcileSelectedModel(busy); }), std::nullopt);
    EXPECT_EQ(stored(busy).selectedModelID, "CM-gone");
    // The second call finds no selection left to clear, so the save count below stays at one.
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(onMain([&] { return model->reconcileSelectedModel(cleared); }), std::nullopt);
    }
    EXPECT_EQ(stored(cleared).selectedModelID, std::nullopt);
    EXPECT_EQ(stored(cleared).selectedModelRevision, std::nullopt);
    // Clearing counts as a change to the Session: its date moves from the seeded Date{100} to the
    // fixture's clock.
    EXPECT_EQ(stored(cleared).updatedAt, clock);
    EXPECT_EQ(saves(cleared), 1u);
    EXPECT_EQ(saves(busy), 0u);
}

TEST_F(WorkspacePrivateModeTests, AnOrdinaryClientStopOffersHardStopOnlyWhenTheSameRequestOutlastsThreeSeconds) {
    enum class Then { keepsRunning, ends, isDisconnected };
    for (const Then then : {Then::keepsRunning, Then::ends, Then::isDisconnected}) {
        const UUID a = addClientSession("a");
        StubbornGate gate;
        const ProviderActiveRequest request = stream(a, gate);
        // The second argument tells the two stops apart: false is an ordinary stop, true
        // disconnects, as used further down.
        onMain([&] { model->stopProviderGeneration(a, false); });
        onMain([&] {
            EXPECT_TRUE(model->stoppingRequestSessionIDs().contains(a));
            EXPECT_TRUE(model->cancellationEscalationTasksBySession().contains(a));
        });
        EXPECT_EQ(providerClient->cancelled().back(), request.id);
        // A second ordinary stop starts no second escalation.
        onMain([&] { model->stopProviderGeneration(a, false); });
        const std::vector<UUID> cancelled = providerClient->cancelled();
        // Counted by this round's id, because the client's list also holds ids cancelled in
        // earlier rounds.
        EXPECT_EQ(std::count(cancelled.begin(), cancelled.end(), request.id), 1);

        // The two steps bracket the limit: 2900 ms is just short of three seconds, and 200 ms more
        // makes 3100 ms.
        executor.advance(std::chrono::milliseconds(2900));
        onMain([&] { EXPECT_FALSE(model->hardStopAvailableSessionIDs().contains(a)); });
        if (then == Then::ends) {
            // Only the request record goes and the generation task stays held, so the escalation
            // must look for the same request and not merely for a task that is still running.
            onMain([&] { model->providerRequestsBySession.modify([&](auto& map) { map.erase(a); }); });
        } else if (then == Then::isDisconnected) {
            // Disconnecting removes the pending escalation at once, without waiting for its time
            // to run out.
            onMain([&] { model->stopProviderGeneration(a, true); });
            onMain([&] { EXPECT_FALSE(model->cancellationEscalationTasksBySession().contains(a)); });
        }
        executor.advance(std::chrono::milliseconds(200));
        onMain([&] {
            EXPECT_EQ(model->hardStopAvailableSessionIDs().contains(a), then == Then::keepsRunning) << static_cast<int>(then);
            if (then == Then::keepsRunning) {
                // An escalation that has fired removes its own record.
                EXPECT_FALSE(model->cancellationEscalationTasksBySession().contains(a));
            }
            model->hardStopAvailableSessionIDs.set({});
        });
        // The gate is local to this round, so the waiting task has to be let go before the gate is
        // destroyed.
        onMain([&] { gate.open(); });
    }
}

TEST_F(WorkspacePrivateModeTests, TheLoadReconcilesTheSelectionInPrivateMode) {
    KORVELSession client = sampleSession("client", Date{100});
    client.providerTarget = KORVELProviderTarget{UUID::random(), "gpt", std::nullopt};
    repository->storedSessions = {client};
    // Set on the preferences double, not through the model, so no switch takes place and only
    // load() can cause the move.
    privateMode->enabled = true;
    run(model->load());
    EXPECT_TRUE(movedToLocal(client.id));
}

}  // namespace
}  // namespace korvel
