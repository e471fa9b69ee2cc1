/*
 * Checks how the workspace model makes room for a request by ending idle model workers, and how it
 * drops a preparation once that request is over. The fixture joins a real memory ledger to
 * scripted workers, so one test sees both the bytes held and the terminations asked for. A typical
 * case registers idle workers, starts a reservation on the test executor, then compares the
 * admission with the terminate calls counted. Two tests hold a termination open and change the
 * model's state meanwhile, which exercises the checks made after the wait.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "KORVELPlatform/Async/Start.h"
#include "Support/WorkspaceFixture.h"
#include "Support/WorkspaceMemoryLedger.h"

namespace korvel {
namespace {

using test::ScriptedRuntimeServing;
constexpr std::uint64_t GiB = test::WorkspaceMemoryLedger::GiB;

// The real ledger of 4 GiB; idle Sessions hold 1 GiB models ("CM-s"). A request of Session
// `session` adds the default 2 GiB allowance to what it asks for.
class WorkspaceRequestReservationTests : public ::testing::Test, public test::WorkspaceFixture {
protected:
    std::unique_ptr<test::WorkspaceMemoryLedger> ledger;
    const UUID session = UUID::random();
    const UUID request = UUID::random();

    void SetUp() override {
        ledger = std::make_unique<test::WorkspaceMemoryLedger>(executor, std::map<std::string, std::uint64_t>{{"CM-s", GiB}});
        localModels->caching = true;
        auto c = collaborators();
        // The model must use the same supervisor that the tests fill and inspect; otherwise the
        // bytes held by idle workers would not affect its decision.
        c.sessionWorkerMemorySupervisorOverride = ledger->supervisor;
        make(std::move(c));
    }
    // Registers an idle worker on both sides: the ledger reserves and then commits its 1 GiB, and
    // the model gets a client plus a loaded mark for the same Session. With one side missing, the
    // model would have no worker to end, or ending it would free no bytes. The returned worker
    // counts the calls made to it.
    std::shared_ptr<ScriptedRuntimeServing> idleWorker(const UUID& sessionID) {
        EXPECT_EQ(run(ledger->supervisor->reserveLoad(sessionID, "CM-s", "r1")).decision, LocalMemoryAdmissionDecision::admit);
        EXPECT_TRUE(run(ledger->supervisor->commitLoad(sessionID, "CM-s")));
        auto worker = std::make_shared<ScriptedRuntimeServing>();
        onMain([&] {
            model->sessionRuntimeClients.modify([&](auto& map) { map[sessionID] = worker; });
            model->markModelLoaded("CM-s", sessionID);
        });
        return worker;
    }
    // Starts the reservation and runs the executor until nothing is ready. If a test holds a
    // termination, the outcome comes back undecided and must be driven on after the gate opens;
    // without a gate it can be waited on directly.
    OneShot<SessionWorkerRequestAdmission> reserve(std::uint64_t bytes) {
        auto outcome = start(executor, model->reserveRequestEvictingIdleCache(*ledger->supervisor, request, session, bytes));
        executor.runUntilIdle();
        return outcome;
    }
};

TEST_F(WorkspaceRequestReservationTests, IdleWorkersAreReleasedOnlyWhenThatCanHelp) {
    struct Row {
        const char* name;
        bool caching;
        int idle;
        test::WorkspaceMemoryLedger::Host host;
        std::uint64_t requiredBytes;
        int released;
        bool admitted;
    };
    // Adding the 2 GiB allowance to this value cannot fit in 64 bits, so the need is larger than
    // any release could satisfy.
    const std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max();
    // In the first row two idle models leave 2 GiB of 4 free while 1 + 2 = 3 GiB are needed, so
    // one release is enough and the second worker survives. With one idle model 3 GiB are already
    // free and nothing is released. Critical host pressure is not cured by ending workers, so none
    // is ended. With 1 GiB on the host, both workers go and the request is still refused.
    const std::vector<Row> rows = {
        {"budget short, one release makes room", true, 2, {}, GiB, 1, true},
        {"caching off", false, 2, {}, GiB, 0, false},
        {"admitted at once", true, 1, {}, GiB, 0, true},
        {"room in the ledger, host under pressure", true, 1, {60 * GiB, LocalMemoryPressure::critical}, GiB / 2, 0, false},
        {"host memory short though the budget fits", true, 2, {GiB, LocalMemoryPressure::normal}, GiB / 4, 2, false},
        {"the need overflows", true, 2, {}, maximum, 0, false},
    };
    for (const Row& row : rows) {
        // The framework has already called this once; calling it again gives the row a new ledger
        // and model, so bytes and workers of the previous row do not count.
        SetUp();
        localModels->caching = row.caching;
        std::vector<std::shared_ptr<ScriptedRuntimeServing>> workers;
        for (int i = 0; i < row.idle; ++i) workers.push_back(idleWorker(UUID::random()));
        // Set after the workers are registered, because their own load reservations have to be
        // admitted under the default host first.
        ledger->setHost(row.host);
        const SessionWorkerRequestAdmission admission = reserve(row.requiredBytes).wait();
        int released = 0;
        for (const auto& worker : workers) released += static_cast<int>(worker->count("terminateWorkerAndWait"));
        EXPECT_EQ(released, row.released) << row.name;
        EXPECT_EQ(admission.isAdmitted, row.admitted) << row.name;
    }
}

TEST_F(WorkspaceRequestReservationTests, UnconfirmedAndNewlyBusyCandidatesAreSkipped) {
    const UUID a = *UUID::parse("10000000-0000-4000-8000-000000000000");
    const UUID b = *UUID::parse("20000000-0000-4000-8000-000000000000");
    const UUID c = *UUID::parse("30000000-0000-4000-8000-000000000000");
    run(ledger->supervisor->configureMaximum(5 * GiB));  // 3 GiB held, 2 GiB free, 2.25 GiB needed
    auto unconfirmed = idleWorker(a);
    auto busy = idleWorker(b);
    auto idle = idleWorker(c);
    // This worker is asked to end but does not confirm it, so its 1 GiB cannot be counted as free.
    // The room has to come from a later candidate: 2 + 1 = 3 GiB, which covers the 2.25 GiB.
    unconfirmed->terminationConfirmed = false;
    // Holding the call suspends the reservation in the middle of the first release, which gives
    // the test a moment to change the other candidates.
    auto gate = unconfirmed->hold("terminateWorkerAndWait");
    auto outcome = reserve(GiB / 4);
    ASSERT_EQ(unconfirmed->count("terminateWorkerAndWait"), 1u);
    // Session b was idle when the reservation began and gets a generation while the first release
    // is pending. A candidate list checked just once at the start would end a worker in use.
    onMain([&] { model->generationRequestIDsBySession.modify([&](auto& map) { map[b] = UUID::random(); }); });
    gate.succeed({});
    const auto admission = test::driveUntilDecided(executor, outcome);
    EXPECT_TRUE(admission.isAdmitted);
    EXPECT_EQ(busy->count("terminateWorkerAndWait"), 0u);
    EXPECT_EQ(idle->count("terminateWorkerAndWait"), 1u);
}

// Two idle models leave 2 GiB free and the request needs 3, so the reservation waits on one
// release. That release would make exactly enough room, so the refusal can be put down to the
// stop.
TEST_F(WorkspaceRequestReservationTests, AStopDuringAReleaseReturnsTheHeldAdmission) {
    // Both Sessions are unknown to the list, so the smaller identifier goes first.
    auto first = idleWorker(*UUID::parse("10000000-0000-4000-8000-000000000000"));
    idleWorker(*UUID::parse("20000000-0000-4000-8000-000000000000"));
    auto gate = first->hold("terminateWorkerAndWait");
    auto outcome = reserve(GiB);
    ASSERT_EQ(first->count("terminateWorkerAndWait"), 1u);
    // The stop arrives while the termination is still held, so it has to be noticed after the wait
    // and before another reservation is tried.
    onMain([&] { model->preparationStopSessionIDs.modify([&](auto& set) { set.insert(session); }); });
    gate.succeed({});
    const auto admission = test::driveUntilDecided(executor, outcome);
    EXPECT_FALSE(admission.isAdmitted);
    EXPECT_EQ(ledger->state().requestReservationBytes, 0u) << "the ledger was not asked again";
}

TEST_F(WorkspaceRequestReservationTests, ClearingRemovesOnlyTheNamedPreparation) {
    const UUID recorded = UUID::random();
    struct Row {
        const char* name;
        std::optional<UUID> requestID;
        bool stopping;
        bool afterConfirmedExit;
        bool cleared;
    };
    // A missing ID or the recorded ID clears, while any other ID belongs to an older request and
    // must leave the current preparation alone. A stop in progress blocks clearing even without an
    // ID, until the caller says the worker's exit is confirmed.
    const std::vector<Row> rows = {
        {"no request ID", std::nullopt, false, false, true},
        {"the recorded request", recorded, false, false, true},
        {"a stale request", UUID::random(), false, false, false},
        {"stopping, flag false", std::nullopt, true, false, false},
        {"stopping, after the confirmed exit", recorded, true, true, true},
    };
    for (const Row& row : rows) {
        SetUp();
        onMain([&] {
            model->runtimeStatus.set(RuntimeStatus::preflighting);
            model->requestPreparationTasksBySession.modify([&](auto& map) {
                // The task body finishes at once; what the test looks at is whether the map entry
                // remains.
                map.emplace(session, WorkspaceTask::start(executor, []() -> Task<void> { co_return; }()));
            });
            model->requestPreparationIDsBySession.modify([&](auto& map) { map[session] = recorded; });
            model->requestQueueRecordsBySession.modify([&](auto& map) { map[session] = LocalRequestQueueRecord{}; });
            if (row.stopping) model->preparationStopSessionIDs.modify([&](auto& set) { set.insert(session); });
            model->clearRequestPreparation(session, row.requestID, row.afterConfirmedExit);
            EXPECT_EQ(model->requestPreparationTasksBySession().contains(session), !row.cleared) << row.name;
            EXPECT_EQ(model->requestPreparationIDsBySession().contains(session), !row.cleared) << row.name;
            EXPECT_EQ(model->requestQueueRecordsBySession().contains(session), !row.cleared) << row.name;
            // With the preparation gone no request is left and no model is loaded, so the status
            // falls back to available. A refused clear leaves it as it was.
            EXPECT_EQ(model->runtimeStatus(), row.cleared ? RuntimeStatus::available : RuntimeStatus::preflighting) << row.name;
        });
    }
}

}  // namespace
}  // namespace korvel
