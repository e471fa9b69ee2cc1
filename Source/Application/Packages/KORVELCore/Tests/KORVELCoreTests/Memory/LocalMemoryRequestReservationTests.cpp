/*
 * Drives the ledger's request reservations through reserving, activating, growing, cancelling and
 * releasing, for local requests and for requests held by an external worker. A local request is
 * first reserved with its output budget, then activated by repeating the same model, revision and
 * fingerprint, and only then may it grow or have its completion checked. External requests skip
 * activation and are resized with a report of what the worker has already allocated. Both kinds
 * draw on one budget, so the tests compare the ledger's totals as well as return values. Most
 * tests use a ledger without a host sampler; the last one moves a fake host's reading and clock to
 * exercise the host check.
 */
#include <gtest/gtest.h>

#include "KORVELCore/Memory/LocalMemorySafetyManager.h"
#include "Admission/RequestMemoryTestProfile.h"

using namespace korvel;

namespace {

constexpr std::uint64_t GiB = 1073741824ULL;
const std::string fingerprint = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Every call draws a fresh identifier, so two requests collide only where a test copies an
// identifier across. The 100 prompt tokens plus 1000 output tokens fit well inside the 8192-token
// context and the runtime cap, which leaves 1000 as the output budget.
LocalRequestOutputBudgetArguments request(bool incremental, const std::string& sha = fingerprint) {
    LocalRequestOutputBudgetArguments arguments;
    arguments.requestID = UUID::random();
    arguments.modelID = "CM-A";
    arguments.revision = "r1";
    arguments.requestedMaxOutputTokens = 1000;
    arguments.exactPromptTokens = 100;
    arguments.transmittedTextSHA256 = sha;
    arguments.validatedModelContextTokens = 8192;
    arguments.runtimeOutputCapTokens = 262144;
    // With no headroom added, an incremental lease comes out as whole blocks, which the growth
    // test's byte counts depend on.
    arguments.reservedHeadroomBytes = 0;
    arguments.profile = smallRequestMemoryProfile();
    arguments.incremental = incremental;
    return arguments;
}

// The budget is 4 GiB: the smaller of the 4 GiB configured and the 60 GiB left after the reserve.
// No sampler is passed, so only the ledger's own figures and pressure decide.
LocalMemorySafetyManager smallLedger() { return {64 * GiB, 4 * GiB, 4 * GiB, LocalMemoryPressure::normal}; }

// A host that reports what the test sets, and a clock the test moves.
struct FakeHost {
    double now = 100;
    std::optional<LocalHostMemorySnapshot> reading;

    void capture(double at, std::uint64_t available) {
        reading = LocalHostMemorySnapshot{at, 64 * GiB, available, LocalMemoryPressure::normal};
    }
    // Both callbacks capture this object's address, so the host has to outlive the ledger and stay
    // where it is. Tests declare the host first, which destroys it last.
    LocalMemorySafetyManager ledger() {
        return {64 * GiB, 16 * GiB, 4 * GiB, LocalMemoryPressure::normal, [this] { return reading; },
                [this] { return now; }};
    }
};

}  // namespace

