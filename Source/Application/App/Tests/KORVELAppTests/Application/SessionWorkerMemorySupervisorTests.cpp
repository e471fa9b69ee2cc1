/*
 * Tests how SessionWorkerMemorySupervisor turns loads and requests of a session into reservations
 * in a memory ledger. A load is first reserved and then committed; requests add leases on top, and
 * release gives everything of the session back. The ledger records its calls and can hold one of
 * them midway, which lets a test run a release while a reservation or commit is still under way.
 * Results are checked twice, in the supervisor's answer and in the ledger's byte totals.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "Runtime/SessionWorkerMemorySupervisor.h"
#include "Support/Driving.h"
#include "Support/HoldingLedger.h"

namespace korvel {
namespace {

using test::HoldingLedger;
constexpr std::uint64_t GiB = HoldingLedger::GiB;

LocalMemoryEnvelope envelope(std::string modelID, std::string revision, std::uint64_t bytes, bool protectsFallback = false) {
    return LocalMemoryEnvelope{std::move(modelID), std::move(revision), bytes, "evidence", protectsFallback};
}

// A supervisor over a holding ledger, its strand and ledger calls on a small pool. "CM-a" has an
// envelope of 2 GiB and an allowance of 1 GiB; "CM-b" an envelope and no allowance of its own;
// "CM-f" may be the protected fallback.
class SessionWorkerMemorySupervisorTests : public ::testing::Test {
protected:
    // Declared before the supervisor so that it outlives it: the options carry plain pointers to
    // this pool for both the strand and the ledger calls.
    ThreadPool pool{4};
    std::shared_ptr<HoldingLedger> ledger = std::make_shared<HoldingLedger>();
    std::unique_ptr<SessionWorkerMemorySupervisor> supervisor;
    const UUID session = UUID::random();

    void SetUp() override {
        SessionWorkerMemorySupervisor::Options options;
        options.ledger = ledger;
        options.strandExecutor = &pool;
        options.ledgerExecutor = &pool;
        // An envelope applies to one model and one revision. All of these are for "r1", so asking
        // for "r2" finds none.
        options.envelopesByID = std::map<std::string, LocalMemoryEnvelope>{
            {"CM-a", envelope("CM-a", "r1", 2 * GiB)},
            {"CM-b", envelope("CM-b", "r1", 2 * GiB)},
            {"CM-f", envelope("CM-f", "r1", 3 * GiB, true)},
        };
        options.transientAllowancesByID = std::map<std::string, std::uint64_t>{{"CM-a", 1 * GiB}};
        supervisor = std::make_unique<SessionWorkerMemorySupervisor>(std::move(options));
    }

    template <class T>
    T wait(Task<T> task) {
        return test::waitFor(start(pool, std::move(task)));
    }
    // Overload for tasks without a result. Like the template above, it blocks the test thread, so
    // consecutive waits run strictly one after the other; overlapping work needs start.
    void wait(Task<void> task) { test::waitFor(start(pool, std::move(task))); }

    std::string key(std::uint64_t generation, const std::string& model) {
        // The order differs between call and text: the generation is passed last but stands before
        // the model, as in "session-worker:<session>:1:CM-a".
        return SessionWorkerMemorySupervisor::workerKey(session, model, generation);
    }
    // Reads the inner ledger directly. A snapshot adds nothing to calls(), so tests may look at
    // the totals first and the last call afterwards. The snapshot must hold a value.
    LocalMemorySafetySnapshot ledgerState() { return *ledger->inner().detailedSnapshot(); }
    void commitA() {
        // A failed ASSERT leaves just this helper, not the test that called it.
        ASSERT_EQ(wait(supervisor->reserveLoad(session, "CM-a", "r1")).decision, LocalMemoryAdmissionDecision::admit);
        ASSERT_TRUE(wait(supervisor->commitLoad(session, "CM-a")));
    }
};

TEST_F(SessionWorkerMemorySupervisorTests, EachLoadOfASessionGetsItsOwnKeyAndReplacesTheLastOne) {
    const auto first = wait(supervisor->reserveLoad(session, "CM-a", "r1"));
    EXPECT_EQ(first.decision, LocalMemoryAdmissionDecision::admit);
    EXPECT_EQ(key(1, "CM-a"), "session-worker:" + session.uuidString() + ":1:CM-a");
    // The second load releases the pending reservation before making its own under generation 2.
    // Pending bytes therefore end at 2 GiB, not 4 GiB.
    wait(supervisor->reserveLoad(session, "CM-a", "r1"));
    EXPECT_EQ(ledger->calls(), (std::vector<std::string>{"reserveLoad " + key(1, "CM-a"), "releaseReservation",
                                                         "reserveLoad " + key(2, "CM-a")}));
    EXPECT_EQ(ledgerState().pendingLoadBytes, 2 * GiB);
}

TEST_F(SessionWorkerMemorySupervisorTests, AnotherRevisionHasNoEnvelopeAndStoresNothing) {
    const auto record = wait(supervisor->reserveLoad(session, "CM-a", "r2"));
    EXPECT_EQ(record.decision, LocalMemoryAdmissionDecision::blockUnknown);
    EXPECT_EQ(record.reasonCode, LocalMemoryReasonCode::unknownRequiredCapacity);
    // The refused reservation left no pending model behind, so there is nothing to commit.
    EXPECT_FALSE(wait(supervisor->commitLoad(session, "CM-a")));
    EXPECT_EQ(ledgerState().pendingLoadBytes, 0u);
}

TEST_F(SessionWorkerMemorySupervisorTests, AReleaseDuringALoadReservationVoidsIt) {
    ledger->holdNext("reserveLoad");
    auto reservation = start(pool, supervisor->reserveLoad(session, "CM-a", "r1"));
    // Makes sure the reservation has reached the ledger before the release starts; otherwise the
    // release could run first and the two would not overlap.
    ASSERT_TRUE(ledger->waitUntilHeld());
    wait(supervisor->release(session));
    ledger->open();
    const auto record = test::waitFor(reservation);
    // After the ledger call returns, the supervisor has to notice that the session was released
    // meanwhile. It gives the bytes back and answers with a refusal, so the caller does not start
    // a load that nothing accounts for.
    EXPECT_EQ(record.decision, LocalMemoryAdmissionDecision::blockUnknown);
    EXPECT_EQ(ledgerState().pendingLoadBytes, 0u);
    EXPECT_EQ(ledgerState().committedModelBytes, 0u);
    EXPECT_FALSE(wait(supervisor->commitLoad(session, "CM-a")));
}

TEST_F(SessionWorkerMemorySupervisorTests, CommitNeedsThePendingModelAndUndoesItselfWhenOvertaken) {
    wait(supervisor->reserveLoad(session, "CM-a", "r1"));
    // The pending model is "CM-a". A commit for another model fails without disturbing that
    // reservation, which can still be committed below.
    EXPECT_FALSE(wait(supervisor->commitLoad(session, "CM-b")));
    EXPECT_EQ(ledgerState().pendingLoadBytes, 2 * GiB) << "the reservation stays";

    ledger->holdNext("commit");
    auto commit = start(pool, supervisor->commitLoad(session, "CM-a"));
    ASSERT_TRUE(ledger->waitUntilHeld());
    wait(supervisor->release(session));
    ledger->open();
    // The ledger finishes the commit after the session is gone, so the supervisor must release it
    // again. Otherwise 2 GiB would stay booked with no session to free them.
    EXPECT_FALSE(test::waitFor(commit));
    EXPECT_EQ(ledgerState().committedModelBytes, 0u);
    EXPECT_EQ(ledger->calls().back(), "releaseCommitment " + key(1, "CM-a"));
}

TEST_F(SessionWorkerMemorySupervisorTests, RequestsAddTheModelsAllowanceAndHoldOneLeaseEach) {
    commitA();
    const UUID request = UUID::random();
    // Forgets the load and commit calls, so that the list below holds the request alone.
    ledger->clearCalls();
    // 3 GiB for the request plus the 1 GiB allowance of "CM-a" make 4 GiB. The ledger sees just
    // the sum, 4294967296, while the answer reports both parts.
    const auto admitted = wait(supervisor->reserveRequest(request, session, 3 * GiB));
    EXPECT_TRUE(admitted.isAdmitted);
    EXPECT_EQ(admitted.requestBytes, 3221225472u);
    EXPECT_EQ(admitted.transientAllowanceBytes, 1073741824u);
    EXPECT_EQ(ledger->calls(), (std::vector<std::string>{"reserveExternalRequest 4294967296"}));

    // The request already holds a lease, so a second reservation under its id is refused, even for
    // a smaller size. The total remains 4 GiB.
    const auto again = wait(supervisor->reserveRequest(request, session, 1 * GiB));
    EXPECT_FALSE(again.isAdmitted);
    EXPECT_EQ(ledgerState().requestReservationBytes, 4 * GiB) << "the first lease stays";
}

TEST_F(SessionWorkerMemorySupervisorTests, RefusalsThatNeverReachTheLedger) {
    // Adding the allowance of 2147483648 to the largest 64-bit value would wrap round to
    // 2147483647 and look like a modest request. The sum is refused before the ledger is asked,
    // hence no host admission.
    const auto overflow = wait(supervisor->reserveRequest(UUID::random(), session, std::numeric_limits<std::uint64_t>::max()));
    EXPECT_FALSE(overflow.isAdmitted);
    EXPECT_EQ(overflow.transientAllowanceBytes, 2147483648u) << "no committed model: the default allowance";
    EXPECT_FALSE(overflow.hostAdmission.has_value());
    // A fresh request id has no lease that could grow.
    const auto grown = wait(supervisor->growRequest(RuntimeMemoryLeaseRequest{UUID::random(), GiB, 0}, session));
    EXPECT_FALSE(grown.isAdmitted);
    EXPECT_TRUE(ledger->calls().empty());
    EXPECT_EQ(ledgerState().requestReservationBytes, 0u);
}

TEST_F(SessionWorkerMemorySupervisorTests, ReleaseDropsEveryLeaseOfTheSession) {
    commitA();
    const UUID first = UUID::random(), second = UUID::random();
    ASSERT_TRUE(wait(supervisor->reserveRequest(first, session, GiB)).isAdmitted);
    ASSERT_TRUE(wait(supervisor->reserveRequest(second, session, GiB)).isAdmitted);
    EXPECT_TRUE(wait(supervisor->growRequest(RuntimeMemoryLeaseRequest{first, 2 * GiB, GiB}, session)).isAdmitted);
    wait(supervisor->release(session));
    const auto calls = ledger->calls();
    // Growing the first request does not create a third lease to give back: two requests, two
    // releases.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "releaseExternalRequest"), 2);
    EXPECT_EQ(ledgerState().requestReservationBytes, 0u);
    EXPECT_EQ(ledgerState().committedModelBytes, 0u);
}

TEST_F(SessionWorkerMemorySupervisorTests, MaximumIsClampedAndTheFallbackNeedsAProtectingEnvelope) {
    // Values outside the range are moved to its nearest end instead of being refused: 2 GiB
    // becomes 4 GiB, and 200 GiB becomes 120 GiB.
    wait(supervisor->configureMaximum(2 * GiB));
    EXPECT_EQ(ledgerState().configuredMaxBytes, 4294967296u);
    wait(supervisor->configureMaximum(200 * GiB));
    EXPECT_EQ(ledgerState().configuredMaxBytes, 128849018880u);

    ledger->clearCalls();
    // "CM-a" has an envelope that does not protect a fallback; "CM-f" has one that does, but not
    // for "r2". Both conditions must hold.
    EXPECT_FALSE(wait(supervisor->configureProtectedFallback("CM-a", "r1")));
    EXPECT_FALSE(wait(supervisor->configureProtectedFallback("CM-f", "r2")));
    EXPECT_TRUE(ledger->calls().empty()) << "refused without touching the ledger";
    EXPECT_TRUE(wait(supervisor->configureProtectedFallback("CM-f", "r1")));
    EXPECT_EQ(ledgerState().fallbackReservationBytes, 3 * GiB);
    // No model means clearing the fallback. That succeeds and returns its 3 GiB.
    EXPECT_TRUE(wait(supervisor->configureProtectedFallback(std::nullopt, "r1")));
    EXPECT_EQ(ledgerState().fallbackReservationBytes, 0u);
}

TEST(SessionWorkerMemorySupervisorCatalogueTests, UndecodableCatalogueDataRefusesEveryLoad) {
    ThreadPool pool(2);
    SessionWorkerMemorySupervisor::Options options;
    options.ledger = std::make_shared<HoldingLedger>();
    options.strandExecutor = &pool;
    options.ledgerExecutor = &pool;
    // Bad data does not make the constructor throw. It leaves the supervisor without envelopes,
    // and a load without an envelope is refused as unknown, so the failure errs towards loading
    // nothing.
    options.catalogueData = "{ not json";
    SessionWorkerMemorySupervisor supervisor(std::move(options));
    EXPECT_TRUE(supervisor.envelopesByID().empty());
    const auto record = test::waitFor(start(pool, supervisor.reserveLoad(UUID::random(), "CM-a", "r1")));
    EXPECT_EQ(record.decision, LocalMemoryAdmissionDecision::blockUnknown);
}

}  // namespace
}  // namespace korvel
