/*
 * Raises memory pressure on a service with four warm models and checks which of them stay. Models
 * are placed directly in the engine and committed by hand in the ledger, so no model files are
 * needed, but both sides must be filled for the same IDs. A pressure change has to reach the
 * scheduler's snapshot, unload models in the engine and free their commitments. Part of this runs
 * on the executor, so the results are read after it is idle.
 */
#include <gtest/gtest.h>

#include <set>

#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELRuntimeService/RuntimeService.h"
#include "ServiceTestSupport.h"

namespace korvel::runtime::test {
namespace {

// Four warm models, each committed in the ledger: one kept in memory, the protected fallback, one
// generating and one merely idle.
class PressureFixture {
public:
    PressureFixture() {
        RuntimeServiceOptions options;
        options.machineMemoryBytes = 64 * GiB;
        options.catalogue = catalogueOf({catalogueModel("CM-KEPT-1", GiB), catalogueModel("CM-FALLBACK-1", GiB, true),
                                         catalogueModel("CM-BUSY-1", GiB), catalogueModel("CM-IDLE-1", GiB)});
        options.executor = &executor;
        options.loaders = MLXModelLoaders{};
        service = std::make_unique<RuntimeService>(std::move(options));

        // The four models need 4 GiB together, which is the whole default maximum. The higher
        // limit leaves room, so a refused reservation cannot spoil the setup.
        service->memoryManager().setConfiguredMaxBytes(32 * GiB);
        std::uint64_t ordinal = 0;
        for (const auto& [modelID, envelope] : service->approvedEnvelopes()) {
            // Placing a model in the engine reserves nothing, so its ledger entry is made here in
            // the two steps a load would take: reserve, then commit.
            const LocalMemoryAdmissionRecord record = service->memoryManager().reserveLoad(modelID, revisionA, envelope);
            EXPECT_TRUE(record.reservationID && service->memoryManager().commit(*record.reservationID)) << modelID;
            WarmModel warm;
            warm.revision = revisionA;
            warm.lastUsedOrdinal = ++ordinal;
            warm.keepInMemory = modelID == "CM-KEPT-1";
            // An active generation needs its flag and a request ID; this is what keeps the model
            // loaded even at critical pressure.
            if (modelID == "CM-BUSY-1") {
                warm.generationActive = true;
                warm.activeGenerationRequestID = UUID::random();
            }
            runToEnd(executor, service->engine().placeWarmModelForTesting(modelID, warm));
        }
        runToEnd(executor, service->engine().configureProtectedFallback(std::string("CM-FALLBACK-1"), revisionA));
    }

    std::set<std::string> warmModelIDs() {
        std::set<std::string> ids;
        for (const WarmIdentity& identity : runToEnd(executor, service->engine().warmIdentities())) ids.insert(identity.modelID);
        return ids;
    }

    // Declared before the service, which keeps a pointer to it, so that the executor is destroyed
    // last.
    TestExecutor executor;
    std::unique_ptr<RuntimeService> service;
};

TEST(RuntimeServicePressure, EachLevelReachesTheSchedulerAndUnloadsWhatTheEngineGivesUp) {
    using P = LocalMemoryPressure;
    struct Row {
        P level;
        std::set<std::string> remaining;
    };
    // High pressure costs the idle model alone. Critical pressure also takes the kept model and
    // the fallback, and leaves the one that is generating.
    const Row rows[] = {
        {P::normal, {"CM-BUSY-1", "CM-FALLBACK-1", "CM-IDLE-1", "CM-KEPT-1"}},
        {P::high, {"CM-BUSY-1", "CM-FALLBACK-1", "CM-KEPT-1"}},
        {P::critical, {"CM-BUSY-1"}},
    };
    for (const Row& row : rows) {
        // A new fixture for each row, since models unloaded by one level would be missing from the
        // next.
        PressureFixture fixture;
        // The previous level differs from every row's, so the row's own level must arrive.
        fixture.service->memoryManager().setPressure(P::emergency);
        fixture.service->handleMemoryPressure(row.level);
        fixture.executor.runUntilIdle();

        EXPECT_EQ(fixture.warmModelIDs(), row.remaining) << static_cast<int>(row.level);
        const auto snapshot = fixture.service->memoryManager().snapshot();
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->pressure, row.level);
        // Exactly the unloaded models gave their commitments back.
        EXPECT_EQ(snapshot->committedBytes, row.remaining.size() * GiB) << static_cast<int>(row.level);
    }
}

}  // namespace
}  // namespace korvel::runtime::test
