/*
 * Runs the workspace model's runtime contract negotiation against a scripted runtime and checks
 * the status, commands and log lines that result. The fixture builds the model in worker or
 * single-client mode over one ledger and one scripted runtime; a test arranges the fallback or the
 * replies first, builds the model, runs the negotiation and then reads the call list. Model state
 * is read and written inside `onMain`. Expected command lists are compared whole, so an extra,
 * absent or reordered command fails.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KORVELPlatform/Async/ThreadPool.h"
#include "Runtime/RuntimeClientError.h"
#include "Support/HoldingLedger.h"
#include "Support/LogCapture.h"
#include "Support/ScriptedRuntimeServing.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using test::HoldingLedger;
constexpr std::uint64_t GiB = HoldingLedger::GiB;

class WorkspaceRuntimeNegotiationTests : public ::testing::Test, public test::WorkspaceFixture {
public:
    ThreadPool pool{4};
    std::shared_ptr<HoldingLedger> ledger = std::make_shared<HoldingLedger>();
    std::shared_ptr<test::ScriptedRuntimeServing> shared = std::make_shared<test::ScriptedRuntimeServing>();
    test::LogCapture log{"Runtime"};

    // Worker mode unless `singleClient`; 12 GiB stored on a 32 GiB machine.
    WorkspaceModel& makeModel(bool singleClient = false) {
        SessionWorkerMemorySupervisor::Options options;
        options.ledger = ledger;
        options.strandExecutor = &pool;
        options.ledgerExecutor = &pool;
        // Gives the ledger an envelope for "CM-f" at "r1", the id and revision that the fallback
        // test installs.
        options.envelopesByID = std::map<std::string, LocalMemoryEnvelope>{{"CM-f", LocalMemoryEnvelope{"CM-f", "r1", GiB, "evidence", true}}};
        auto c = collaborators();
        c.sessionWorkerMemorySupervisorOverride = std::make_shared<SessionWorkerMemorySupervisor>(std::move(options));
        // Either way the model talks to the same object, so `shared->calls()` records the commands
        // of both modes.
        if (singleClient) {
            c.runtimeClient = shared;
        } else {
            c.sharedRuntimeClientOverride = shared;
        }
        c.machineMemoryBytes = 32 * GiB;
        // Taken as GiB: 12 × 1,073,741,824 = 12,884,901,888 bytes, the number expected both in the
        // ledger and in `configureMemory`.
        defaults->setInteger("maxMemoryLocalGB", 12);
        auto& m = make(std::move(c));
        // Starting from 2 instead of 0 shows that negotiation gives back just what it adds: a
        // counter reset to zero or left one too high would no longer read 2.
        onMain([&] { m.activeModelManagementOperations.set(2); });
        return m;
    }

    bool logged(const std::string& prefix) const {
        for (const auto& line : log.lines()) {
            // With position 0, `rfind` can match at the start of the line alone, so the error text
            // after the prefix may vary.
            if (line.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }
};

TEST_F(WorkspaceRuntimeNegotiationTests, AFactoryResetLeavesTheRuntimeUnchecked) {
    auto& model = makeModel(true);
    onMain([&] { model.isFactoryResetInProgress.set(true); });
    run(model.negotiateRuntimeContract());
    onMain([&] {
        EXPECT_EQ(model.runtimeStatus(), RuntimeStatus::checking);
        EXPECT_EQ(model.activeModelManagementOperations(), 2);
    });
    EXPECT_TRUE(shared->calls().empty());
}

TEST_F(WorkspaceRuntimeNegotiationTests, WorkerModeWithoutAFallbackOnlySetsTheLedger) {
    auto& model = makeModel();
    run(model.negotiateRuntimeContract());
    onMain([&] {
        EXPECT_EQ(model.runtimeStatus(), RuntimeStatus::available);
        EXPECT_EQ(model.activeModelManagementOperations(), 2);
    });
    EXPECT_EQ(ledger->inner().detailedSnapshot()->configuredMaxBytes, 12884901888u);
    // With workers and no fallback the budget goes to the ledger alone; the shared runtime is not
    // even asked to negotiate.
    EXPECT_TRUE(shared->calls().empty());
    EXPECT_TRUE(log.contains("Session-worker runtime contract status: available"));
}

TEST_F(WorkspaceRuntimeNegotiationTests, WorkerModeWithAFallbackNegotiatesAndRestoresIt) {
    localModels->protectedFallback = localModels->addInstalled("CM-f", "r1");
    // With caching on, the retention command expected below ends in `keep`.
    localModels->caching = true;
    auto& model = makeModel();
    run(model.negotiateRuntimeContract());
    onMain([&] {
        EXPECT_EQ(model.runtimeStatus(), RuntimeStatus::available);
        EXPECT_EQ(model.activeModelManagementOperations(), 2);
        EXPECT_EQ(model.protectedFallbackStatus(), ProtectedFallbackStatus::protectedModel("CM-f"));
    });
    // No memory command for the shared runtime: the ledger holds the budget.
    EXPECT_EQ(shared->calls(), (std::vector<std::string>{"negotiate", "configureFallback CM-f r1", "load CM-f r1",
                                                         "configureModelRetention CM-f r1 keep"}));
    EXPECT_TRUE(log.contains("Runtime contract status: available"));
}

TEST_F(WorkspaceRuntimeNegotiationTests, SharedModeConfiguresTheSharedRuntime) {
    auto& model = makeModel(true);
    run(model.negotiateRuntimeContract());
    // Without a fallback to protect, the runtime's fallback is cleared.
    EXPECT_EQ(shared->calls(), (std::vector<std::string>{"negotiate", "configureMemory 12884901888", "configureFallback - -"}));
    onMain([&] { EXPECT_EQ(model.runtimeStatus(), RuntimeStatus::available); });
}

// Each row breaks a different step of the order negotiate, configureMemory, configureFallback and
// leaves the other replies at their defaults, so the run gets as far as the broken step. A reply
// of the wrong kind counts as a failure just as `failed` does.
TEST_F(WorkspaceRuntimeNegotiationTests, FailuresMakeTheRuntimeUnavailable) {
    struct Row {
        const char* name;
        std::function<void(WorkspaceRuntimeNegotiationTests&)> arrange;
    };
    const std::vector<Row> rows = {
        {"reply of kind ready",
         [](auto& t) {
             t.shared->respond = [](const test::ScriptedRuntimeServing::Call& call) {
                 auto event = test::ScriptedRuntimeServing::defaultReply(call);
                 if (call.name == "negotiate") event.kind = RuntimeEventKind::ready;
                 return event;
             };
         }},
        {"memory refused",
         [](auto& t) {
             t.shared->respond = [](const test::ScriptedRuntimeServing::Call& call) {
                 auto event = test::ScriptedRuntimeServing::defaultReply(call);
                 if (call.name == "configureMemory") event.kind = RuntimeEventKind::failed;
                 return event;
             };
         }},
        {"restore failed",
         [](auto& t) {
             t.shared->respond = [](const test::ScriptedRuntimeServing::Call& call) {
                 auto event = test::ScriptedRuntimeServing::defaultReply(call);
                 if (call.name == "configureFallback") event.kind = RuntimeEventKind::failed;
                 return event;
             };
         }},
    };
    for (const auto& row : rows) {
        // The order matters: the row installs its `respond` on the new runtime, and `makeModel`
        // then hands that same runtime to the model.
        shared = std::make_shared<test::ScriptedRuntimeServing>();
        row.arrange(*this);
        auto& model = makeModel(true);
        run(model.negotiateRuntimeContract());
        onMain([&] {
            EXPECT_EQ(model.runtimeStatus(), RuntimeStatus::unavailable) << row.name;
            EXPECT_EQ(model.activeModelManagementOperations(), 2) << row.name;
        });
        EXPECT_TRUE(logged("Runtime contract status: unavailable; ")) << row.name;
    }
}

}  // namespace
}  // namespace korvel
