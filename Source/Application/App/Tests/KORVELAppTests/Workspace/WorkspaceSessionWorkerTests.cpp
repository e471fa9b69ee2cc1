/*
 * Tests how the workspace hands out, lends memory to and releases the worker of each Session. A
 * worker is either made by the recording factory on first use, which also installs its memory
 * lease handler, or put straight into the model's map by giveWorker. Lease tests need the first
 * way, since the handler is what they call, while the release rules can use the second. The ledger
 * supplies a real supervisor on the test executor, and the model's maps of workers, loaded models
 * and requests are the state that decides each outcome.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Application/Workspace/SessionWorkerLifecycleError.h"
#include "KORVELPlatform/Async/Start.h"
#include "Support/WorkerFactory.h"
#include "Support/WorkspaceFixture.h"
#include "Support/WorkspaceMemoryLedger.h"

namespace korvel {
namespace {

using test::sampleSession;
using test::ScriptedRuntimeServing;
constexpr std::uint64_t GiB = test::WorkspaceMemoryLedger::GiB;
const std::string nemotron = "CM-NEMOTRON35-30B-A3B-4B";

class WorkspaceSessionWorkerTests : public ::testing::Test, public test::WorkspaceFixture {
protected:
    test::WorkerFactory workers;
    // Built on the base fixture's executor, which exists by then because bases are constructed
    // before members.
    test::WorkspaceMemoryLedger ledger{executor, {{"CM-m", 1 * GiB}}};

    // Passing false leaves the supervisor override unset, for the test where no lease may be
    // granted.
    WorkspaceModel& makeWithWorkers(bool withSupervisor = true) {
        auto c = collaborators();
        c.sessionRuntimeClientFactory = workers.factory();
        if (withSupervisor) c.sessionWorkerMemorySupervisorOverride = ledger.supervisor;
        return make(std::move(c));
    }
    // Puts a worker holding `models` (possibly none) in place for the Session.
    std::shared_ptr<ScriptedRuntimeServing> giveWorker(const UUID& sessionID, std::set<std::string> models) {
        auto worker = std::make_shared<ScriptedRuntimeServing>();
        onMain([&] {
            model->sessionRuntimeClients.modify([&](auto& map) { map[sessionID] = worker; });
            // Without models no entry is made, so contains() on the map stays false instead of
            // finding an empty set.
            if (!models.empty()) model->loadedModelIDsBySession.modify([&](auto& map) { map[sessionID] = models; });
        });
        return worker;
    }
    // Works only for a worker that runtimeClientFor has set up, as that is when the handler is
    // installed.
    bool lease(const RuntimeMemoryLeaseRequest& request, ScriptedRuntimeServing& worker) {
        auto answer = start(executor, worker.leaseHandler(request));
        return test::driveUntilDecided(executor, answer);
    }
};

TEST_F(WorkspaceSessionWorkerTests, ASessionGetsOneWorkerClientMadeOnFirstUse) {
    auto& m = makeWithWorkers();
    const UUID session = UUID::random();
    onMain([&] {
        auto first = m.runtimeClientFor(session);
        auto second = m.runtimeClientFor(session);
        EXPECT_EQ(first, second);
        EXPECT_EQ(workers.calls, 1);
        EXPECT_EQ(m.sessionRuntimeClients().at(session), first);
    });
    // One entry after two lookups: the handler is installed when the client is made, not on each
    // use.
    EXPECT_EQ(workers.workers.at(session)->calls(), (std::vector<std::string>{"setMemoryLeaseHandler"}));

    // This workspace is given one runtime client and no factory, so every Session shares that
    // client and the per-Session map stays empty.
    auto c = collaborators();
    c.runtimeClient = std::make_shared<ScriptedRuntimeServing>();
    auto& single = make(std::move(c));
    onMain([&] {
        EXPECT_EQ(single.runtimeClientFor(session), single.sharedRuntimeClient());
        EXPECT_EQ(single.runtimeClientForModelMaintenance(session, nemotron), single.sharedRuntimeClient());
        EXPECT_TRUE(single.sessionRuntimeClients().empty());
    });
}

TEST_F(WorkspaceSessionWorkerTests, TheLeaseHandlerAsksTheLedgerForAnActiveRequestOnly) {
    auto& m = makeWithWorkers();
    const UUID session = UUID::random(), request = UUID::random();
    onMain([&] { (void)m.runtimeClientFor(session); });
    auto& worker = *workers.workers.at(session);
    // The ledger needs a committed load and an admitted request before a lease can raise that
    // request's reservation.
    ASSERT_EQ(run(ledger.supervisor->reserveLoad(session, "CM-m", "r1")).decision, LocalMemoryAdmissionDecision::admit);
    ASSERT_TRUE(run(ledger.supervisor->commitLoad(session, "CM-m")));
    ASSERT_TRUE(run(ledger.supervisor->reserveRequest(request, session, GiB / 4)).isAdmitted);

    EXPECT_FALSE(lease({request, GiB / 2, GiB / 8}, worker)) << "no request under way";
    // Still a quarter of a GiB on top of 2 GiB, so the refusal came from the workspace itself.
    EXPECT_EQ(ledger.state().requestReservationBytes, GiB / 4 + 2 * GiB) << "the ledger was not asked";

    onMain([&] { m.generationRequestIDsBySession.modify([&](auto& map) { map[session] = request; }); });
    EXPECT_TRUE(lease({request, GiB / 2, GiB / 8}, worker));
    // The lease replaces the earlier reservation instead of adding to it: a quarter becomes a
    // half, giving 2.5 GiB and not 2.75.
    EXPECT_EQ(ledger.state().requestReservationBytes, GiB / 2 + 2 * GiB);
    EXPECT_FALSE(lease({request, 8 * GiB, GiB / 8}, worker)) << "more than the budget";

    // The factory double still holds the worker, so its handler can be called after the model is
    // gone and must then answer no.
    model.reset();
    EXPECT_FALSE(lease({request, GiB, GiB / 8}, worker)) << "the workspace model is gone";
}

TEST_F(WorkspaceSessionWorkerTests, WithoutASupervisorEveryLeaseIsRefused) {
    auto& m = makeWithWorkers(false);
    const UUID session = UUID::random();
    onMain([&] {
        (void)m.runtimeClientFor(session);
        m.generationRequestIDsBySession.modify([&](auto& map) { map[session] = UUID::random(); });
    });
    EXPECT_FALSE(lease({UUID::random(), GiB, 0}, *workers.workers.at(session)));
}

TEST_F(WorkspaceSessionWorkerTests, ThePinnedModelGetsNoNewWorkerForMaintenance) {
    auto& m = makeWithWorkers();
    const UUID session = UUID::random(), other = UUID::random();
    onMain([&] {
        // For this model maintenance may use an existing worker but never makes one, so the
        // factory count stays at zero.
        EXPECT_EQ(m.runtimeClientForModelMaintenance(session, nemotron), nullptr);
        EXPECT_EQ(workers.calls, 0);
        auto worker = m.runtimeClientFor(session);
        EXPECT_EQ(m.runtimeClientForModelMaintenance(session, nemotron), worker);
        m.confirmedExitDeactivationSessionIDs.modify([&](auto& set) { set.insert(session); });
        // The worker is still in the map, but a Session in this set does not get it back for
        // maintenance.
        EXPECT_EQ(m.runtimeClientForModelMaintenance(session, nemotron), nullptr);

        EXPECT_NE(m.runtimeClientForModelMaintenance(other, "CM-m"), nullptr);
        EXPECT_NE(m.runtimeClientForModelMaintenance(UUID::random(), std::nullopt), nullptr);
        // Three in all: one from runtimeClientFor above and one for each of the two maintenance
        // calls just made. The lookups for the pinned model added none.
        EXPECT_EQ(workers.calls, 3);
    });
}

TEST_F(WorkspaceSessionWorkerTests, TheExclusiveWorkerRuleKeepsOnlyAUsableWorkerWithExactlyTheModel) {
    struct Row {
        const char* name;
        bool worker;
        std::set<std::string> loaded;
        std::optional<RuntimeStatus> status;
        bool released;
    };
    const std::vector<Row> rows = {
        {"worker without models", true, {}, std::nullopt, true},
        {"the model, unavailable", true, {"CM-m"}, RuntimeStatus::unavailable, true},
        {"the model, ready", true, {"CM-m"}, RuntimeStatus::ready, false},
        {"no worker, the model", false, {"CM-m"}, std::nullopt, false},
        {"no worker, nothing", false, {}, std::nullopt, false},
        {"another model", true, {"CM-n"}, RuntimeStatus::ready, true},
        {"two models", true, {"CM-m", "CM-n"}, RuntimeStatus::ready, true},
    };
    // Each row gets a new workspace and Session, so no worker or status carries over.
    for (const Row& row : rows) {
        auto& m = makeWithWorkers();
        const UUID session = UUID::random();
        std::shared_ptr<ScriptedRuntimeServing> worker;
        if (row.worker) worker = giveWorker(session, row.loaded);
        onMain([&] {
            // giveWorker would add a worker too, so rows with loaded models but no worker fill the
            // map directly.
            if (!row.worker && !row.loaded.empty()) m.loadedModelIDsBySession.modify([&](auto& map) { map[session] = row.loaded; });
            if (row.status) m.runtimeStatusesBySession.modify([&](auto& map) { map[session] = *row.status; });
        });
        run(m.enforceExclusiveSessionWorker(session, "CM-m", true));
        if (worker) {
            EXPECT_EQ(worker->count("terminateWorkerAndWait"), row.released ? 1u : 0u) << row.name;
        }
        onMain([&] {
            // The loaded entry goes with a released worker and otherwise stays. "no worker, the
            // model" keeps its entry, for example, while "worker without models" never had one.
            EXPECT_EQ(m.loadedModelIDsBySession().contains(session), !row.released && !row.loaded.empty()) << row.name;
        });
    }
}

TEST_F(WorkspaceSessionWorkerTests, AnUnconfirmedOwnReleaseThrowsElseOtherIdleWorkersGo) {
    auto& m = makeWithWorkers();
    const UUID session = UUID::random(), idle = UUID::random();
    // The Session's own worker holds the wrong model, so it has to be released before anything
    // else may happen.
    auto own = giveWorker(session, {"CM-n"});
    auto other = giveWorker(idle, {"CM-m"});
    own->terminationConfirmed = false;
    auto failed = start(executor, m.enforceExclusiveSessionWorker(session, "CM-m", true));
    executor.runUntilIdle();
    ASSERT_TRUE(failed.isDecided());
    try {
        failed.wait();
        ADD_FAILURE() << "no error";
    } catch (const SessionWorkerLifecycleError& error) {
        EXPECT_EQ(error.kind(), SessionWorkerLifecycleError::Case::terminationUnconfirmed);
    }
    // The failure stops the rule early: the idle worker is left alone while the Session's own
    // release is unconfirmed.
    EXPECT_EQ(other->count("terminateWorkerAndWait"), 0u);

    own->terminationConfirmed = true;
    run(m.enforceExclusiveSessionWorker(session, "CM-m", true));
    // Holding the wanted model does not spare a worker that belongs to another Session.
    EXPECT_EQ(other->count("terminateWorkerAndWait"), 1u);
    onMain([&] { EXPECT_TRUE(m.loadedModelIDsBySession().empty()); });
}

TEST_F(WorkspaceSessionWorkerTests, TheEpochRule) {
    auto& m = makeWithWorkers();
    const UUID session = UUID::random();
    onMain([&] {
        // A Session without an entry counts as epoch 0, so 0 may continue and 1 may not.
        EXPECT_TRUE(m.preparationMayContinue(session, 0));
        EXPECT_FALSE(m.preparationMayContinue(session, 1));
        m.preparationEpochs.modify([&](auto& map) { map[session] = 1; });
        EXPECT_TRUE(m.preparationMayContinue(session, 1));
        // Raising the epoch to 1 shuts out a preparation that began under 0.
        EXPECT_FALSE(m.preparationMayContinue(session, 0));
        m.preparationStopSessionIDs.modify([&](auto& set) { set.insert(session); });
        // A stop mark overrides the epoch: 1 still matches, yet the preparation may not go on.
        EXPECT_FALSE(m.preparationMayContinue(session, 1));
    });
}

}  // namespace
}  // namespace korvel
