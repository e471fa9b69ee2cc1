/*
 * Checks how a growth lease decides, token by token, whether a request may go on generating while
 * its cache grows. LeaseFixture gives each test one activated request in a memory ledger, a
 * recording sink that answers for the client, and scripted readings of active memory, so outcomes
 * follow from fixed numbers. A count of generated tokens that the confirmed bytes cover needs no
 * new question; the first check and a larger need go through the sink and the ledger, and a growth
 * also moves the allocator limit. Readings and ledger state are arranged before makeLease, since
 * the lease measures against them.
 */
#include <gtest/gtest.h>

#include <deque>

#include "KORVELArray/Memory.h"
#include "KORVELCore/Admission/LocalRequestAdmissionScheduler.h"
#include "KORVELCore/Memory/LocalMLXMemoryPolicy.h"
#include "KORVELCore/Memory/LocalMemorySafetyManager.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELRuntimeService/RuntimeGrowthLease.h"
#include "ServiceTestSupport.h"

namespace korvel::runtime::test {
namespace {

// One active request of 4 prompt tokens whose cache grows by 1024 bytes every 16 tokens:
// the ledger wants floor((4 + generated + 47) / 16) × 1024 bytes, 3072 at the start.
LocalRequestMemoryProfile smallProfile() {
    // One allocation step costs 1 layer × 1 head × (8 + 8) dimensions × 4 bytes × 16 tokens = 1024
    // bytes. Changing any factor moves the token counts at which the tests expect a growth.
    LocalRequestMemoryProfile profile;
    profile.attentionLayerCount = 1;
    profile.keyValueHeadCount = 1;
    profile.keyHeadDimension = 8;
    profile.valueHeadDimension = 8;
    profile.bytesPerElementUpperBound = 4;
    profile.allocationStepTokens = 16;
    profile.evidenceID = "KORVEL-TEST";
    profile.calculationMethod = "test";
    return profile;
}

class LeaseFixture {
public:
    // Activation repeats the session, model, revision, text hash and output limit of the
    // submission. The last check pins the starting point of the tests: (4 + 0 + 47) / 16 rounds
    // down to 3 steps, or 3072 bytes.
    LeaseFixture() {
        LocalRequestAdmissionRequest admission;
        admission.requestID = request;
        admission.sessionID = UUID::random();
        admission.modelID = "CM-LEASE-1";
        admission.revision = revisionA;
        admission.requestedMaxOutputTokens = 256;
        admission.exactPromptTokens = 4;
        admission.transmittedTextSHA256 = std::string(64, 'c');
        admission.validatedModelContextTokens = 4096;
        admission.runtimeOutputCapTokens = 262144;
        admission.incremental = true;
        admission.profile = smallProfile();
        EXPECT_TRUE(scheduler.submit(admission, Date::now()).isAdmitted());
        EXPECT_TRUE(scheduler.activateRequest(request, admission.sessionID, admission.modelID, revisionA,
                                              admission.transmittedTextSHA256, 256));
        EXPECT_EQ(ledger->requestReservationBytes(request), 3072u);
    }

    // `bytes` is what the lease believes is reserved and does not change the ledger, so a test
    // that passes more than 3072 must grow the ledger first. The reader captures this fixture,
    // which must therefore outlive the lease, and it takes front() unchecked, so the readings must
    // never be empty.
    std::unique_ptr<RuntimeGrowthLease> makeLease(std::uint64_t bytes, std::uint64_t maximum = 64 * GiB) {
        RuntimeGrowthLease::Terms terms{request, 5 * GiB, 2 * GiB, maximum, bytes};
        return std::make_unique<RuntimeGrowthLease>(executor, terms, ledger, engine, emitter, [this] {
            const std::uint64_t reading = activeMemoryReadings.front();
            if (activeMemoryReadings.size() > 1) activeMemoryReadings.pop_front();
            return reading;
        });
    }

    bool ensure(RuntimeGrowthLease& lease, std::int64_t generated) { return runToEnd(executor, lease.ensure(generated)); }

