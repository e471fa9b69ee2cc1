/*
 * Tests the parts from which a budget change is built: resolving the stored setting, sending a
 * limit to the ledger and the runtimes, and reporting how much memory the workers use. The fixture
 * puts a supervisor with a HoldingLedger under a WorkspaceModel, and scripted runtimes record
 * commands and can answer wrongly. The limit reaches the ledger first and the workers after it,
 * and a worker's reply must match what it was sent. One test uses a real worker process where the
 * runtime executable supports it, and the last one checks the admission error texts without any
 * workspace.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "Application/Workspace/SessionWorkerMemoryAdmissionError.h"
#include "Foundation/ApplicationExecutors.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "Runtime/RuntimeClientError.h"
#include "Runtime/SessionWorkerRuntimeClient.h"
#include "Support/FakeWorker.h"
#include "Support/HoldingLedger.h"
#include "Support/RuntimeExecutable.h"
#include "Support/ScriptedRuntimeServing.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using test::HoldingLedger;
constexpr std::uint64_t GiB = HoldingLedger::GiB;

// A workspace in worker mode whose supervisor runs over a holding ledger on a pool; "CM-f" is a
// protected fallback of 6 GiB.
class WorkspaceMemoryBudgetTests : public ::testing::Test, public test::WorkspaceFixture {
protected:
    ThreadPool pool{4};
    std::shared_ptr<HoldingLedger> ledger = std::make_shared<HoldingLedger>();
    std::shared_ptr<SessionWorkerMemorySupervisor> supervisor;
    std::shared_ptr<test::ScriptedRuntimeServing> shared = std::make_shared<test::ScriptedRuntimeServing>();

    // The override stands in for the stored setting and goes to the model unchecked, so a test can
    // pass a value below the minimum.
    WorkspaceModel& makeWorkerModel(std::uint64_t machineBytes = 32 * GiB, std::optional<std::int64_t> override = std::nullopt) {
        SessionWorkerMemorySupervisor::Options options;
        options.ledger = ledger;
        options.strandExecutor = &pool;
        options.ledgerExecutor = &pool;
        options.envelopesByID = std::map<std::string, LocalMemoryEnvelope>{
            {"CM-f", LocalMemoryEnvelope{"CM-f", "r1", 6 * GiB, "evidence", true}}};
        supervisor = std::make_shared<SessionWorkerMemorySupervisor>(std::move(options));
        auto c = collaborators();
        c.sessionWorkerMemorySupervisorOverride = supervisor;
        c.sharedRuntimeClientOverride = shared;
        c.machineMemoryBytes = machineBytes;
        c.localMemoryBudgetGiBOverride = override;
        return make(std::move(c));
    }
};

// Reading the budget also repairs it: a missing, unusable or out-of-range value is replaced in the
// defaults by the one returned. A valid value is left alone, and an override never reaches the
// defaults.
TEST_F(WorkspaceMemoryBudgetTests, StoredBudgetIsResolvedAndRepaired) {
    struct Row {
        const char* name;
        std::uint64_t machineGiB;
        std::optional<std::int64_t> storedInteger;
        std::optional<std::string> storedText;
        std::optional<std::int64_t> override;
        std::int64_t expected;
        int writes;
    };
    // A stored 12 is kept on a 32 GiB machine but becomes 4 on one with 6 GiB, at the cost of one
    // write. The text "12" is not parsed as a number and gives 4. An override of 2 is raised to 4
    // and leaves the stored 12 as it was.
    const std::vector<Row> rows = {
        {"small machine", 6, 12, {}, {}, 4, 1},
        {"small machine, 4 stored", 6, 4, {}, {}, 4, 0},
        {"too large for 32 GiB", 32, 64, {}, {}, 28, 1},
        {"fits 32 GiB", 32, 12, {}, {}, 12, 0},
        {"beyond the ceiling", 192, 200, {}, {}, 120, 1},
        {"text of digits", 32, {}, "12", {}, 4, 1},
        {"nothing stored", 32, {}, {}, {}, 4, 1},
        {"override", 32, 12, {}, 2, 4, 0},
    };
    for (const auto& row : rows) {
        auto& model = makeWorkerModel(row.machineGiB * GiB, row.override);
        test::CountingDefaults defaults;
        if (row.storedInteger) defaults.integers["maxMemoryLocalGB"] = *row.storedInteger;
        if (row.storedText) defaults.texts["maxMemoryLocalGB"] = *row.storedText;
        EXPECT_EQ(onMain([&] { return model.persistedLocalMemoryBudgetGiB(defaults); }), row.expected) << row.name;
        EXPECT_EQ(defaults.writes, row.writes) << row.name;
        if (row.writes > 0) {
            EXPECT_EQ(defaults.integer("maxMemoryLocalGB"), row.expected) << row.name;
        }
    }
}

// Clamping belongs to the callers. This method passes on what it gets, so 2 arrives as 2147483648
// bytes even though the resolved setting never falls below 4 GiB in these tests.
TEST_F(WorkspaceMemoryBudgetTests, ABudgetReachesTheLedgerAndTheRuntimeUnclamped) {
    auto& model = makeWorkerModel();
    run(model.applyRuntimeMemoryBudget(4, shared));
    EXPECT_EQ(ledger->inner().detailedSnapshot()->configuredMaxBytes, 4294967296u);
    EXPECT_EQ(shared->calls(), (std::vector<std::string>{"configureMemory 4294967296"}));
    run(model.applyRuntimeMemoryBudget(2, shared));
    EXPECT_EQ(shared->calls().back(), "configureMemory 2147483648");

    // The reply is a valid event of the wrong kind. It must not pass as a confirmation, or a limit
    // that the runtime never took would count as applied.
    shared->respond = [](const auto&) {
        RuntimeEvent event;
        event.kind = RuntimeEventKind::ready;
        return event;
    };
    EXPECT_THROW(run(model.applyRuntimeMemoryBudget(4, shared)), RuntimeClientError);
}

// A worker gets the full budget and, separately, the bytes to keep free for the fallback:
// 17179869184 and 6442450944 for 16 GiB with 6 GiB reserved.
TEST_F(WorkspaceMemoryBudgetTests, AWorkerLeavesRoomForTheFallbackReservation) {
    auto& model = makeWorkerModel();
    ASSERT_TRUE(test::waitFor(start(pool, supervisor->configureProtectedFallback("CM-f", "r1"))));
    auto worker = std::make_shared<test::ScriptedRuntimeServing>();
    // The ledger holds the fallback back only inside a budget that can hold it.
    run(model.applySessionWorkerMemoryConfiguration(16, worker));
    EXPECT_EQ(worker->calls(), (std::vector<std::string>{"configureMemory 17179869184", "configureExternalMemoryHeadroom 6442450944"}));

    worker->respond = [](const test::ScriptedRuntimeServing::Call& call) {
        auto event = test::ScriptedRuntimeServing::defaultReply(call);
        // The echo is a single byte short of 6442450944, which shows that the comparison is exact
        // and has no tolerance.
        if (call.name == "configureExternalMemoryHeadroom") event.text = "6442450943";
        return event;
    };
    try {
        run(model.applySessionWorkerMemoryConfiguration(16, worker));
        ADD_FAILURE() << "a wrong echo was accepted";
    } catch (const RuntimeClientError& error) {
        EXPECT_EQ(error.kind(), RuntimeClientError::Case::invalidEvent);
    }
}

// Without a client argument the budget goes to the Sessions' workers one after another, and the
// first error ends the pass.
TEST_F(WorkspaceMemoryBudgetTests, TheFirstRefusingWorkerStopsTheRest) {
    auto& model = makeWorkerModel();
    auto refusing = std::make_shared<test::ScriptedRuntimeServing>();
    refusing->respond = [](const auto&) -> RuntimeEvent { throw RuntimeClientError(RuntimeClientError::Case::serviceUnavailable); };
    auto later = std::make_shared<test::ScriptedRuntimeServing>();
    onMain([&] {
        // The refusing worker has the lower ID and so comes first. In the other order the later
        // one would already have been configured.
        model.sessionRuntimeClients.set({{*UUID::parse("00000000-0000-4000-8000-000000000001"), refusing},
                                         {*UUID::parse("F0000000-0000-4000-8000-000000000001"), later}});
    });
    EXPECT_THROW(run(model.applyRuntimeMemoryBudget(8)), RuntimeClientError);
    EXPECT_TRUE(later->calls().empty());
    EXPECT_TRUE(shared->calls().empty()) << "the shared runtime gets no memory command in worker mode";
    // The ledger was set before any worker was asked, and it keeps the 8 GiB after the failure.
    // Whoever calls this method has to restore the old maximum.
    EXPECT_EQ(ledger->inner().detailedSnapshot()->configuredMaxBytes, 8 * GiB);
}

// Shows that the commands and echoes the scripted runtimes imitate also hold for a real worker
// process.
TEST_F(WorkspaceMemoryBudgetTests, ARealWorkerAcceptsTheConfiguration) {
    if (!test::runtimeWorkerModeAvailable()) GTEST_SKIP() << "the runtime executable has no worker mode in this build yet";
    auto& model = makeWorkerModel();
    SessionWorkerRuntimeClient::Options options;
    options.deadlines = &pool;
    options.work = &pool;
    auto worker = SessionWorkerRuntimeClient::make(UUID::random(), test::runtimeExecutable(), std::move(options));
    run(model.applySessionWorkerMemoryConfiguration(4, worker));
    // The worker is ended here, and the result is checked, so that its process does not outlive
    // the test.
    EXPECT_TRUE(worker->terminateWorker());
}

// Workers are listed by ascending process ID, and a total that would overflow stops at the largest
// value.
TEST_F(WorkspaceMemoryBudgetTests, StatusListsWorkersByProcessAndSaturatesItsSums) {
    auto& model = makeWorkerModel();
    const UUID a = UUID::random(), b = UUID::random();
    auto sampled = [](std::int32_t pid, std::uint64_t footprint) {
        auto worker = std::make_shared<test::ScriptedRuntimeServing>();
        worker->memorySample = RuntimeWorkerMemorySample{pid, footprint, footprint, footprint, Date{1}};
        return worker;
    };
    // The three footprints add up to 110 more than this number. Plain unsigned addition would wrap
    // round and report 104 bytes in use.
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() - 5;
    shared->memorySample = RuntimeWorkerMemorySample{355, 10, 10, 10, Date{1}};
    onMain([&] {
        model.sessionRuntimeClients.set({{a, sampled(812, huge)}, {b, sampled(901, 100)}});
        // The IDs are given in reverse order because the status is expected to list them sorted.
        model.loadedModelIDsBySession.set({{a, {"CM-z", "CM-b"}}});
        model.protectedFallbackStatus.set(ProtectedFallbackStatus::protectedModel("CM-f"));
    });
    run(model.refreshLocalMemoryStatus());
    onMain([&] {
        const auto& status = *model.localMemoryStatus();
        ASSERT_EQ(status.workers.size(), 3u);
        // The Session IDs are random, so an order taken from the Session map would match 812
        // before 901 only by chance.
        EXPECT_EQ(status.workers[0].processID, 355);
        EXPECT_EQ(status.workers[0].role.kind, KORVELLocalWorkerMemoryObservation::Role::Kind::sharedRuntime);
        // The shared runtime has no Session, and the model it is listed with is the protected
        // fallback.
        EXPECT_EQ(status.workers[0].modelIDs, (std::vector<std::string>{"CM-f"}));
        EXPECT_EQ(status.workers[1].processID, 812);
        EXPECT_EQ(status.workers[1].modelIDs, (std::vector<std::string>{"CM-b", "CM-z"}));
        EXPECT_EQ(status.workers[1].role.sessionID, a);
        EXPECT_EQ(status.workers[2].processID, 901);
        EXPECT_EQ(status.currentPhysicalFootprintBytes, std::numeric_limits<std::uint64_t>::max());
        EXPECT_EQ(status.lifetimeMaximumPhysicalFootprintBytes, std::numeric_limits<std::uint64_t>::max());
        EXPECT_TRUE(status.policy.has_value());
    });
}

// The text depends on the reason code alone. Even the code for an admitted request has one, a
// general message for when it ends up in an error anyway.
TEST(SessionWorkerMemoryAdmissionErrorTests, DescriptionsFollowTheReasonCode) {
    const std::vector<std::pair<LocalMemoryReasonCode, std::string>> rows = {
        {LocalMemoryReasonCode::admittedMeasuredEnvelope,
         "KORVEL could not complete the Local memory reservation. Try again. If the problem continues, contact support."},
        {LocalMemoryReasonCode::unknownRequiredCapacity,
         "KORVEL does not have a verified memory requirement for the selected Local model. Choose another installed model or "
         "contact support."},
        {LocalMemoryReasonCode::insufficientEffectiveBudget,
         "This operation exceeds the available Local memory budget. Choose a smaller model, reduce the transmitted context, "
         "finish another Local request, or increase the limit in Settings > Models."},
        {LocalMemoryReasonCode::pressureBlocksNewWork,
         "The system is reporting high memory pressure. Close other apps or wait for memory pressure to fall, then try again."},
        {LocalMemoryReasonCode::hostMemoryUnavailable,
         "KORVEL could not read this computer’s system memory status. Try again. If the problem continues, contact support."},
        {LocalMemoryReasonCode::insufficientHostMemory,
         "This computer currently has insufficient available memory for this operation. Close other apps or finish another "
         "Local request, then try again."},
    };
    for (const auto& [code, text] : rows) {
        // Only the reason code is filled in, so a description that needed another field of the
        // record would show up here as a different text.
        LocalMemoryAdmissionRecord record;
        record.reasonCode = code;
        EXPECT_EQ(SessionWorkerMemoryAdmissionError(record).description(), text);
    }
}

}  // namespace
}  // namespace korvel