TEST(LocalMemoryRequestReservation, ActivationMatchesTheAdmittedRequestOnce) {
    auto ledger = smallLedger();
    // Reserved with an upper-case fingerprint and activated below with the lower-case one, so the
    // comparison has to ignore case.
    const auto arguments = request(true, std::string(64, 'C'));
    ASSERT_EQ(ledger.reserveRequestOutputBudget(arguments).decision, LocalMemoryAdmissionDecision::admit);
    const std::string lower(64, 'c');
    struct Case {
        const char* name;
        std::string model, revision, sha;
        std::int64_t maximum;
    };
    // Each row spoils a single argument, so a refusal can be traced to that argument. The allowed
    // maximum runs from 1 to the budget of 1000.
    const std::vector<Case> refused = {
        {"zero maximum", "CM-A", "r1", lower, 0},
        {"beyond the budget", "CM-A", "r1", lower, 1001},
        {"other model", "CM-B", "r1", lower, 1000},
        {"other revision", "CM-A", "r2", lower, 1000},
        {"other payload", "CM-A", "r1", std::string(64, 'd'), 1000},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(ledger.activateRequest(arguments.requestID, c.model, c.revision, c.sha, c.maximum)) << c.name;
    }
    EXPECT_FALSE(ledger.activateRequest(UUID::random(), "CM-A", "r1", lower, 1000));
    EXPECT_FALSE(ledger.validateActiveRequestCompletion(arguments.requestID, 100, 10));  // not yet active
    // Succeeds only because the refused attempts above left the reservation prepared. The same
    // call again is refused, since the request is then active.
    EXPECT_TRUE(ledger.activateRequest(arguments.requestID, "CM-A", "r1", lower, 1000));
    EXPECT_FALSE(ledger.activateRequest(arguments.requestID, "CM-A", "r1", lower, 1000));

    // Either case of the fingerprint activates.
    const auto second = request(false, lower);
    ledger.reserveRequestOutputBudget(second);
    // A maximum below the reserved budget is accepted. Activating this request also leaves the
    // first one active, as the completion checks below rely on it.
    EXPECT_TRUE(ledger.activateRequest(second.requestID, "CM-A", "r1", std::string(64, 'C'), 1));

    // Completion: matching prompt, generated tokens within [0, budget].
    EXPECT_TRUE(ledger.validateActiveRequestCompletion(arguments.requestID, 100, 0));
    // The upper bound is inclusive, and checking a completion does not end the request: the same
    // identifier passes twice in a row.
    EXPECT_TRUE(ledger.validateActiveRequestCompletion(arguments.requestID, 100, 1000));
    EXPECT_FALSE(ledger.validateActiveRequestCompletion(arguments.requestID, 100, 1001));
    EXPECT_FALSE(ledger.validateActiveRequestCompletion(arguments.requestID, 100, -1));
    EXPECT_FALSE(ledger.validateActiveRequestCompletion(arguments.requestID, 101, 10));
}

TEST(LocalMemoryRequestReservation, CancellationAndRelease) {
    auto ledger = smallLedger();
    const auto prepared = request(false);
    ledger.reserveRequestOutputBudget(prepared);
    EXPECT_TRUE(ledger.cancelPreparedRequest(prepared.requestID));
    // The lookup yields an optional, so this checks that no reservation exists, not that its size
    // is zero.
    EXPECT_FALSE(ledger.requestReservationBytes(prepared.requestID));
    EXPECT_EQ(ledger.snapshot()->pendingReservationBytes, 0u);

    const auto active = request(false);
    ledger.reserveRequestOutputBudget(active);
    ASSERT_TRUE(ledger.activateRequest(active.requestID, "CM-A", "r1", fingerprint, 1000));
    // Cancelling works on prepared requests only. An active one keeps its bytes until it is
    // released.
    EXPECT_FALSE(ledger.cancelPreparedRequest(active.requestID));
    EXPECT_TRUE(ledger.requestReservationBytes(active.requestID));
    ledger.releaseRequest(active.requestID);
    EXPECT_FALSE(ledger.requestReservationBytes(active.requestID));

    // Releasing clears a cancellation mark too, so the identifier may be reserved again.
    const auto marked = request(false);
    // Cancelled before anything was reserved under this identifier, which leaves just the mark
    // that the release must clear.
    ledger.cancelPreparedRequest(marked.requestID);
    ledger.releaseRequest(marked.requestID);
    EXPECT_EQ(ledger.reserveRequestOutputBudget(marked).decision, LocalMemoryAdmissionDecision::admit);

    // Unloading a model ends its requests.
    ledger.releaseCommitment("CM-A");
    EXPECT_FALSE(ledger.requestReservationBytes(marked.requestID));
}

