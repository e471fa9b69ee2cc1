#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Support/LogCapture.h"
#include "Support/ScriptedRuntimeServing.h"
#include "Support/WorkspaceFixture.h"
#include "Support/WorkspaceMemoryLedger.h"

namespace korvel {
namespace {

using test::ScriptedRuntimeServing;
constexpr std::uint64_t GiB = test::WorkspaceMemoryLedger::GiB;

// An 8 GiB ledger with three Sessions holding "CM-m" (1 GiB each): the requester R, then A
// (updated first) and B. R's running request reserved 1/4 GiB plus the 2 GiB allowance, so a
// growth to 3.5 GiB fits only once one other worker is gone.
class WorkspaceLeaseGrowthTests : public ::testing::Test, public test::WorkspaceFixture {
protected:
    test::WorkspaceMemoryLedger ledger{executor, {{"CM-m", 1 * GiB}}};
    const UUID requester = *UUID::parse("00000000-0000-4000-8000-00000000000F");
    const UUID a = *UUID::parse("00000000-0000-4000-8000-00000000000A");
    const UUID b = *UUID::parse("00000000-0000-4000-8000-00000000000B");
    const UUID requestID = UUID::random();
    std::map<UUID, std::shared_ptr<ScriptedRuntimeServing>> workers;

    void SetUp() override {
        auto c = collaborators();
        c.sessionWorkerMemorySupervisorOverride = ledger.supervisor;
        make(std::move(c));
        run(ledger.supervisor->configureMaximum(8 * GiB));
        std::vector<KORVELSession> sessions;
        Date updated{1000};
        for (const UUID& id : {a, b, requester}) {
            auto session = test::sampleSession("S", updated);
            session.id = id;
            sessions.push_back(session);
            updated = Date{updated.timeIntervalSinceReferenceDate + 10};
            ASSERT_EQ(run(ledger.supervisor->reserveLoad(id, "CM-m", "r1")).decision, LocalMemoryAdmissionDecision::admit);
            ASSERT_TRUE(run(ledger.supervisor->commitLoad(id, "CM-m")));
            workers[id] = std::make_shared<ScriptedRuntimeServing>();
        }
        ASSERT_TRUE(run(ledger.supervisor->reserveRequest(requestID, requester, GiB / 4)).isAdmitted);
        onMain([&] {
            model->sessions.set(sessions);
            for (const UUID& id : {a, b, requester}) {
                model->sessionRuntimeClients.modify([&](auto& map) { map[id] = workers[id]; });
                model->markModelLoaded("CM-m", id);
            }
            model->generationRequestIDsBySession.set({{requester, requestID}});
        });
        localModels->caching = true;
    }

    RuntimeMemoryLeaseRequest lease(std::uint64_t bytes) { return {requestID, bytes, GiB / 8}; }
    bool grow(std::uint64_t bytes) { return run(model->growSessionRequest(lease(bytes), requester)); }
    std::size_t terminations(const UUID& id) { return workers[id]->count("terminateWorkerAndWait"); }
    // Keeps `id`'s worker exit open; `during` runs while it waits, then it is confirmed.
    OneShot<bool> growHoldingRelease(const UUID& id, std::uint64_t bytes) {
        auto gate = workers[id]->hold("terminateWorkerAndWait");
        auto answer = start(executor, model->growSessionRequest(lease(bytes), requester));
        test::driveUntil(executor, [&] { return terminations(id) == 1; });
        heldGate = gate;
        return answer;
    }
    std::optional<OneShot<std::monostate>> heldGate;
};

TEST_F(WorkspaceLeaseGrowthTests, ARefusalWithoutCachingIsLoggedOnce) {
    localModels->caching = false;
    test::LogCapture log("Runtime");
    EXPECT_FALSE(grow(8 * GiB));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Incremental memory lease denied; request=" + requestID.uuidString() +
                                                     " requested=8589934592 observed=134217728 hostAvailable=0 "
                                                     "reason=configuredBudgetOrRetiredRequest"}));
    EXPECT_EQ(terminations(a) + terminations(b), 0u);
}

TEST_F(WorkspaceLeaseGrowthTests, IdleWorkersMakeRoomOldestFirst) {
    test::LogCapture log("Runtime");
    EXPECT_TRUE(grow(7 * GiB / 2));
    EXPECT_EQ(terminations(a), 1u);
    EXPECT_EQ(terminations(b), 0u) << "once admitted no further worker goes";
    EXPECT_TRUE(log.lines().empty());
    onMain([&] { EXPECT_FALSE(model->loadedModelIDsBySession().contains(a)); });
}

TEST_F(WorkspaceLeaseGrowthTests, AnUnconfirmedReleaseIsNotRetriedAndABusyCandidateIsSkipped) {
    const UUID c = *UUID::parse("00000000-0000-4000-8000-00000000000C");
    workers[a]->terminationConfirmed = false;
    // C (newest idle) gets a worker outside the ledger's count; B starts a request while A's exit is awaited.
    workers[c] = std::make_shared<ScriptedRuntimeServing>();
    onMain([&] {
        auto session = test::sampleSession("C", Date{5000});
        session.id = c;
        model->sessions.modify([&](auto& list) { list.push_back(session); });
        model->sessionRuntimeClients.modify([&](auto& map) { map[c] = workers[c]; });
        model->markModelLoaded("CM-m", c);
    });
    auto answer = growHoldingRelease(a, 7 * GiB / 2);
    onMain([&] { model->generationRequestIDsBySession.modify([&](auto& map) { map[b] = UUID::random(); }); });
    heldGate->succeed({});
    // C's release gives back no ledger memory of its own, so the growth stays refused and is logged.
    test::LogCapture log("Runtime");
    EXPECT_FALSE(test::driveUntilDecided(executor, answer));
    EXPECT_EQ(terminations(a), 1u);
    EXPECT_EQ(terminations(b), 0u);
    EXPECT_EQ(terminations(c), 1u);
    EXPECT_EQ(log.lines().size(), 1u);
}

// 3.5 GiB is admitted once A is gone, 4.5 GiB is not; either way the ended request gets
// nothing, B keeps its worker and nothing is logged.
TEST_F(WorkspaceLeaseGrowthTests, ARequestThatEndsMeanwhileGetsNoLeaseEvenWhenAdmitted) {
    test::LogCapture log("Runtime");
    auto answer = growHoldingRelease(a, 7 * GiB / 2);
    onMain([&] { model->generationRequestIDsBySession.set({}); });
    heldGate->succeed({});
    EXPECT_FALSE(test::driveUntilDecided(executor, answer));
    EXPECT_EQ(terminations(b), 0u);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(WorkspaceLeaseGrowthTests, ARequestThatEndsMeanwhileStopsTheReleases) {
    test::LogCapture log("Runtime");
    auto answer = growHoldingRelease(a, 9 * GiB / 2);
    onMain([&] { model->generationRequestIDsBySession.set({}); });
    heldGate->succeed({});
    EXPECT_FALSE(test::driveUntilDecided(executor, answer));
    EXPECT_EQ(terminations(b), 0u);
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace korvel