    // Declaration order matters: the scheduler is built from the ledger, the engine from the
    // executor, and the emitter from the sink, the request and the executor, so each of these must
    // come after what it uses.
    TestExecutor executor;
    const UUID request = UUID::random();
    std::shared_ptr<LocalMemorySafetyManager> ledger =
        std::make_shared<LocalMemorySafetyManager>(64 * GiB, 16 * GiB, 4 * GiB, LocalMemoryPressure::normal);
    LocalRequestAdmissionScheduler scheduler{ledger, 2 * GiB};
    MLXRuntimeEngine engine{executor};
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    RuntimeEventEmitter emitter{sink, request, executor};
    // The first reading is the lease's baseline; the last one repeats.
    std::deque<std::uint64_t> activeMemoryReadings{1000000, 500000};
};

TEST(RuntimeGrowthLease, TheFirstCheckConfirmsThePreparedReservationOnceThenCoveredTokensAskNobody) {
    LeaseFixture fixture;
    // Brings the ledger to the same 8192 bytes that the lease is about to be given.
    ASSERT_TRUE(fixture.ledger->growRequest(fixture.request, 8192));
    auto lease = fixture.makeLease(8192);
    // The allocator limit is process-wide and other tests may have moved it, so it is compared
    // with its value here and not with a constant.
    const std::size_t limitBefore = mx::get_memory_limit();

    EXPECT_TRUE(fixture.ensure(*lease, 0));
    ASSERT_EQ(fixture.sink->leaseRequests().size(), 1u);
    EXPECT_EQ(fixture.sink->leaseRequests()[0], (RuntimeMemoryLeaseRequest{fixture.request, 8192, 0}))
        << "the prepared reservation, nothing observed below the baseline";

    // 92 is the last count that 8192 bytes cover: (4 + 92 + 47) / 16 = 143 / 16 gives 8 steps of
    // 1024, while 93 would need a ninth.
    for (const std::int64_t generated : {1, 12, 13, 92}) EXPECT_TRUE(fixture.ensure(*lease, generated));
    EXPECT_EQ(fixture.sink->leaseRequests().size(), 1u);
    EXPECT_EQ(mx::get_memory_limit(), limitBefore) << "a covered lease leaves the allocator alone";
    EXPECT_EQ(fixture.ledger->requestReservationBytes(fixture.request), 8192u);
}

TEST(RuntimeGrowthLease, ALargerNeedGrowsTheLedgerAndWidensTheAllocator) {
    LeaseFixture fixture;
    // Usage rises 5000 bytes above the baseline, more than the 3072 leased, so the reported
    // observation has to be cut to 3072.
    fixture.activeMemoryReadings = {1000000, 1005000};
    auto lease = fixture.makeLease(3072);
    EXPECT_TRUE(fixture.ensure(*lease, 0));
    // 12 tokens still fit, as 63 / 16 gives 3 steps; 13 make it 64 / 16 = 4 steps, so the lease
    // must grow to 4096 bytes.
    EXPECT_TRUE(fixture.ensure(*lease, 12));
    EXPECT_TRUE(fixture.ensure(*lease, 13));

    const auto requests = fixture.sink->leaseRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], (RuntimeMemoryLeaseRequest{fixture.request, 3072, 3072}));
    EXPECT_EQ(requests[1], (RuntimeMemoryLeaseRequest{fixture.request, 4096, 3072})) << "observed is capped at the lease";
    EXPECT_EQ(fixture.ledger->requestReservationBytes(fixture.request), 4096u);
    EXPECT_EQ(lease->bytes(), 4096u);
    EXPECT_EQ(mx::get_memory_limit(), *LocalMLXMemoryPolicy::workerLimitBytes(5 * GiB, 4096, 2 * GiB, 64 * GiB));
}

// A covered token is answered on the asking executor, never through the lease's strand (two
// thread hand-offs a token in the worker); a token that needs more still goes through it.
TEST(RuntimeGrowthLease, CoveredTokensAreAnsweredWhereTheyAreAskedAndGrowthGoesThroughTheStrand) {
    LeaseFixture fixture;
    fixture.activeMemoryReadings = {1000000, 1005000};
    auto lease = fixture.makeLease(3072);
    EXPECT_TRUE(fixture.ensure(*lease, 0));

    // A second executor keeps the caller apart from the lease's own. Running just this one shows
    // which answers can be given without the strand.
    TestExecutor asking;
    auto covered = start(asking, lease->ensure(12));
    asking.runUntilIdle();
    ASSERT_TRUE(covered.isDecided());
    EXPECT_TRUE(covered.wait());
    EXPECT_FALSE(fixture.executor.hasWaitingJobs()) << "the covered token went to the strand";

    auto growing = start(asking, lease->ensure(13));
    asking.runUntilIdle();
    EXPECT_FALSE(growing.isDecided()) << "a growth was answered without the strand";
    // The growth passes between both executors, so they are run in turn. The bound of 100 rounds
    // turns an answer that never comes into a failed assertion instead of a hang.
    for (int i = 0; i < 100 && !growing.isDecided(); ++i) {
        fixture.executor.runUntilIdle();
        asking.runUntilIdle();
    }
    ASSERT_TRUE(growing.isDecided());
    EXPECT_TRUE(growing.wait());
    EXPECT_EQ(fixture.sink->leaseRequests().size(), 2u);
    EXPECT_EQ(lease->bytes(), 4096u);
}