TEST(LocalMemoryRequestReservation, GrowthOnlyWhileActiveAndNeverShrinks) {
    auto ledger = smallLedger();
    const auto arguments = request(true);
    const auto admission = ledger.reserveRequestOutputBudget(arguments);
    // The starting lease is the base for the growth checks: 3 blocks of 256 KiB, or 786432 bytes.
    const std::uint64_t lease = admission.calculation.reservedBytes;
    EXPECT_EQ(lease, 3u * 256 * 1024);  // the 100-token prompt's block plus two spare blocks

    EXPECT_EQ(ledger.requestGrowthBytes(arguments.requestID, 1), std::nullopt);  // prepared
    // One byte more would fit the budget easily, so the refusal comes from the request not being
    // active yet.
    EXPECT_FALSE(ledger.growRequest(arguments.requestID, lease + 1));
    ASSERT_TRUE(ledger.activateRequest(arguments.requestID, "CM-A", "r1", fingerprint, 1000));

    // 100 + 500 tokens need 3 blocks, 100 + 1000 need 5; plus two spare.
    EXPECT_EQ(ledger.requestGrowthBytes(arguments.requestID, 500), 5u * 256 * 1024);
    EXPECT_EQ(ledger.requestGrowthBytes(arguments.requestID, 1000), 7u * 256 * 1024);
    EXPECT_EQ(ledger.requestGrowthBytes(arguments.requestID, 1001), std::nullopt);  // beyond the budget
    EXPECT_EQ(ledger.requestGrowthBytes(arguments.requestID, -1), std::nullopt);
    EXPECT_EQ(ledger.requestGrowthBytes(UUID::random(), 1), std::nullopt);

    // growRequest takes the new total as well, so a smaller total is refused rather than giving
    // bytes back.
    EXPECT_FALSE(ledger.growRequest(arguments.requestID, lease - 1));
    EXPECT_TRUE(ledger.growRequest(arguments.requestID, lease));  // an increase of 0
    EXPECT_TRUE(ledger.growRequest(arguments.requestID, 5u * 256 * 1024));
    EXPECT_EQ(ledger.requestReservationBytes(arguments.requestID), 5u * 256 * 1024);
    EXPECT_EQ(ledger.snapshot()->pendingReservationBytes, 5u * 256 * 1024);

    // Read while 5 blocks are held. The two refusals that follow change nothing, so the same
    // figure still marks the exact limit when it is used again under elevated pressure.
    const std::uint64_t available = ledger.snapshot()->availableBytes;
    EXPECT_FALSE(ledger.growRequest(arguments.requestID, 5u * 256 * 1024 + available + 1));
    ledger.setPressure(LocalMemoryPressure::high);
    EXPECT_FALSE(ledger.growRequest(arguments.requestID, 6u * 256 * 1024));
    ledger.setPressure(LocalMemoryPressure::elevated);
    // Elevated pressure still allows growth, and growth may use up the last available byte; one
    // byte more was refused above.
    EXPECT_TRUE(ledger.growRequest(arguments.requestID, 5u * 256 * 1024 + available));
    EXPECT_EQ(ledger.snapshot()->availableBytes, 0u);
}

