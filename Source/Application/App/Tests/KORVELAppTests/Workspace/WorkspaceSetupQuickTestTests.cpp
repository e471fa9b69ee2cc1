/*
 * Runs the setup Quick Test of a Local model through a workspace model and checks the result
 * record, the reported phases, the calls that reached the worker and the memory left committed in
 * the ledger. A test sets `script`, opens a model with makeOpen(workerMode()) and calls quickTest,
 * which starts the task on the fixture's executor and pumps it in drive until the outcome is
 * decided. The factory from workerMode applies `script` to a new scripted runtime and records it
 * in `workers`, so `script` must be set before the run it is meant for. Supervisor and ledger work
 * runs on a real thread pool while sleeps run in virtual time, and drive has to serve both. The
 * shared-mode and real-worker tests build their own collaborators instead.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <limits>
#include <string>
#include <vector>

#include "Application/Workspace/KORVELSetupModelQuickTestError.h"
#include "Application/Workspace/KORVELSetupModelQuickTestPhase.h"
#include "Application/Workspace/KORVELSetupModelQuickTestResult.h"
#include "Application/Workspace/SessionWorkerMemoryAdmissionError.h"
#include "KORVELCore/Runtime/RuntimeContract.h"
#include "KORVELCore/Runtime/RuntimeContractError.h"
#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELModelFixtures/ModelFixtures.h"
#include "KORVELPlatform/ApplicationResources.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELRuntimeServiceFixtures/TinyLlamaInstallation.h"
#include "Runtime/SessionWorkerRuntimeClient.h"
#include "Support/FakeWorker.h"
#include "Support/HoldingLedger.h"
#include "Support/RuntimeExecutable.h"
#include "Support/ScriptedQuickTest.h"
#include "Support/ScriptedRuntimeServing.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using test::HoldingLedger;
using test::ScriptedRuntimeServing;
using test::admitted;
using test::generating;
using test::streamEvent;
using test::waiting;
using Phase = KORVELSetupModelQuickTestPhase;
using QuickTestError = KORVELSetupModelQuickTestError;
constexpr std::uint64_t GiB = HoldingLedger::GiB;

// Expected messages come from the error type itself, so a test using this checks which error was
// chosen; the wording of several errors is pinned as literals in the records test below.
std::string text(QuickTestError::Case reason) { return QuickTestError(reason).description(); }

// A loaded workspace in worker mode over the real supervisor and a holding ledger; each test
// worker the factory makes is a scripted runtime that `script` prepares. "CM-a" (1 GiB) is
// installed and enabled; the budget is 16 GiB.
class WorkspaceSetupQuickTestTests : public ::testing::Test, public test::WorkspaceFixture {
public:
    // Declared before `supervisor`, which receives its address as both executors: members are
    // destroyed in reverse order, so the fixture drops its own reference to the supervisor before
    // the pool goes.
    ThreadPool pool{4};
    std::shared_ptr<HoldingLedger> ledger = std::make_shared<HoldingLedger>();
    std::shared_ptr<SessionWorkerMemorySupervisor> supervisor;
    // In worker mode this is just the shared client beside the test workers; in the shared-mode
    // test it is the runtime that the Quick Test itself uses and ends.
    std::shared_ptr<ScriptedRuntimeServing> shared = std::make_shared<ScriptedRuntimeServing>();
    // Gains one entry per factory call, in order, so its size tells how many workers were started
    // and back() is the one of the latest run. `workerIDs` uses the same index.
    std::vector<std::shared_ptr<ScriptedRuntimeServing>> workers;
    std::vector<UUID> workerIDs;
    // Read when the factory runs, not when the model is made, so a test can swap it between two
    // runs on one model. An empty function leaves the scripted runtime at its defaults.
    std::function<void(ScriptedRuntimeServing&)> script = [](ScriptedRuntimeServing& worker) { passes(worker); };
    // Grows from run to run; a test that compares the phases of a later run clears it first.
    std::vector<Phase> phases;
    CuratedModel tested;

    // Prepares a good run whose stream yields `tokens`. The result's character count follows from
    // them: {"READY"} gives 5.
    static void passes(ScriptedRuntimeServing& worker, std::vector<std::string> tokens = {"READY"}) { test::passesQuickTest(worker, std::move(tokens)); }

    void SetUp() override { tested = localModels->addInstalled("CM-a", "r1"); }

    // Replaces `supervisor` with a new one on each call, and idleWorker books through that member,
    // so call this once per test and before idleWorker.
    WorkspaceModel::Collaborators workerMode(bool withSupervisor = true) {
        SessionWorkerMemorySupervisor::Options options;
        options.ledger = ledger;
        options.strandExecutor = &pool;
        options.ledgerExecutor = &pool;
        // A model's envelope decides what its load reserves. 1 GiB fits the 16 GiB budget, while
        // the 40 GiB of "CM-big" cannot fit even when nothing is committed, so releasing other
        // workers does not help it.
        options.envelopesByID = std::map<std::string, LocalMemoryEnvelope>{
            {"CM-a", LocalMemoryEnvelope{"CM-a", "r1", GiB, "evidence", false}},
            {"CM-big", LocalMemoryEnvelope{"CM-big", "r1", 40 * GiB, "evidence", false}},
            {"CM-idle", LocalMemoryEnvelope{"CM-idle", "r1", GiB, "evidence", false}}};
        supervisor = std::make_shared<SessionWorkerMemorySupervisor>(std::move(options));
        auto c = collaborators();
        if (withSupervisor) c.sessionWorkerMemorySupervisorOverride = supervisor;
        c.sharedRuntimeClientOverride = shared;
        c.machineMemoryBytes = 64 * GiB;
        // 16 GiB is 16 × 1073741824 = 17179869184 bytes, the figure expected in the
        // configureMemory call.
        c.localMemoryBudgetGiBOverride = 16;
        // The worker is recorded after `script` has run, so a script must use the reference it is
        // given and cannot look itself up in `workers`.
        c.sessionRuntimeClientFactory = [this](const UUID& id) -> std::shared_ptr<RuntimeServing> {
            auto worker = std::make_shared<ScriptedRuntimeServing>();
            if (script) script(*worker);
            workers.push_back(worker);
            workerIDs.push_back(id);
            return worker;
        };
        return c;
    }
    // Sets by hand the two flags that a successful load leaves true, so the model accepts a Quick
    // Test without a store being read first.
    WorkspaceModel& makeOpen(WorkspaceModel::Collaborators c) {
        auto& m = make(std::move(c));
        onMain([&] {
            m.isSessionStoreLoaded.set(true);
            m.didLoadSessionStoreSuccessfully.set(true);
        });
        return m;
    }

    // The parameter hides the fixture's `model` member, hence `this->model`. The callback appends
    // to `phases` in the order the run reports them.
    Task<KORVELSetupModelQuickTestResult> quickTestTask(const CuratedModel& model) {
        return this->model->runSetupModelQuickTest(model, [this](Phase phase) { phases.push_back(phase); });
    }
    // Runs the test to its end, moving virtual time to each sleep's deadline.
    KORVELSetupModelQuickTestResult quickTest(const CuratedModel& model, std::stop_token token = {}) {
        // A default-constructed stop token can never be stopped, so plain calls run to their end;
        // the cancellation tests pass a real one.
        return drive(start(executor, quickTestTask(model), std::move(token)));
    }
    // Ready work on the test executor runs first, then a short real pause lets pool threads hand
    // back their results, and then virtual time jumps to the next sleep's deadline. `limit` is
    // wall-clock time, so a run that hangs throws instead of blocking the suite.
    KORVELSetupModelQuickTestResult drive(const OneShot<KORVELSetupModelQuickTestResult>& outcome,
                                          std::chrono::seconds limit = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            executor.runUntilIdle();
            if (outcome.isDecided()) return outcome.wait();
            if (std::chrono::steady_clock::now() > end) throw std::runtime_error("the Quick Test did not end");
            // Without this pause virtual time could race ahead of work still on the pool, and a
            // sleep could expire before an answer that is already on its way.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            executor.runUntilIdle();
            // The outcome is checked again because the pass just above may have decided it.
            // Advancing then would move executor.now() beyond the end of the run, and the queue
            // test measures that time exactly.
            if (auto deadline = executor.nextDeadline(); deadline && !outcome.isDecided()) executor.advanceTo(*deadline);
        }
    }

    // A Session whose idle worker holds "CM-idle".
    std::shared_ptr<ScriptedRuntimeServing> idleWorker() {
        // Needs `supervisor` and `model`, so call it after makeOpen(workerMode()).
        const UUID sessionID = UUID::random();
        auto worker = std::make_shared<ScriptedRuntimeServing>();
        // The Session is entered on both sides. Reserve and then commit book 1 GiB with the
        // supervisor; the main-thread block below gives the model the worker and its loaded model.
        // No request is started for the Session, so its worker counts as idle.
        test::waitFor(start(pool, supervisor->reserveLoad(sessionID, "CM-idle", "r1")));
        test::waitFor(start(pool, supervisor->commitLoad(sessionID, "CM-idle")));
        onMain([&] {
            model->sessionRuntimeClients.modify([&](auto& map) { map[sessionID] = worker; });
            model->markModelLoaded("CM-idle", sessionID);
        });
        return worker;
    }
    // Sums over the workers made so far and gives 0 before the first one exists, so a test can
    // poll it from the moment the task starts.
    std::size_t calls(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& worker : workers) n += worker->count(name);
        return n;
    }
};

// A phase's raw value is its display text, and lookup needs the whole string: "Loading model" is
// found, "Loading" is not.
TEST(SetupQuickTestRecordsTests, PhasesAndErrorsReadAsTheUserSeesThem) {
    EXPECT_EQ(enumFromRaw<Phase>("Loading model"), Phase::loading);
    EXPECT_EQ(enumFromRaw<Phase>("Loading"), std::nullopt);
    EXPECT_EQ(rawValue(Phase::cleaningUp), "Releasing test model");

    struct Case {
        QuickTestError error;
        std::string_view text;
    };
    // No code reads as unknownError, and an empty message adds nothing after the full stop, not
    // even a space. With a message, "Bad." follows the code after one space.
    const Case cases[] = {
        {QuickTestError::runtimeFailure(std::nullopt, ""), "The Local model test failed (unknownError)."},
        {QuickTestError::runtimeFailure(RuntimeErrorCode::invalidCommand, "Bad."), "The Local model test failed (invalidCommand). Bad."},
        {QuickTestError::memoryAdmission(LocalMemoryReasonCode::insufficientEffectiveBudget),
         "The Quick Test needs more room within KORVEL’s Local memory budget. Adjust Local Memory or choose another model."},
        {QuickTestError::memoryAdmission(std::nullopt),
         "KORVEL could not reserve memory for the Quick Test. You can retry or choose another model."},
        {QuickTestError(QuickTestError::Case::memoryBudgetUnavailable), "Local memory controls are unavailable in this build."},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error.description(), c.text);

    // Every other reason reads as the Session worker's admission error does.
    for (const auto& [reason, raw] : EnumCoding<LocalMemoryReasonCode>::cases) {
        // This reason has Quick Test wording of its own, checked in the table above, so it would
        // not match the Session worker's text.
        if (reason == LocalMemoryReasonCode::insufficientEffectiveBudget) continue;
        // The other record fields stay at their defaults, so the two descriptions are compared on
        // the reason alone.
        LocalMemoryAdmissionRecord record;
        record.reasonCode = reason;
        EXPECT_EQ(QuickTestError::memoryAdmission(reason).description(), SessionWorkerMemoryAdmissionError(record).description()) << raw;
    }
}

TEST_F(WorkspaceSetupQuickTestTests, PassesInAFreshWorkerAndCleansUp) {
    // White space at both ends and an answer split over two tokens. Joined and trimmed it is READY
    // plus one emoji with a skin tone. That emoji is two code points and 8 UTF-8 bytes but counts
    // once, so the result is 5 + 1 = 6, where counting bytes would give 13.
    script = [](ScriptedRuntimeServing& worker) { passes(worker, {"\n READY", "👍🏽 \n"}); };
    makeOpen(workerMode());
    const auto result = quickTest(tested);
    EXPECT_EQ(result, (KORVELSetupModelQuickTestResult{"CM-a", true, 6, "Load, bounded generation, and worker cleanup passed.",
                                                      std::nullopt, std::nullopt, true}));
    ASSERT_EQ(workers.size(), 1u);
    // The request ID is made inside the run, so it is read back from the recorded call; "preflight
    // " has 10 characters, hence substr(10). Using it twice below also proves that preflight and
    // generation carry the same ID.
    const std::string request = [&] {
        for (const auto& call : workers[0]->calls()) {
            if (call.rfind("preflight ", 0) == 0) return call.substr(10);
        }
        return std::string();
    }();
    // The whole list is compared, so an extra or reordered call fails. The lease handler goes in
    // before the first exchange, the memory limits before the load, and the unload before the
    // worker is ended. A passing run sends no cancel.
    EXPECT_EQ(workers[0]->calls(),
              (std::vector<std::string>{"setMemoryLeaseHandler", "negotiate", "configureMemory 17179869184",
                                        "configureExternalMemoryHeadroom 0", "load CM-a r1", "preflight " + request,
                                        "streamGeneration " + request, "unload CM-a r1", "terminateWorkerAndWait"}));
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::preparing, Phase::checkingMemory, Phase::loading, Phase::preflighting,
                                          Phase::generating, Phase::cleaningUp}));
    // Shows that the model's reservation was given back to the ledger, which the worker's exit
    // alone would not prove.
    EXPECT_EQ(ledger->inner().detailedSnapshot()->committedModelBytes, 0u);
    onMain([&] {
        EXPECT_FALSE(model->isSetupModelQuickTestInProgress());
        EXPECT_TRUE(model->sessionRuntimeClients().empty());
        EXPECT_TRUE(model->unsettledSetupTestWorkerIDs().empty());
    });
}

TEST_F(WorkspaceSetupQuickTestTests, GuardsRefuseWithoutAWorker) {
    makeOpen(workerMode());
    // Three ways for a model to be unavailable: no pinned revision, a revision other than the
    // installed "r1", and a model that is installed but disabled.
    CuratedModel unpinned = tested;
    unpinned.revision.reset();
    CuratedModel otherRevision = tested;
    otherRevision.revision = "r0";
    CuratedModel disabled = localModels->addInstalled("CM-off", "r1");
    localModels->disabled.insert("CM-off");
    for (const CuratedModel& model : {unpinned, otherRevision, disabled}) {
        const auto result = quickTest(model);
        // The last field is the cleanup confirmation. It is true on these refusals because no
        // worker was started and nothing remains to be confirmed.
        EXPECT_EQ(result, (KORVELSetupModelQuickTestResult{model.id, false, 0, text(QuickTestError::Case::modelUnavailable),
                                                          std::nullopt, std::nullopt, true}));
    }

    // Work elsewhere in the workspace also refuses the test: first a Session that is loading, then
    // an idle-worker release still being counted. The first is reset before the second is set, so
    // one refusal cannot stand in for the other.
    const UUID busy = UUID::random();
    onMain([&] { model->loadingSessionIDs.set({busy}); });
    EXPECT_EQ(quickTest(tested).message, text(QuickTestError::Case::activeRequest));
    onMain([&] {
        model->loadingSessionIDs.set({});
        model->idleWorkerReleaseCount.set(1);
    });
    EXPECT_EQ(quickTest(tested).message, text(QuickTestError::Case::activeRequest));
    onMain([&] { model->idleWorkerReleaseCount.set(0); });
    // Checked after all five refusals: the guards act before a worker is made or a phase is
    // reported, and they do not leave the in-progress flag set, which would refuse later tests.
    EXPECT_TRUE(workers.empty());
    EXPECT_TRUE(phases.empty());
    onMain([&] { EXPECT_FALSE(model->isSetupModelQuickTestInProgress()); });

    // A second test while the first one runs.
    std::optional<OneShot<std::monostate>> negotiation;
    // Holding the reply to "negotiate" parks the first test midway, with its worker already made,
    // until succeed is called below.
    script = [&](ScriptedRuntimeServing& worker) {
        passes(worker);
        negotiation = worker.hold("negotiate");
    };
    auto first = start(executor, quickTestTask(tested));
    // drive would not do here: it waits for an outcome, and none can come while the negotiation is
    // held.
    executor.runUntilIdle();
    EXPECT_TRUE(onMain([&] { return model->isSetupModelQuickTestInProgress(); }));
    EXPECT_EQ(quickTest(tested).message, text(QuickTestError::Case::activeRequest));
    // The refused second call must not clear the flag that belongs to the first.
    EXPECT_TRUE(onMain([&] { return model->isSetupModelQuickTestInProgress(); }));
    negotiation->succeed(std::monostate{});
    EXPECT_TRUE(drive(first).passed);
    EXPECT_EQ(workers.size(), 1u);
}

TEST_F(WorkspaceSetupQuickTestTests, AnUnconfirmedExitLeavesTheWorkerUnsettledUntilALaterTestSettlesIt) {
    script = [](ScriptedRuntimeServing& worker) {
        passes(worker, {"READY"});
        worker.terminationConfirmed = false;
    };
    makeOpen(workerMode());
    // The generation itself went well, so the 5 characters of "READY" are counted, yet the run
    // does not pass: an exit without confirmation outweighs a good answer.
    const auto result = quickTest(tested);
    EXPECT_FALSE(result.passed);
    EXPECT_FALSE(result.cleanupConfirmed);
    EXPECT_EQ(result.generatedCharacterCount, 5);
    EXPECT_EQ(result.message, text(QuickTestError::Case::cleanupUnconfirmed));
    const UUID w = workerIDs.at(0);
    onMain([&] {
        // The worker stays registered under its ID, with its client and an unavailable status, so
        // that a later test can find it and try the release again.
        EXPECT_EQ(model->unsettledSetupTestWorkerIDs(), std::set<UUID>{w});
        EXPECT_EQ(model->sessionRuntimeClients().at(w), workers[0]);
        EXPECT_EQ(model->runtimeStatusesBySession().at(w), RuntimeStatus::unavailable);
    });

    // Its release fails again: no new worker.
    phases.clear();
    const auto again = quickTest(tested);
    // Settling the old worker comes before the steps of the new test, so this run reports one
    // phase, counts 0 characters and goes no further.
    EXPECT_EQ(again, (KORVELSetupModelQuickTestResult{"CM-a", false, 0, text(QuickTestError::Case::cleanupUnconfirmed),
                                                     std::nullopt, std::nullopt, false}));
    EXPECT_EQ(phases, std::vector<Phase>{Phase::cleaningUp});
    EXPECT_EQ(workers.size(), 1u);

    // Cancelled while settling: no release, no new worker.
    std::stop_source stop;
    // Stopped before the task starts, so the run already sees the stop request when it comes to
    // settle the old worker.
    stop.request_stop();
    EXPECT_EQ(quickTest(tested, stop.get_token()).message, text(QuickTestError::Case::cleanupUnconfirmed));
    // Still 2, one from each of the two earlier runs; the cancelled run adds none.
    EXPECT_EQ(workers[0]->count("terminateWorkerAndWait"), 2u);

    // Once it exits, the next test settles it and runs.
    workers[0]->terminationConfirmed = true;
    // Changing the flag above affects the first worker alone. The factory would still run the old
    // script and make the next worker's exit unconfirmed too, so the script is replaced as well.
    script = [](ScriptedRuntimeServing& worker) { passes(worker); };
    EXPECT_TRUE(quickTest(tested).passed);
    EXPECT_EQ(workers.size(), 2u);
    onMain([&] {
        EXPECT_TRUE(model->unsettledSetupTestWorkerIDs().empty());
        EXPECT_TRUE(model->sessionRuntimeClients().empty());
        EXPECT_FALSE(model->isSetupModelQuickTestInProgress());
    });
}

TEST_F(WorkspaceSetupQuickTestTests, FailuresCleanUpAndSayWhy) {
    struct Case {
        const char* name;
        std::function<void(ScriptedRuntimeServing&)> script;
        std::string message;
        // False where the run fails before the load, as there is then no model to unload.
        bool unloads;
    };
    // Turns a stream builder into a full script: passes sets up the good run, then just the stream
    // is replaced. The builder gets the request ID parsed from the call, so its events belong to
    // this run. Both lambdas hold `stream` by value because the builder passed in is a temporary
    // and the script runs later.
    const auto streaming = [](std::function<ScriptedRuntimeServing::ScriptedStream(const UUID&)> stream) {
        return [stream](ScriptedRuntimeServing& worker) {
            passes(worker);
            worker.stream = [stream](const ScriptedRuntimeServing::Call& call) { return stream(*UUID::parse(call.argument)); };
        };
    };
    const std::vector<Case> cases = {
        {"negotiation answered with another kind",
         [](ScriptedRuntimeServing& worker) {
             passes(worker);
             // The other calls keep their default reply, so the one wrong event kind is what fails
             // the run.
             worker.respond = [](const ScriptedRuntimeServing::Call& call) {
                 RuntimeEvent reply = ScriptedRuntimeServing::defaultReply(call);
                 if (call.name == "negotiate") reply.kind = RuntimeEventKind::ready;
                 return reply;
             };
         },
         text(QuickTestError::Case::invalidRuntimeEvent), false},
        {"tokens without an end", streaming([](const UUID& r) { return generating(r, {"READY"}, false); }),
         RuntimeContractError(RuntimeContractError::Case::missingTerminalState).description(), true},
        {"only white space", streaming([](const UUID& r) { return generating(r, {" \n", "\r\n  "}); }),
         text(QuickTestError::Case::emptyOutput), true},
        {"failed without code",
         streaming([](const UUID& r) {
             // A token arrives, then a failed event with an empty message and no code. The partial
             // "RE" is not counted; the result still shows 0 characters.
             auto stream = generating(r, {"RE"}, false);
             RuntimeEvent failed = streamEvent(r, 1, RuntimeEventKind::failed);
             failed.message = "";
             stream.events.push_back(failed);
             return stream;
         }),
         "The Local model test failed (unknownError).", true},
        {"no output tokens",
         [](ScriptedRuntimeServing& worker) {
             passes(worker);
             // Admitted with 64 MiB reserved but room for 0 output tokens, which the run treats as
             // a rejected request.
             worker.preflightOutcome = [](const ScriptedRuntimeServing::Call&) { return admitted(64 * 1048576ULL, 0); };
         },
         text(QuickTestError::Case::requestRejected), true},
        {"no memory calculation",
         [](ScriptedRuntimeServing& worker) {
             passes(worker);
             // Admitted with 0 reserved bytes: the run takes this as an invalid event, not as a
             // request that costs nothing.
             worker.preflightOutcome = [](const ScriptedRuntimeServing::Call&) { return admitted(0); };
         },
         text(QuickTestError::Case::invalidRuntimeEvent), true},
    };
    // One model serves the whole table, so a case also shows that the failure before it left
    // nothing behind that refuses the next run.
    makeOpen(workerMode());
    for (const Case& c : cases) {
        script = c.script;
        phases.clear();
        const auto result = quickTest(tested);
        EXPECT_EQ(result, (KORVELSetupModelQuickTestResult{"CM-a", false, 0, c.message, std::nullopt, std::nullopt, true})) << c.name;
        const auto& worker = *workers.back();
        EXPECT_EQ(worker.count("unload"), c.unloads ? 1u : 0u) << c.name;
        // Failed runs send one cancel, even in the negotiation case, where no generation had
        // begun.
        EXPECT_EQ(worker.count("cancel"), 1u) << c.name;
        EXPECT_EQ(worker.count("terminateWorkerAndWait"), 1u) << c.name;
        EXPECT_EQ(phases.back(), Phase::cleaningUp) << c.name;
        // Phases compare by their enum order. Sorted means that a run may skip phases on its way
        // to cleanup but may not return to an earlier one.
        EXPECT_TRUE(std::is_sorted(phases.begin(), phases.end())) << c.name;
    }
    EXPECT_EQ(ledger->inner().detailedSnapshot()->committedModelBytes, 0u);

    // An unconfirmed exit after a failure says so.
    script = [&](ScriptedRuntimeServing& worker) {
        // Index 2 is the white-space case, so reordering the table changes what is checked here.
        // The original reason stays first in the message and the cleanup note is added after it.
        cases[2].script(worker);
        worker.terminationConfirmed = false;
    };
    EXPECT_EQ(quickTest(tested).message,
              text(QuickTestError::Case::emptyOutput) + " KORVEL could not confirm test-worker cleanup.");
}

TEST_F(WorkspaceSetupQuickTestTests, AQueuedRequestIsPolledEveryQuarterSecondThenRejected) {
    script = [](ScriptedRuntimeServing& worker) {
        passes(worker);
        worker.preflightOutcome = [](const ScriptedRuntimeServing::Call& call) { return waiting(*UUID::parse(call.argument)); };
    };
    makeOpen(workerMode());
    // Taken from the executor's virtual clock, so the half minute below passes without a real
    // wait.
    const auto began = executor.now();
    const auto result = quickTest(tested);
    EXPECT_EQ(result.message, text(QuickTestError::Case::requestRejected));
    // 120 polls at 250 ms make 30000 ms. Both figures are exact, so a changed interval or one more
    // poll fails the test.
    EXPECT_EQ(calls("queueStatus"), 120u);
    EXPECT_EQ(executor.now() - began, std::chrono::milliseconds(30000));
}

TEST_F(WorkspaceSetupQuickTestTests, CancellingDuringTheQueueWaitCancelsTheRequestAndEndsTheWorker) {
    script = [](ScriptedRuntimeServing& worker) {
        passes(worker);
        worker.preflightOutcome = [](const ScriptedRuntimeServing::Call& call) { return waiting(*UUID::parse(call.argument)); };
    };
    makeOpen(workerMode());
    std::stop_source stop;
    auto outcome = start(executor, quickTestTask(tested), stop.get_token());
    // Waits for the call itself and not for a fixed time, because the steps before it pass through
    // the supervisor on pool threads.
    test::driveUntil(executor, [&] { return calls("preflight") == 1; });
    // One virtual second is four quarter-second polls, the queueStatus count expected below.
    executor.advance(std::chrono::seconds(1));
    stop.request_stop();
    const auto result = drive(outcome);
    EXPECT_EQ(result.message, "Quick Test was cancelled.");
    // Cleanup still runs to its end after the stop request, so the exit is confirmed although the
    // test was cancelled.
    EXPECT_TRUE(result.cleanupConfirmed);
    const auto& worker = *workers.at(0);
    EXPECT_EQ(worker.count("terminateWorker"), 1u);
    EXPECT_EQ(worker.count("cancel"), 1u);
    EXPECT_EQ(worker.count("queueStatus"), 4u);
    EXPECT_LT(worker.count("queueStatus"), 120u);
}

TEST_F(WorkspaceSetupQuickTestTests, ABudgetRefusalReclaimsIdleWorkersOnceAndReportsTheSecondRecord) {
    localModels->addInstalled("CM-big", "r1");
    CuratedModel big = localModels->catalogueValue->models.back();
    makeOpen(workerMode());
    // With 1 GiB committed for the idle worker, the 40 GiB reservation is refused, the idle worker
    // is released, and the reservation is tried once more. It fails again, since 40 GiB exceeds 16
    // GiB with nothing committed.
    auto idle = idleWorker();
    const auto result = quickTest(big);
    EXPECT_EQ(idle->count("terminateWorkerAndWait"), 1u) << "the idle worker was released";
    ASSERT_TRUE(result.memoryAdmission.has_value());
    EXPECT_EQ(result.memoryAdmission->reasonCode, LocalMemoryReasonCode::insufficientEffectiveBudget);
    // The idle worker's 1 GiB was still committed at the first refusal, so 0 tells the two records
    // apart.
    EXPECT_EQ(result.memoryAdmission->committedBytes, 0u) << "the record of the second reservation";
    EXPECT_EQ(result.message, QuickTestError::memoryAdmission(LocalMemoryReasonCode::insufficientEffectiveBudget).description());
    // A passing run configures memory once; the retry after reclaiming makes it twice. The load is
    // not reached.
    EXPECT_EQ(workers.at(0)->count("configureMemory"), 2u);
    EXPECT_EQ(workers.at(0)->count("load"), 0u);

    // High pressure refuses without reclaiming.
    auto second = idleWorker();
    // Raised after the second idle worker has booked its memory, since that reservation could
    // otherwise be refused as well. The 1 GiB model fits the budget, so pressure is the reason
    // left for a refusal.
    ledger->setPressure(LocalMemoryPressure::critical);
    const auto pressed = quickTest(tested);
    ASSERT_TRUE(pressed.memoryAdmission.has_value());
    EXPECT_EQ(pressed.memoryAdmission->reasonCode, LocalMemoryReasonCode::pressureBlocksNewWork);
    EXPECT_EQ(pressed.message, QuickTestError::memoryAdmission(LocalMemoryReasonCode::pressureBlocksNewWork).description());
    EXPECT_EQ(second->count("terminateWorkerAndWait"), 0u);
}

TEST_F(WorkspaceSetupQuickTestTests, ARefusedRequestAdmissionIsAttached) {
    struct Case {
        std::uint64_t reservedBytes;
        std::string message;
    };
    // 40 GiB simply exceeds the budget and gets the budget message. The second value is so large
    // that adding the loaded model's 1 GiB does not fit in 64 bits, and the message expected for
    // it is the one without a reason.
    const Case cases[] = {
        {40 * GiB, QuickTestError::memoryAdmission(LocalMemoryReasonCode::insufficientEffectiveBudget).description()},
        {std::numeric_limits<std::uint64_t>::max() - 1, QuickTestError::memoryAdmission(std::nullopt).description()},
    };
    makeOpen(workerMode());
    for (const Case& c : cases) {
        script = [&](ScriptedRuntimeServing& worker) {
            passes(worker);
            // `c` is captured by reference, which holds because the run ends within the same loop
            // pass.
            worker.preflightOutcome = [&](const ScriptedRuntimeServing::Call&) { return admitted(c.reservedBytes); };
        };
        const auto result = quickTest(tested);
        EXPECT_EQ(result.message, c.message);
        ASSERT_TRUE(result.requestMemoryAdmission.has_value());
        EXPECT_FALSE(result.requestMemoryAdmission->isAdmitted);
        EXPECT_EQ(result.requestMemoryAdmission->requestBytes, c.reservedBytes);
        // The refusal falls between preflight and generation, so the model was loaded but no
        // stream was opened.
        EXPECT_EQ(workers.back()->count("streamGeneration"), 0u);
    }
}

TEST_F(WorkspaceSetupQuickTestTests, TheLeaseGrantsOnlyItsOwnRequestWhileTheGenerationRuns) {
    // Ask for growth from inside the stream: once for another request, once for this one.
    std::vector<bool> answers;
    script = [&](ScriptedRuntimeServing& worker) {
        passes(worker);
        // `raw` is a plain pointer because a shared pointer to the worker, stored in the worker's
        // own `stream`, would keep it alive for good.
        worker.stream = [&, raw = &worker](const ScriptedRuntimeServing::Call& call) {
            const UUID r = *UUID::parse(call.argument);
            // The handler runs on the pool because this thread is blocked in waitFor and cannot
            // run the test executor meanwhile.
            answers.push_back(test::waitFor(start(pool, raw->leaseHandler(RuntimeMemoryLeaseRequest{UUID::random(), 1048576, 0}))));
            answers.push_back(test::waitFor(start(pool, raw->leaseHandler(RuntimeMemoryLeaseRequest{r, 128 * 1048576ULL, 0}))));
            return generating(r, {"READY"});
        };
    };
    makeOpen(workerMode());
    EXPECT_TRUE(quickTest(tested).passed);
    // In the order asked: 1 MiB for a foreign request is refused, while 128 MiB for the running
    // one is granted, so the ID decides and not the size.
    EXPECT_EQ(answers, (std::vector<bool>{false, true}));
    // After the generation ended.
    const auto& handler = workers.at(0)->leaseHandler;
    EXPECT_FALSE(test::waitFor(start(pool, handler(RuntimeMemoryLeaseRequest{UUID::random(), 1048576, 0}))));
}

// Shared mode has no supervisor, so this also runs the test without the ledger steps.
TEST_F(WorkspaceSetupQuickTestTests, InSharedModeTheTestEndsTheSharedRuntimeAndForgetsItsModels) {
    // Setting `runtimeClient` is what selects shared mode; no supervisor and no worker factory are
    // passed.
    auto c = collaborators();
    c.runtimeClient = shared;
    c.machineMemoryBytes = 64 * GiB;
    c.localMemoryBudgetGiBOverride = 16;
    makeOpen(std::move(c));
    // Applied straight to the shared runtime, since no factory runs `script` in this mode.
    passes(*shared);
    const UUID session = UUID::random();
    // Sets up state that becomes stale when the shared runtime ends: a model recorded as loaded
    // for another Session, and a protected fallback that names it.
    onMain([&] {
        model->markModelLoaded("CM-a", session);
        model->protectedFallbackStatus.set(ProtectedFallbackStatus::protectedModel("CM-a"));
    });
    EXPECT_TRUE(quickTest(tested).passed);
    EXPECT_EQ(shared->count("terminateWorkerAndWait"), 1u);
    EXPECT_EQ(shared->count("setMemoryLeaseHandler"), 1u);
    onMain([&] {
        EXPECT_TRUE(model->loadedModelIDsBySession().empty());
        EXPECT_TRUE(model->loadedModelIDs().empty());
        EXPECT_EQ(model->loadedModelID(), std::nullopt);
        EXPECT_EQ(model->protectedFallbackStatus(), ProtectedFallbackStatus::notConfigured());
    });
    // The handler stays on the shared client and refuses from now on.
    EXPECT_FALSE(test::waitFor(start(pool, shared->leaseHandler(RuntimeMemoryLeaseRequest{UUID::random(), 1, 0}))));
}

TEST_F(WorkspaceSetupQuickTestTests, ARealWorkerPassesWithTheTinyModelAndIsReaped) {
    if (!test::runtimeWorkerModeAvailable()) GTEST_SKIP() << "the runtime executable has no worker mode in this build yet";
    if (!models::fixtures::fixturesConfigured()) GTEST_SKIP() << "no fixtures folder";
    // The worker reads its catalogue from here.
    const test::TemporaryFolder resources;
    // The destructor clears the variable even when a failed ASSERT returns early, so later tests
    // do not inherit it. Declared after `resources`, it is cleared before that folder is removed.
    const struct ResourceOverride {
        explicit ResourceOverride(const std::filesystem::path& folder) { ::setenv(name().c_str(), folder.c_str(), 1); }
        ~ResourceOverride() { ::unsetenv(name().c_str()); }
        static std::string name() { return std::string(ApplicationResources::environmentOverride); }
    } resourceOverride(resources.path());
    // Must come before the supervisor is built, which reads the model catalogue from the resources
    // folder that this call fills.
    const auto tiny = runtime::fixtures::installTinyLlama(KORVELStoragePaths::root(), resources.path());
    localModels->catalogueValue = CuratedModelCatalogue{};
    // Replaces the "CM-a" entry that SetUp installed.
    localModels->catalogueValue->models = {tiny.model};
    localModels->installed = {tiny.modelID};

    SessionWorkerMemorySupervisor::Options options;
    options.ledger = ledger;
    options.strandExecutor = &pool;
    options.ledgerExecutor = &pool;
    options.catalogueData = test::readFile(resources.path() / "PublicCuratedModels.json");
    supervisor = std::make_shared<SessionWorkerMemorySupervisor>(std::move(options));
    // Here the envelopes come from catalogue data and not from a hand-written map, so this checks
    // that the tiny model got one before the run depends on it.
    ASSERT_TRUE(supervisor->envelopesByID().contains(tiny.modelID));
    auto c = collaborators();
    c.sessionWorkerMemorySupervisorOverride = supervisor;
    c.sharedRuntimeClientOverride = shared;
    c.machineMemoryBytes = 64 * GiB;
    c.localMemoryBudgetGiBOverride = 4;
    // The default factory with the runtime executable the tests built.
    std::shared_ptr<RuntimeServing> worker;
    // Keeps the client in a local as well, so that the phase callback can ask it for the process
    // ID.
    c.sessionRuntimeClientFactory = [&](const UUID& id) -> std::shared_ptr<RuntimeServing> {
        worker = SessionWorkerRuntimeClient::make(id, test::runtimeExecutable());
        return worker;
    };
    makeOpen(std::move(c));

    std::optional<std::int32_t> processID;
    // A real process needs wall-clock time to load and generate, so drive gets 120 seconds in
    // place of its default 20.
    const auto result = drive(start(executor, model->runSetupModelQuickTest(tiny.model, [&](Phase phase) {
                                  // The process ID is taken during generation, while the worker is
                                  // still alive. A sample may be absent, and the ASSERT below then
                                  // ends the test before the ID is used.
                                  if (phase == Phase::generating && worker && worker->workerMemorySample()) {
                                      processID = worker->workerMemorySample()->processID;
                                  }
                              })),
                              std::chrono::seconds(120));
    EXPECT_TRUE(result.passed) << result.message;
    EXPECT_EQ(result.message, "Load, bounded generation, and worker cleanup passed.");
    EXPECT_GT(result.generatedCharacterCount, 0);
    EXPECT_TRUE(result.cleanupConfirmed);
    ASSERT_TRUE(processID.has_value());
    errno = 0;
    // Signal 0 sends nothing and just asks whether the process exists. An exited process that
    // nobody has waited for would still be found, so -1 with ESRCH shows that the worker was
    // reaped too.
    EXPECT_EQ(::kill(*processID, 0), -1) << "the worker process is gone";
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(ledger->inner().detailedSnapshot()->committedModelBytes, 0u);
}

}  // namespace
}  // namespace korvel