TEST(RuntimeGrowthLease, AnyRefusalEndsTheLeaseWithoutAskingAgain) {
    struct Row {
        const char* name;
        std::function<void(LeaseFixture&)> arrange;
        std::uint64_t maximum;
        std::int64_t refusedAt;             // the generated count whose check is refused
        std::size_t leaseRequests;          // sent in all
        std::uint64_t reservationAfter;     // what the ledger holds afterwards
    };
    // The expected numbers also fix the order of the steps. A ledger refusal still leaves one sent
    // request, so the sink is asked before that refusal. The allocator row ends with two requests
    // and 4096 bytes, so its refusal comes after the ledger has grown, and the larger reservation
    // stays. That row's maximum of 2 GiB is below the 5 GiB in the lease's terms, which matters
    // once 13 tokens force a growth.
    const Row rows[] = {
        {"the client says no", [](LeaseFixture& f) { f.sink->grantLease = [](std::size_t) { return false; }; }, 64 * GiB, 0,
         1, 3072},
        {"the ledger refuses", [](LeaseFixture& f) { f.ledger->setPressure(LocalMemoryPressure::high); }, 64 * GiB, 0, 1,
         3072},
        {"the allocator refuses", [](LeaseFixture&) {}, 2 * GiB, 13, 2, 4096},
    };
    // Each row needs its own fixture, because a denied lease, a raised pressure and the recorded
    // requests would carry over to the next row.
    for (const Row& row : rows) {
        LeaseFixture fixture;
        row.arrange(fixture);
        auto lease = fixture.makeLease(3072, row.maximum);
        for (std::int64_t generated = 0; generated < row.refusedAt; ++generated) {
            EXPECT_TRUE(fixture.ensure(*lease, generated)) << row.name;
        }
        EXPECT_FALSE(fixture.ensure(*lease, row.refusedAt)) << row.name;
        EXPECT_TRUE(lease->denied()) << row.name;
        // In the allocator row a count of 0 was granted earlier, so this shows that a denial
        // overrides bytes already confirmed.
        EXPECT_FALSE(fixture.ensure(*lease, 0)) << row.name;
        EXPECT_FALSE(fixture.ensure(*lease, row.refusedAt + 1)) << row.name;
        EXPECT_EQ(fixture.sink->leaseRequests().size(), row.leaseRequests) << row.name;
        EXPECT_EQ(fixture.ledger->requestReservationBytes(fixture.request), row.reservationAfter) << row.name;
    }
}

TEST(RuntimeGrowthLease, ACancelledTaskOrAnUnknownRequestGetsFalse) {
    LeaseFixture fixture;
    auto lease = fixture.makeLease(3072);
    std::stop_source stop;
    // The stop is requested before the check starts, so the check must end before it sends
    // anything.
    stop.request_stop();
    auto answer = start(fixture.executor, lease->ensure(0), stop.get_token());
    fixture.executor.runUntilIdle();
    EXPECT_FALSE(answer.wait());
    EXPECT_TRUE(fixture.sink->leaseRequests().empty());
    EXPECT_FALSE(lease->denied()) << "a cancelled check is no refusal";

    // With the request gone from the ledger there is no reservation to extend. Unlike the
    // cancelled check above, this one marks the lease as denied, again without asking the sink.
    fixture.ledger->releaseRequest(fixture.request);
    EXPECT_FALSE(fixture.ensure(*lease, 0));
    EXPECT_TRUE(lease->denied());
    EXPECT_TRUE(fixture.sink->leaseRequests().empty());
}

}  // namespace
}  // namespace korvel::runtime::test