TEST(LocalMemoryRequestReservation, ExternalReservationsRefuseWithoutTheHost) {
    auto ledger = smallLedger();
    const UUID id = UUID::random();
    // An external reservation must be above zero and within the budget; 4 GiB + 1 misses by one
    // byte.
    EXPECT_FALSE(ledger.reserveExternalRequest(id, 0).isAdmitted);
    EXPECT_FALSE(ledger.reserveExternalRequest(id, 4 * GiB + 1).isAdmitted);
    const auto admitted = ledger.reserveExternalRequest(id, GiB);
    EXPECT_TRUE(admitted.isAdmitted);
    EXPECT_FALSE(admitted.hostAdmission);  // no sampler
    EXPECT_FALSE(ledger.reserveExternalRequestBytes(id, GiB));  // already held
    EXPECT_EQ(ledger.detailedSnapshot()->requestReservationBytes, GiB);

    // Like growRequest, a resize takes the new total and refuses to shrink. It also refuses an
    // unknown identifier and a total beyond the budget.
    EXPECT_FALSE(ledger.resizeExternalRequest(id, GiB - 1, 0).isAdmitted);
    EXPECT_FALSE(ledger.resizeExternalRequest(UUID::random(), GiB, 0).isAdmitted);
    EXPECT_FALSE(ledger.resizeExternalRequest(id, 4 * GiB + 1, 0).isAdmitted);
    EXPECT_TRUE(ledger.resizeExternalRequest(id, 2 * GiB, GiB).isAdmitted);
    EXPECT_EQ(ledger.detailedSnapshot()->requestReservationBytes, 2 * GiB);
    ledger.setPressure(LocalMemoryPressure::high);
    // Under high pressure even a resize to the size already held is refused.
    EXPECT_FALSE(ledger.resizeExternalRequest(id, 2 * GiB, GiB).isAdmitted);
    EXPECT_FALSE(ledger.reserveExternalRequestBytes(UUID::random(), 1));
    // Back to normal, so that the refusals below stem from the shared identifier and not from
    // pressure.
    ledger.setPressure(LocalMemoryPressure::normal);

    // One identifier never holds both kinds.
    const auto local = request(false);
    ledger.reserveRequestOutputBudget(local);
    EXPECT_FALSE(ledger.reserveExternalRequestBytes(local.requestID, 1));
    auto clash = request(false);
    clash.requestID = id;
    // The clash shows up differently in each direction: the external call returns false, while the
    // local one throws.
    EXPECT_THROW(ledger.reserveRequestOutputBudget(clash), LocalRequestMemoryError);

    ledger.releaseExternalRequest(id);
    // Once the external 2 GiB are gone, the total is exactly the local request's share, so the
    // refused clashes added nothing.
    EXPECT_EQ(ledger.detailedSnapshot()->requestReservationBytes, *ledger.requestReservationBytes(local.requestID));
}

TEST(LocalMemoryRequestReservation, WorkerAllocationIsDeductedOnceObserved) {
    // Host headroom is the 4 GiB reserve. The worker holds 2 GiB and reports all of it allocated,
    // then asks to grow by 6 GiB while the host has 9 GiB left: 4 + 6 > 9, refused.
    FakeHost host;
    auto ledger = host.ledger();
    const UUID worker = UUID::random();
    host.capture(100, 10 * GiB);
    ASSERT_TRUE(ledger.reserveExternalRequest(worker, 2 * GiB).isAdmitted);

    host.capture(100, 9 * GiB);
    // The budget of 16 GiB would allow 8 GiB, so the host check alone refuses. The reported 3 GiB
    // exceeds the 2 GiB held and counts only up to that.
    const auto refused = ledger.resizeExternalRequest(worker, 8 * GiB, 3 * GiB);
    EXPECT_FALSE(refused.isAdmitted);
    ASSERT_TRUE(refused.hostAdmission);
    EXPECT_EQ(refused.hostAdmission->rejectionReason, LocalMemoryReasonCode::insufficientHostMemory);
    EXPECT_EQ(refused.hostAdmission->pendingUnobservedBytes, 0u);  // observed (capped at 2 GiB) is deducted
    EXPECT_EQ(ledger.detailedSnapshot()->requestReservationBytes, 2 * GiB);

    // The observation stays: the next check deducts it, so 4 + 0 + 5 fits in 9.
    const auto next = ledger.reserveExternalRequest(UUID::random(), 5 * GiB);
    EXPECT_TRUE(next.isAdmitted);
    EXPECT_EQ(next.hostAdmission->pendingUnobservedBytes, 0u);

    // A reading captured before the observation cannot show it: counted in full again.
    host.capture(99.5, 20 * GiB);
    const auto early = ledger.reserveExternalRequest(UUID::random(), GiB);
    EXPECT_EQ(early.hostAdmission->pendingUnobservedBytes, 7 * GiB);  // 2 GiB + the other 5 GiB

    // Released with its observation.
    ledger.releaseExternalRequest(worker);
    host.capture(100, 20 * GiB);
    // The worker's 2 GiB have gone, leaving the 5 GiB and 1 GiB reservations. Neither has an
    // observation, so both count in full even against a reading at 100.
    EXPECT_EQ(ledger.reserveExternalRequest(UUID::random(), GiB).hostAdmission->pendingUnobservedBytes, 6 * GiB);
}
