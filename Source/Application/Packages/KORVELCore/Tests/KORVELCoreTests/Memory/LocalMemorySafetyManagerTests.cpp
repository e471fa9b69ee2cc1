/*
 * Checks how the ledger admits model loads against a budget and, when a sampler is given, against
 * the host's free memory. A load is reserved first, which makes its bytes pending; the returned
 * identifier is then either committed or released, and a commitment is later released by model
 * name. A protected fallback holds back part of the same budget until that very model and revision
 * is loaded. The host check compares commit times with the time of the reading, so the tests set
 * the fake clock before each commit and reading. The final test reserves from several threads at
 * once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "KORVELCore/Memory/LocalMemorySafetyManager.h"

using namespace korvel;

namespace {

constexpr std::uint64_t GiB = 1073741824ULL;
using Decision = LocalMemoryAdmissionDecision;
using Reason = LocalMemoryReasonCode;

// The evidence identifier is built from the model name, so a record can be traced to its envelope.
LocalMemoryEnvelope envelope(const std::string& model, std::uint64_t bytes, bool fallback = false,
                             const std::string& revision = "r1") {
    return {model, revision, bytes, "evidence-" + model, fallback};
}

// A ledger over 4 GiB of budget: 64 GiB machine, 4 GiB configured, 4 GiB reserve.
LocalMemorySafetyManager smallLedger() { return {64 * GiB, 4 * GiB, 4 * GiB, LocalMemoryPressure::normal}; }

// A host that reports what the test sets, and a clock the test moves.
struct FakeHost {
    double now = 100;
    std::optional<LocalHostMemorySnapshot> reading;
    // Counts calls to the sampler, which lets a test prove that a refusal came before the host was
    // asked.
    int samples = 0;

    void capture(double at, std::uint64_t available, LocalMemoryPressure pressure = LocalMemoryPressure::normal) {
        reading = LocalHostMemorySnapshot{at, 64 * GiB, available, pressure};
    }
    LocalMemorySafetyManager ledger(std::uint64_t configured = 16 * GiB) {
        // The callbacks hold a pointer to this host, so it must outlive the ledger and must not be
        // moved.
        return {64 * GiB, configured, 4 * GiB, LocalMemoryPressure::normal,
                [this] {
                    ++samples;
                    return reading;
                },
                [this] { return now; }};
    }
};

}  // namespace

TEST(LocalMemorySafetyManager, AdmitsCommitsAndReleasesLoads) {
    auto ledger = smallLedger();
    const auto record = ledger.reserveLoad("CM-A", "r1", envelope("CM-A", 3 * GiB));
    EXPECT_EQ(record.decision, Decision::admit);
    EXPECT_EQ(record.reasonCode, Reason::admittedMeasuredEnvelope);
    ASSERT_TRUE(record.reservationID);
    EXPECT_EQ(record.policyVersion, 5);
    EXPECT_EQ(record.effectiveBudgetBytes, 4 * GiB);
    EXPECT_EQ(record.pendingReservationBytes, 3 * GiB);
    EXPECT_EQ(record.availableBytes, 1 * GiB);
    EXPECT_EQ(record.requiredBytes, 3 * GiB);
    EXPECT_EQ(record.evidenceID, "evidence-CM-A");
    EXPECT_FALSE(record.hostAdmission);

    // 2 GiB against the 1 GiB left. A refusal carries no reservation identifier, so there is
    // nothing to commit or release.
    const auto refused = ledger.reserveLoad("CM-B", "r1", envelope("CM-B", 2 * GiB));
    EXPECT_EQ(refused.reasonCode, Reason::insufficientEffectiveBudget);
    EXPECT_EQ(refused.decision, Decision::rejectUnsafe);
    EXPECT_FALSE(refused.reservationID);
    EXPECT_EQ(refused.availableBytes, 1 * GiB);  // figures as they stood

    EXPECT_TRUE(ledger.commit(*record.reservationID));
    // Committing uses up the reservation, so its identifier works once. An unknown identifier is
    // refused as well, and releasing one has no effect on the totals below.
    EXPECT_FALSE(ledger.commit(*record.reservationID));
    EXPECT_FALSE(ledger.commit(UUID::random()));
    ledger.releaseReservation(UUID::random());
    // The commit moved 3 GiB from pending to committed, so the available 1 GiB is the same as
    // before it.
    EXPECT_EQ(ledger.snapshot(), (LocalMemoryLedgerSnapshot{4 * GiB, 3 * GiB, 0, 0, 1 * GiB, LocalMemoryPressure::normal}));
    ledger.releaseCommitment("CM-A");
    EXPECT_EQ(ledger.snapshot()->availableBytes, 4 * GiB);

    const auto pending = ledger.reserveLoad("CM-C", "r1", envelope("CM-C", GiB));
    ledger.releaseReservation(*pending.reservationID);
    EXPECT_EQ(ledger.snapshot()->pendingReservationBytes, 0u);
    EXPECT_FALSE(ledger.commit(*pending.reservationID));
}

TEST(LocalMemorySafetyManager, RefusalsInOrder) {
    auto ledger = smallLedger();
    const auto unknown = ledger.reserveLoad("CM-A", "r", std::nullopt);
    EXPECT_EQ(unknown.decision, Decision::blockUnknown);
    EXPECT_EQ(unknown.reasonCode, Reason::unknownRequiredCapacity);
    EXPECT_FALSE(unknown.requiredBytes);
    EXPECT_FALSE(unknown.evidenceID);
    // An envelope of zero bytes is treated like a missing one: the need is unknown, not free.
    EXPECT_EQ(ledger.reserveLoad("CM-A", "r", envelope("CM-A", 0)).decision, Decision::blockUnknown);

    ledger.setPressure(LocalMemoryPressure::elevated);
    EXPECT_EQ(ledger.reserveLoad("CM-A", "r", envelope("CM-A", GiB)).decision, Decision::admit);
    ledger.setPressure(LocalMemoryPressure::high);
    // With 1 GiB of 4 pending, another 1 GiB would fit, so pressure is the only reason to refuse.
    const auto blocked = ledger.reserveLoad("CM-B", "r", envelope("CM-B", GiB));
    EXPECT_EQ(blocked.reasonCode, Reason::pressureBlocksNewWork);
    EXPECT_EQ(blocked.requiredBytes, GiB);
    EXPECT_EQ(blocked.pressure, LocalMemoryPressure::high);

    // A machine smaller than the reserve has no budget at all.
    LocalMemorySafetyManager tiny(3 * GiB, 4 * GiB, 4 * GiB, LocalMemoryPressure::normal);
    const auto none = tiny.reserveLoad("CM-A", "r", envelope("CM-A", 1));
    EXPECT_EQ(none.reasonCode, Reason::insufficientEffectiveBudget);
    EXPECT_EQ(none.effectiveBudgetBytes, 0u);
}

TEST(LocalMemorySafetyManager, OverCommittedLedgerHasNoTotals) {
    auto ledger = smallLedger();
    ASSERT_TRUE(ledger.commit(*ledger.reserveLoad("CM-A", "r", envelope("CM-A", 3 * GiB)).reservationID));
    // Lowering the limit does not evict anything: 3 GiB stay committed against a budget of 2, and
    // the available amount would be negative.
    ledger.setConfiguredMaxBytes(2 * GiB);
    EXPECT_FALSE(ledger.snapshot());
    EXPECT_FALSE(ledger.detailedSnapshot());
    // With no valid totals the load is refused and the derived figures are reported as zero,
    // whereas the configured limit is still the real one.
    const auto record = ledger.reserveLoad("CM-B", "r", envelope("CM-B", 1));
    EXPECT_EQ(record.decision, Decision::rejectUnsafe);
    EXPECT_EQ(record.reasonCode, Reason::arithmeticOverflow);
    EXPECT_EQ(record.effectiveBudgetBytes, 0u);
    EXPECT_EQ(record.committedBytes, 0u);
    EXPECT_EQ(record.fallbackReservationBytes, 0u);
    EXPECT_EQ(record.pendingReservationBytes, 0u);
    EXPECT_EQ(record.availableBytes, 0u);
    EXPECT_EQ(record.configuredMaxBytes, 2 * GiB);
    // Releasing the commitment brings the totals back.
    ledger.releaseCommitment("CM-A");
    EXPECT_EQ(ledger.snapshot()->availableBytes, 2 * GiB);

    // Sums that overflow 64 bits never wrap.
    LocalMemorySafetyManager huge(UINT64_MAX, UINT64_MAX, 0, LocalMemoryPressure::normal);
    ASSERT_TRUE(huge.commit(*huge.reserveLoad("CM-A", "r", envelope("CM-A", UINT64_MAX - 1)).reservationID));
    // UINT64_MAX - 1 plus 2 would wrap to 0 and seem to fit. The answer is an ordinary budget
    // refusal, with 1 byte still available.
    EXPECT_EQ(huge.reserveLoad("CM-B", "r", envelope("CM-B", 2)).reasonCode, Reason::insufficientEffectiveBudget);
    EXPECT_EQ(huge.snapshot()->availableBytes, 1u);
}

TEST(LocalMemorySafetyManager, ProtectedFallbackIsHeldBackOnce) {
    auto ledger = smallLedger();
    const auto fallback = envelope("CM-FALLBACK", 3 * GiB, true);
    // A fallback envelope needs both the fallback flag and a size above zero.
    EXPECT_FALSE(ledger.configureProtectedFallback(envelope("CM-FALLBACK", 3 * GiB, false)));
    EXPECT_FALSE(ledger.configureProtectedFallback(envelope("CM-FALLBACK", 0, true)));
    ASSERT_TRUE(ledger.configureProtectedFallback(fallback));
    EXPECT_EQ(ledger.protectedFallbackEnvelope(), fallback);
    EXPECT_EQ(ledger.snapshot()->fallbackReservationBytes, 3 * GiB);
    EXPECT_EQ(ledger.snapshot()->availableBytes, 1 * GiB);

    // The fallback may use the memory held back for it; another model may not.
    const auto load = ledger.reserveLoad("CM-FALLBACK", "r1", fallback);
    ASSERT_EQ(load.decision, Decision::admit);
    EXPECT_EQ(load.fallbackReservationBytes, 0u);
    EXPECT_EQ(load.pendingReservationBytes, 3 * GiB);
    EXPECT_EQ(load.availableBytes, 1 * GiB);
    EXPECT_EQ(ledger.reserveLoad("CM-B", "r1", envelope("CM-B", 2 * GiB)).reasonCode,
              Reason::insufficientEffectiveBudget);

    ASSERT_TRUE(ledger.commit(*load.reservationID));
    // After the commit the 3 GiB count as committed, and the fallback share stays at zero.
    EXPECT_EQ(ledger.detailedSnapshot(),
              (LocalMemorySafetySnapshot{64 * GiB, 4 * GiB, 4 * GiB, 4 * GiB, 3 * GiB, 0, 0, 0, 1 * GiB,
                                         LocalMemoryPressure::normal}));

    // A commitment of the same model with another revision keeps the reservation in force.
    ledger.releaseCommitment("CM-FALLBACK");
    ASSERT_TRUE(ledger.configureProtectedFallback(fallback));
    // Revision r2 is not the protected one, so its 1 GiB comes on top of the 3 GiB held back and
    // fills the budget exactly.
    const auto other = ledger.reserveLoad("CM-FALLBACK", "r2", envelope("CM-FALLBACK", 1 * GiB, false, "r2"));
    ASSERT_EQ(other.decision, Decision::admit);
    EXPECT_EQ(other.fallbackReservationBytes, 3 * GiB);

    // Passing no envelope clears the fallback and counts as success. After that there is no
    // fallback load to commit.
    EXPECT_TRUE(ledger.configureProtectedFallback(std::nullopt));
    EXPECT_FALSE(ledger.protectedFallbackEnvelope());
    EXPECT_FALSE(ledger.commitProtectedFallbackLoad("CM-FALLBACK", "r1"));
}

TEST(LocalMemorySafetyManager, HostCheckCountsWhatTheReadingCannotShowYet) {
    FakeHost host;
    auto ledger = host.ledger();
    host.capture(100, 40 * GiB);
    const auto first = ledger.reserveLoad("CM-A", "r1", envelope("CM-A", 2 * GiB));
    ASSERT_EQ(first.decision, Decision::admit);
    ASSERT_TRUE(first.hostAdmission);
    // The load being decided is not part of its own pending figure; that covers only earlier
    // claims the reading may lack.
    EXPECT_EQ(first.hostAdmission->pendingUnobservedBytes, 0u);
    EXPECT_EQ(first.hostAdmission->protectedHeadroomBytes, 4 * GiB);
    ASSERT_TRUE(ledger.commit(*first.reservationID));  // committed at uptime 100

    struct Case {
        double capture;
        double now;
        std::uint64_t pending;
    };
    // Committed at 100: in a reading taken at 101, not in one taken at 99 (or at 100 itself).
    const Case cases[] = {{101, 101.5, 0}, {99, 100.5, 2 * GiB}, {100, 100.5, 2 * GiB}};
    for (const auto& c : cases) {
        host.capture(c.capture, 40 * GiB);
        host.now = c.now;
        const auto record = ledger.reserveLoad("CM-B", "r1", envelope("CM-B", GiB));
        ASSERT_TRUE(record.hostAdmission) << c.capture;
        EXPECT_EQ(record.hostAdmission->pendingUnobservedBytes, c.pending) << c.capture;
        EXPECT_EQ(record.decision, Decision::admit) << c.capture;
        // Released in every round, or its 1 GiB would show up as pending in the next one.
        ledger.releaseReservation(*record.reservationID);
    }

    // A refusal by the host carries its reason and its admission, and changes nothing.
    host.capture(200, 5 * GiB);
    host.now = 200;
    // The reading is later than the commit at 100, so nothing is pending: 5 GiB less 4 GiB
    // headroom leaves 1, and 2 are asked for. The budget had 14 GiB left.
    const auto tight = ledger.reserveLoad("CM-C", "r1", envelope("CM-C", 2 * GiB));
    EXPECT_EQ(tight.reasonCode, Reason::insufficientHostMemory);
    ASSERT_TRUE(tight.hostAdmission);
    EXPECT_EQ(tight.hostAdmission->availableForIncrementalAllocationBytes, GiB);
    host.capture(200, 40 * GiB, LocalMemoryPressure::critical);
    const auto pressured = ledger.reserveLoad("CM-C", "r1", envelope("CM-C", GiB));
    EXPECT_EQ(pressured.reasonCode, Reason::pressureBlocksNewWork);
    EXPECT_EQ(pressured.pressure, LocalMemoryPressure::critical);  // the reading's, not the ledger's
    // Without a reading the load is refused, not decided on the budget alone. The record then
    // falls back to the ledger's own pressure.
    host.reading.reset();
    const auto unavailable = ledger.reserveLoad("CM-C", "r1", envelope("CM-C", GiB));
    EXPECT_EQ(unavailable.reasonCode, Reason::hostMemoryUnavailable);
    EXPECT_EQ(unavailable.pressure, LocalMemoryPressure::normal);
    EXPECT_EQ(ledger.snapshot()->pendingReservationBytes, 0u);

    // The budget decides before the host is asked.
    const int samplesBefore = host.samples;
    // 15 GiB exceeds the 14 GiB left beside the committed 2, so the record has no host admission
    // and the sample count stays put.
    EXPECT_EQ(ledger.reserveLoad("CM-D", "r1", envelope("CM-D", 15 * GiB)).hostAdmission, std::nullopt);
    EXPECT_EQ(host.samples, samplesBefore);
}

TEST(LocalMemorySafetyManager, RefusedFallbackChangeKeepsTheOldFallbackAndItsCommitTime) {
    FakeHost host;
    auto ledger = host.ledger(8 * GiB);
    const auto fallback = envelope("CM-FALLBACK", 3 * GiB, true);
    host.capture(100, 40 * GiB);
    ASSERT_TRUE(ledger.configureProtectedFallback(fallback));
    // The clock is set back so that the load is recorded at 50, earlier than the reading used
    // below.
    host.now = 50;
    EXPECT_TRUE(ledger.commitProtectedFallbackLoad("CM-FALLBACK", "r1"));
    host.now = 90;
    EXPECT_TRUE(ledger.commitProtectedFallbackLoad("CM-FALLBACK", "r1"));  // the first time stays
    EXPECT_FALSE(ledger.commitProtectedFallbackLoad("CM-FALLBACK", "r2"));

    host.now = 100;
    // 9 GiB is more than the whole 8 GiB budget, so this change fails before the host's memory
    // matters.
    EXPECT_FALSE(ledger.configureProtectedFallback(envelope("CM-BIG", 9 * GiB, true)));
    host.capture(100, 1 * GiB);  // the host refuses even though the budget fits
    EXPECT_FALSE(ledger.configureProtectedFallback(envelope("CM-SMALL", 1 * GiB, true)));
    EXPECT_EQ(ledger.protectedFallbackEnvelope(), fallback);

    // Loaded at 50, so a reading at 60 already shows it: nothing of it is pending.
    host.capture(60, 40 * GiB);
    host.now = 60;
    const auto record = ledger.reserveLoad("CM-A", "r1", envelope("CM-A", GiB));
    ASSERT_TRUE(record.hostAdmission);
    EXPECT_EQ(record.hostAdmission->pendingUnobservedBytes, 0u);
    // The budget still holds the fallback's share, although the host check no longer counts it.
    // The two sums are kept separately.
    EXPECT_EQ(record.fallbackReservationBytes, 3 * GiB);
    // A reading older than the load still counts the fallback.
    host.capture(49, 40 * GiB);
    host.now = 50;
    // The fallback's 3 GiB plus the 1 GiB for CM-A, which was reserved above and never committed.
    EXPECT_EQ(ledger.reserveLoad("CM-B", "r1", envelope("CM-B", GiB)).hostAdmission->pendingUnobservedBytes,
              3 * GiB + GiB);
}

TEST(LocalMemorySafetyManager, ConcurrentReservationsNeverOverAdmit) {
    LocalMemorySafetyManager ledger(64 * GiB, 10 * GiB, 4 * GiB, LocalMemoryPressure::normal);
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 8; ++thread) {
        // The thread number is captured by value because the loop variable changes while the
        // threads run. It makes each model name unique.
        threads.emplace_back([&, thread] {
            for (int index = 0; index < 50; ++index) {
                const auto name = "CM-" + std::to_string(thread) + "-" + std::to_string(index);
                const auto record = ledger.reserveLoad(name, "r", envelope(name, GiB));
                if (record.decision == Decision::admit) {
                    ++admitted;
                    // Half the indexes commit and the rest stay pending. Both kinds use up budget,
                    // so the mix does not affect the total.
                    if (index % 2 == 0) ledger.commit(*record.reservationID);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // 400 attempts at 1 GiB compete for 10 GiB and nothing is released. Exactly 10 must succeed:
    // more would mean two threads saw the same free memory, fewer a needless refusal.
    EXPECT_EQ(admitted.load(), 10);
    EXPECT_EQ(ledger.snapshot()->availableBytes, 0u);
}
