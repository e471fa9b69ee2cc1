/*
 * Exercises loading a Local model into a Session's worker, from the memory reservation to the
 * commitment, along with the ways a load is refused, fails or is overtaken. The workspace under
 * test gets scripted workers and a ledger that does the memory accounting. A test scripts or holds
 * a worker's reply, calls prepare, lets the executor run until idle, and then compares the
 * worker's calls, the ledger and the workspace's state. State of the workspace is touched through
 * onMain. Table tests call SetUp again for every row, so whatever a row changes must be reset
 * there or be harmless to later rows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KORVELPlatform/Async/Start.h"
#include "Support/LogCapture.h"
#include "Support/WorkerFactory.h"
#include "Support/WorkspaceFixture.h"
#include "Support/WorkspaceMemoryLedger.h"

namespace korvel {
namespace {

using test::sampleSession;
using test::ScriptedRuntimeServing;
constexpr std::uint64_t GiB = test::WorkspaceMemoryLedger::GiB;
// The start of the visible error message; the reason for the failure follows it.
constexpr std::string_view loadFailed = "KORVEL could not load the selected Local model: ";

// One enabled and implemented record is enough to permit Local inference. The policy test replaces
// this catalogue with an empty one to forbid it.
FeatureCatalogue localInferenceCatalogue() {
    FeatureRecord record;
    record.id = FeatureID::providerLocalMLX;
    record.enabled = true;
    record.availability = FeatureRecord::Availability::implemented;
    record.requiredCapabilities = {"mlx"};
    FeatureCatalogue catalogue;
    catalogue.features = {record};
    return catalogue;
}

// A loaded workspace in the worker arrangement with Local inference enabled, the real ledger
// (4 GiB) and "CM-m" (2 GiB) installed for Session `session`.
class WorkspaceModelLoadingTests : public ::testing::Test, public test::WorkspaceFixture {
protected:
    test::WorkerFactory workers;
    // Held by pointer so that SetUp can replace the ledger, and with it every reservation, between
    // rows.
    std::unique_ptr<test::WorkspaceMemoryLedger> ledgerHolder;
    CuratedModel modelM;
    // SetUp does not replace this member, so the Session keeps its identifier across the rows of a
    // table.
    KORVELSession session = sampleSession("S", Date{1});

    test::WorkspaceMemoryLedger& ledger() { return *ledgerHolder; }

    // Also starts each row of a table afresh.
    void SetUp() override {
        // With a budget of 4 GiB, CM-big (3 GiB) fits alone but not beside CM-m (2 GiB), while
        // CM-s (1 GiB) fits four times. The refusal tests build on these sums.
        ledgerHolder = std::make_unique<test::WorkspaceMemoryLedger>(
            executor, std::map<std::string, std::uint64_t>{{"CM-m", 2 * GiB}, {"CM-big", 3 * GiB}, {"CM-s", 1 * GiB}});
        // Emptied before addInstalled, so that a repeated SetUp does not pile up catalogue
        // entries.
        localModels->catalogueValue.reset();
        localModels->installed.clear();
        workers = test::WorkerFactory{};
        modelM = localModels->addInstalled("CM-m", "r1");
        localModels->caching = true;
        auto c = collaborators();
        c.sessionRuntimeClientFactory = workers.factory();
        c.sessionWorkerMemorySupervisorOverride = ledger().supervisor;
        c.localMemoryBudgetGiBOverride = 4;
        auto& m = make(std::move(c));
        // These values let prepare go ahead: a loaded Session store, an enabled feature, an
        // available runtime and a known Session. The blocking table changes one condition at a
        // time.
        onMain([&] {
            m.isSessionStoreLoaded.set(true);
            m.didLoadSessionStoreSuccessfully.set(true);
            m.featureCatalogue.set(localInferenceCatalogue());
            m.buildProfile.set(TessaryDevelopmentBuildProfile{});
            m.runtimeStatus.set(RuntimeStatus::available);
            m.sessions.set({session});
        });
    }

    // Copies modelM under another identifier with the same revision. The copy is not added to the
    // catalogue or to the installed models.
    CuratedModel model(const std::string& id) {
        CuratedModel m = modelM;
        m.id = id;
        return m;
    }
    // An idle Session whose worker holds `modelID` with its commitment in the ledger.
    std::shared_ptr<ScriptedRuntimeServing> idleWorker(const UUID& sessionID, const std::string& modelID) {
        // The ledger commits what was reserved, so the reservation comes first. EXPECT is used
        // because gtest's ASSERT macros cannot return from a function that has a result.
        EXPECT_EQ(run(ledger().supervisor->reserveLoad(sessionID, modelID, "r1")).decision, LocalMemoryAdmissionDecision::admit);
        EXPECT_TRUE(run(ledger().supervisor->commitLoad(sessionID, modelID)));
        auto worker = std::make_shared<ScriptedRuntimeServing>();
        onMain([&] {
            // The worker goes straight into the client map, so the factory does not count it and
            // it receives no load call. Marking the model loaded makes the workspace agree with
            // the ledger.
            model_().sessionRuntimeClients.modify([&](auto& map) { map[sessionID] = worker; });
            model_().markModelLoaded(modelID, sessionID);
        });
        return worker;
    }
    // The helper model(id) hides the fixture's member of the same name, so the workspace has to be
    // reached by its qualified name.
    WorkspaceModel& model_() { return *WorkspaceFixture::model; }
    // Returns when the executor has nothing left to run. A load is then finished, unless its reply
    // is held, in which case it is still waiting for the gate.
    void prepare(const CuratedModel& m, const UUID& sessionID) {
        onMain([&] { model_().prepare(m, sessionID, true); });
        executor.runUntilIdle();
    }
};

TEST_F(WorkspaceModelLoadingTests, ALoadReservesConfiguresLoadsRetainsAndCommits) {
    std::vector<std::string> ledgerAtLoad;
    auto worker = workers.prepare(session.id);
    worker->respond = [&](const ScriptedRuntimeServing::Call& call) {
        if (call.name == "load") {
            // The ledger is read while the worker handles the load, because after prepare returns
            // the reservation has already turned into a commitment.
            const auto state = ledger().state();
            ledgerAtLoad = {std::to_string(state.pendingLoadBytes), std::to_string(state.committedModelBytes)};
        }
        return ScriptedRuntimeServing::defaultReply(call);
    };
    prepare(modelM, session.id);
    // The order matters: the lease handler and both memory settings reach the worker before the
    // load, and retention follows it. The number is the 4 GiB budget in bytes, 4 × 1024³, and
    // "keep" comes from the caching preference set in SetUp.
    EXPECT_EQ(worker->calls(), (std::vector<std::string>{"setMemoryLeaseHandler", "configureMemory 4294967296",
                                                         "configureExternalMemoryHeadroom 0", "load CM-m r1",
                                                         "configureModelRetention CM-m r1 keep"}));
    EXPECT_EQ(ledgerAtLoad, (std::vector<std::string>{std::to_string(2 * GiB), "0"})) << "reserved before, committed after";
    // The 2 GiB have moved from pending to committed and are not counted in both.
    EXPECT_EQ(ledger().state().committedModelBytes, 2 * GiB);
    EXPECT_EQ(ledger().state().pendingLoadBytes, 0u);
    onMain([&] {
        auto& m = model_();
        // The workspace-wide status and the Session's own are separate values, and a successful
        // load sets both to ready.
        EXPECT_EQ(m.runtimeStatus(), RuntimeStatus::ready);
        EXPECT_EQ(m.runtimeStatusFor(session.id), RuntimeStatus::ready);
        EXPECT_EQ(m.loadedModelIDsBySession().at(session.id), std::set<std::string>{"CM-m"});
        EXPECT_EQ(m.loadedModelID(), "CM-m");
        EXPECT_TRUE(m.loadingSessionIDs().empty());
        EXPECT_TRUE(m.modelLoadErrorsBySession().empty());
        // The count of running operations has to return to zero, since a load still counted would
        // keep the application from quitting.
        EXPECT_EQ(m.activeModelManagementOperations(), 0);
    });
}

// The orderly quit is refused while a load runs, and the load, once its workspace has gone,
// ends at its next step without touching it (the sanitizer build sees any touch): the loaded
// model is neither retained nor committed.
TEST_F(WorkspaceModelLoadingTests, QuittingWhileALoadRunsIsRefusedAndItEndsWithoutItsWorkspace) {
    auto worker = workers.prepare(session.id);
    // Holds back the worker's reply, so the load stays unfinished until load.succeed is called.
    auto load = worker->hold("load");
    onMain([&] { model_().prepare(modelM, session.id, true); });
    // Runs the executor just until the worker has received the load, the point at which it is
    // certain to be in progress.
    test::driveUntil(executor, [&] { return worker->count("load") == 1; });
    onMain([&] { EXPECT_EQ(model_().activeModelManagementOperations(), 1); });

    auto quit = start(executor, model_().prepareForOrderlyApplicationTermination());
    executor.runUntilIdle();
    // The quit is answered while the load is still held, so it refuses at once instead of waiting
    // for the load to finish.
    ASSERT_TRUE(quit.isDecided());
    EXPECT_FALSE(quit.wait());
    onMain([&] {
        EXPECT_EQ(model_().errorMessage(),
                  "Stop the active Local response or Quick Test, or wait for Session storage, model preparation, downloads and data "
                  "maintenance to finish, then quit again.");
    });

    // Destroys the workspace while the load is suspended, so the reply released next arrives with
    // no workspace to return to.
    onMain([&] { WorkspaceFixture::model.reset(); });
    load.succeed(std::monostate{});
    executor.runUntilIdle();
    EXPECT_EQ(worker->count("configureModelRetention"), 0u) << "the load went on without its workspace";
    // The commitment comes after retention, so a load that stops at its next step never reaches
    // the ledger.
    EXPECT_EQ(ledger().state().committedModelBytes, 0u);
}

TEST_F(WorkspaceModelLoadingTests, RetentionFollowsTheCachingPreference) {
    // The same load as with caching on, but the retention call now says "drop" instead of "keep".
    localModels->caching = false;
    auto worker = workers.prepare(session.id);
    prepare(modelM, session.id);
    EXPECT_EQ(worker->calls().back(), "configureModelRetention CM-m r1 drop");
}

TEST_F(WorkspaceModelLoadingTests, PrepareDoesNothingWhileItMayNotStart) {
    // Stands for some other Session whose load is under way.
    const UUID busy = UUID::random();
    struct Row {
        const char* name;
        std::function<void(WorkspaceModel&)> arrange;
        CuratedModel model;
    };
    // A copy, so that modelM keeps its revision for the other rows.
    CuratedModel withoutRevision = modelM;
    withoutRevision.revision.reset();
    const std::vector<Row> rows = {
        {"another Session is active", [&](auto& m) { m.loadingSessionIDs.modify([&](auto& set) { set.insert(busy); }); }, modelM},
        {"the Session is checking", [&](auto& m) { m.runtimeStatusesBySession.modify([&](auto& map) { map[session.id] = RuntimeStatus::checking; }); }, modelM},
        {"no revision", [](auto&) {}, withoutRevision},
        {"already loaded", [&](auto& m) { m.markModelLoaded("CM-m", session.id); }, modelM},
        {"being reset", [&](auto& m) { m.resettingSessionWorkerIDs.modify([&](auto& set) { set.insert(session.id); }); }, modelM},
        {"data maintenance", [](auto& m) { m.isDataMaintenanceInProgress.set(true); }, modelM},
    };
    for (const Row& row : rows) {
        SetUp();
        std::map<std::string, std::size_t> before;
        onMain([&] { row.arrange(model_()); });
        // Read after the row is arranged, because the first row puts another Session into this
        // set. The check is that prepare changes nothing, not that the set is empty.
        const auto loading = onMain([&] { return model_().loadingSessionIDs(); });
        prepare(row.model, session.id);
        // No worker was even requested, so the refusal came before any process or memory was
        // involved.
        EXPECT_EQ(workers.calls, 0) << row.name;
        onMain([&] {
            auto& m = model_();
            EXPECT_EQ(m.loadingSessionIDs(), loading) << row.name;
            EXPECT_TRUE(m.modelLoadErrorsBySession().empty()) << row.name;
            // SetUp left the status at available, and a prepare that may not start reports neither
            // a new status nor an error.
            EXPECT_EQ(m.runtimeStatus(), RuntimeStatus::available) << row.name;
            EXPECT_EQ(m.errorMessage(), std::nullopt) << row.name;
        });
    }

    // A second prepare while the first load runs.
    SetUp();
    // The first load is parked at the worker when the second prepare arrives. One factory call and
    // one configureMemory show that the second had no effect, and the first still finishes
    // normally once released.
    auto worker = workers.prepare(session.id);
    auto gate = worker->hold("load");
    prepare(modelM, session.id);
    prepare(modelM, session.id);
    EXPECT_EQ(workers.calls, 1);
    EXPECT_EQ(worker->count("configureMemory"), 1u);
    gate.succeed({});
    executor.runUntilIdle();
    onMain([&] { EXPECT_EQ(model_().runtimeStatus(), RuntimeStatus::ready); });
}

TEST_F(WorkspaceModelLoadingTests, LocalInferenceDisabledByPolicyMarksTheRuntimeUnavailable) {
    onMain([&] {
        // A model is marked as loaded beforehand to show that the refusal also clears such marks,
        // not just the new request.
        model_().markModelLoaded("CM-x", UUID::random());
        // An empty catalogue has no record for the Local provider, which counts as disabled.
        model_().featureCatalogue.set(FeatureCatalogue{});
    });
    prepare(modelM, session.id);
    onMain([&] {
        auto& m = model_();
        EXPECT_TRUE(m.loadedModelIDs().empty());
        EXPECT_EQ(m.loadedModelID(), std::nullopt);
        EXPECT_EQ(m.runtimeStatus(), RuntimeStatus::unavailable);
        EXPECT_EQ(m.configurationError(), "Local MLX is unavailable because the active build feature policy is invalid or disabled.");
    });
    EXPECT_EQ(workers.calls, 0);
}

TEST_F(WorkspaceModelLoadingTests, AFailedReplyReleasesTheWorkerAndRecordsTheFailure) {
    auto worker = workers.prepare(session.id);
    worker->respond = [](const ScriptedRuntimeServing::Call& call) {
        RuntimeEvent event = ScriptedRuntimeServing::defaultReply(call);
        if (call.name == "load") {
            event.kind = RuntimeEventKind::failed;
            // The failed event carries no description here, so the workspace has to supply its own
            // general reason.
            event.text.reset();
        }
        return event;
    };
    prepare(modelM, session.id);
    // A failed load gives up the whole worker, and its reservation goes with it.
    EXPECT_EQ(worker->count("terminateWorkerAndWait"), 1u);
    EXPECT_EQ(ledger().state().pendingLoadBytes, 0u) << "the reservation went with the worker";
    onMain([&] {
        auto& m = model_();
        // The general reason repeats the wording of the prefix, so the sentence appears twice in
        // the message.
        EXPECT_EQ(m.errorMessage(), std::string(loadFailed) + "KORVEL could not load the selected Local model.");
        const PendingModelLoadFailure failure = m.modelLoadErrorsBySession().at(session.id);
        EXPECT_EQ(failure.reasonCode, RuntimeErrorCode::modelLoadFailed);
        EXPECT_EQ(failure.reason, "KORVEL could not load the selected Local model.");
        // False because the worker itself failed; a refusal by the memory ledger sets this to
        // true.
        EXPECT_FALSE(failure.isModelEnvelopeAdmissionFailure);
        // The Session returns to available and its client is removed, while the workspace-wide
        // status checked below still reads loading.
        EXPECT_EQ(m.runtimeStatusesBySession().at(session.id), RuntimeStatus::available);
        EXPECT_FALSE(m.loadedModelIDsBySession().contains(session.id));
        EXPECT_FALSE(m.sessionRuntimeClients().contains(session.id));
        EXPECT_EQ(m.runtimeStatus(), RuntimeStatus::loading);
        EXPECT_TRUE(m.loadingSessionIDs().empty());
        EXPECT_EQ(m.activeModelManagementOperations(), 0);
    });
}

TEST_F(WorkspaceModelLoadingTests, TheRuntimesMessageDescribesAFailedLoad) {
    auto worker = workers.prepare(session.id);
    worker->respond = [](const ScriptedRuntimeServing::Call& call) {
        RuntimeEvent event = ScriptedRuntimeServing::defaultReply(call);
        if (call.name == "load") {
            event.kind = RuntimeEventKind::failed;
            // When the worker sends a message, it replaces the general reason after the prefix.
            event.message = "The model files are damaged.";
        }
        return event;
    };
    prepare(modelM, session.id);
    onMain([&] { EXPECT_EQ(model_().errorMessage(), std::string(loadFailed) + "The model files are damaged."); });
}

// Idle Sessions D (deleted), B and C (09:00, C with the greater identifier) and A (10:00) hold
// 1 GiB each, filling the 4 GiB budget.
TEST_F(WorkspaceModelLoadingTests, ARefusedLoadReleasesIdleWorkersOldestFirstUntilAdmitted) {
    // A row names the model to load, the conditions, the workers expected to be released and the
    // reason in the final admission record.
    struct Row {
        const char* name;
        std::string modelID;
        bool caching;
        bool pressureAfterFirst;  // the host reports critical pressure once D is gone
        std::vector<char> released;
        LocalMemoryReasonCode reason;
    };
    using R = LocalMemoryReasonCode;
    // The four idle workers use the whole budget. CM-m needs 2 GiB, so D and B go; CM-big needs 3
    // GiB, so C goes too. CM-s would fit after D alone, but critical pressure has become the
    // reason for refusal, which releasing caches does not answer, so the search stops. With
    // caching off nothing is released and the first refusal stands.
    const std::vector<Row> rows = {
        {"room after two", "CM-m", true, false, {'D', 'B'}, R::admittedMeasuredEnvelope},
        {"room after three", "CM-big", true, false, {'D', 'B', 'C'}, R::admittedMeasuredEnvelope},
        {"another refusal stops", "CM-s", true, true, {'D'}, R::pressureBlocksNewWork},
        {"caching off", "CM-m", false, false, {}, R::insufficientEffectiveBudget},
    };
    for (const Row& row : rows) {
        SetUp();
        localModels->caching = row.caching;
        const UUID d = UUID::random();
        // B and C share the date 9 × 3600 seconds, 09:00, so the date cannot decide between them.
        KORVELSession b = sampleSession("B", Date{9 * 3600}), c = sampleSession("C", Date{9 * 3600}), a = sampleSession("A", Date{10 * 3600});
        // Fixed identifiers settle the tie: B's is smaller, so it goes first. Random ones would
        // make the result change from run to run.
        b.id = *UUID::parse("10000000-0000-4000-8000-000000000000");
        c.id = *UUID::parse("20000000-0000-4000-8000-000000000000");
        // The list is not in release order, so a search that simply followed it would fail. D is
        // missing from it, which makes it the worker of a deleted Session.
        onMain([&] { model_().sessions.set({session, a, c, b}); });
        std::map<char, std::shared_ptr<ScriptedRuntimeServing>> idle = {
            {'A', idleWorker(a.id, "CM-s")}, {'B', idleWorker(b.id, "CM-s")}, {'C', idleWorker(c.id, "CM-s")}, {'D', idleWorker(d, "CM-s")}};
        std::optional<OneShot<std::monostate>> gate;
        // Holding D's exit opens a gap between the first release and the next admission attempt,
        // in which the host's pressure can change.
        if (row.pressureAfterFirst) gate = idle['D']->hold("terminateWorkerAndWait");
        // Calls the reservation step directly, without prepare, so the outcome is read from its
        // admission record.
        auto reservation = start(executor, model_().reserveModelLoadEvictingIdleCache(*ledger().supervisor, session.id, row.modelID, "r1"));
        executor.runUntilIdle();
        if (gate) {
            ledger().setHost({60 * GiB, LocalMemoryPressure::critical});
            gate->succeed({});
        }
        const LocalMemoryAdmissionRecord record = test::driveUntilDecided(executor, reservation);
        std::vector<char> released;
        // The names are tried in a fixed order, so this list shows which workers were released,
        // not when. The order follows from the rows: with room after two, B is gone and C is still
        // there. A worker terminated twice would be missing from the list.
        for (char name : {'D', 'B', 'C', 'A'}) {
            if (idle[name]->count("terminateWorkerAndWait") == 1) released.push_back(name);
        }
        EXPECT_EQ(released, row.released) << row.name;
        EXPECT_EQ(record.reasonCode, row.reason) << row.name;
    }
}

TEST_F(WorkspaceModelLoadingTests, ARefusedLoadIsLoggedAndReportedUnlessAFallbackIsInstalled) {
    struct Row {
        const char* name;
        std::uint64_t hostAvailable;
        bool fallbackInstalled;
        LocalMemoryReasonCode reason;
    };
    // SetUp does not clear fallbackCandidate, so a row that sets it has to come after the rows
    // that need none.
    const std::vector<Row> rows = {
        {"over the budget", 60 * GiB, false, LocalMemoryReasonCode::insufficientEffectiveBudget},
        {"short of host memory", GiB, false, LocalMemoryReasonCode::insufficientHostMemory},
        {"a fallback stands in", 60 * GiB, true, LocalMemoryReasonCode::insufficientEffectiveBudget},
    };
    for (const Row& row : rows) {
        SetUp();
        // With 60 GiB available the host is no obstacle and the budget decides. With 1 GiB,
        // CM-big's 3 GiB already fail on the host.
        ledger().setHost({row.hostAvailable, LocalMemoryPressure::normal});
        if (row.fallbackInstalled) localModels->fallbackCandidate = localModels->addInstalled("CM-s", "r1");
        // CM-big fits the budget alone; over the budget, another Session's request holds 2 GiB.
        if (row.reason == LocalMemoryReasonCode::insufficientEffectiveBudget) {
            // CM-big's 3 GiB and the 2 GiB held by this request make 5 GiB, which is over the
            // budget of 4 GiB.
            ASSERT_TRUE(run(ledger().supervisor->reserveRequest(UUID::random(), UUID::random(), GiB / 2)).isAdmitted);
        }
        // Started after the reservation above, just before the load whose lines are checked.
        test::LogCapture log("Runtime");
        prepare(model("CM-big"), session.id);
        const auto lines = log.lines();
        onMain([&] {
            auto& m = model_();
            const PendingModelLoadFailure failure = m.modelLoadErrorsBySession().at(session.id);
            EXPECT_EQ(failure.reasonCode, RuntimeErrorCode::insufficientMemory) << row.name;
            // Marks the failure as a refusal of memory, as opposed to a worker that failed while
            // loading.
            EXPECT_TRUE(failure.isModelEnvelopeAdmissionFailure) << row.name;
            // With a fallback the failure is still recorded for the Session, but no error message
            // is shown.
            if (row.fallbackInstalled) {
                EXPECT_EQ(m.errorMessage(), std::nullopt) << row.name;
            } else {
                EXPECT_EQ(m.errorMessage(), std::string(loadFailed) + failure.reason) << row.name;
            }
            const std::string rejected = "Session model memory admission rejected; session=" + session.id.uuidString() +
                                         " model=" + test::WorkspaceMemoryLedger::workerKey(session.id, "CM-big", 1) +
                                         " reason=" + std::string(rawValue(row.reason));
            ASSERT_FALSE(lines.empty()) << row.name;
            EXPECT_EQ(lines.back(), rejected) << row.name;
            const bool hostVerdict = row.reason == LocalMemoryReasonCode::insufficientHostMemory;
            // A refusal for lack of host memory writes one more line, with the host's figures as
            // JSON, before the rejection. The rejection is the last line in both cases.
            EXPECT_EQ(lines.size(), hostVerdict ? 2u : 1u) << row.name;
            if (hostVerdict) {
                // rfind with position 0 can match only at the start, so this tests the beginning
                // of the line without fixing the figures that follow.
                EXPECT_EQ(lines.front().rfind("Model-load host admission: {\"", 0), 0u) << row.name;
            }
        });
    }
}

TEST_F(WorkspaceModelLoadingTests, AnUnconfirmedReleaseAfterAFailureRetainsTheExit) {
    auto worker = workers.prepare(session.id);
    // The worker is asked to terminate but does not confirm its exit, so its memory may still be
    // in use.
    worker->terminationConfirmed = false;
    worker->respond = [](const ScriptedRuntimeServing::Call& call) {
        RuntimeEvent event = ScriptedRuntimeServing::defaultReply(call);
        if (call.name == "load") event.kind = RuntimeEventKind::failed;
        return event;
    };
    prepare(modelM, session.id);
    // In the confirmed case the pending amount falls to 0; here CM-m's 2 GiB stay reserved, so no
    // other load can be admitted on memory that may not be free.
    EXPECT_EQ(ledger().state().pendingLoadBytes, 2 * GiB) << "the reservation is kept";
    onMain([&] {
        auto& m = model_();
        // The epoch has moved on, so a late result of the failed load no longer counts as current.
        EXPECT_EQ(m.preparationEpoch(session.id), 1u);
        // The Session has to be in all four sets: together they hold it as stopping and being
        // reset and offer Hard Stop as the way to retry.
        for (const auto* set : {&m.preparationStopSessionIDs(), &m.confirmedExitDeactivationSessionIDs(), &m.resettingSessionWorkerIDs(),
                                &m.hardStopAvailableSessionIDs()}) {
            EXPECT_TRUE(set->contains(session.id));
        }
        EXPECT_EQ(m.runtimeStatusesBySession().at(session.id), RuntimeStatus::unavailable);
        EXPECT_EQ(m.errorMessage(),
                  "KORVEL could not confirm that the Local model worker exited. Its memory commitment is retained. Press Hard Stop to retry.");
        // The unconfirmed exit is what gets reported, so no ordinary load failure is stored beside
        // it.
        EXPECT_TRUE(m.modelLoadErrorsBySession().empty());
        EXPECT_EQ(m.activeModelManagementOperations(), 0);
    });
}

TEST_F(WorkspaceModelLoadingTests, ALoadOvertakenWhileTheWorkerLoadsChangesNothingMore) {
    auto worker = workers.prepare(session.id);
    auto gate = worker->hold("load");
    prepare(modelM, session.id);
    ASSERT_EQ(worker->count("load"), 1u);
    // Raising the epoch by hand stands for another operation taking over the Session while the
    // worker is still loading.
    onMain([&] { model_().preparationEpochs.modify([&](auto& map) { map[session.id] = 1; }); });
    gate.succeed({});
    executor.runUntilIdle();
    // The load notices the newer epoch when its reply arrives and stops before the retention step.
    EXPECT_EQ(worker->count("configureModelRetention"), 0u);
    onMain([&] {
        auto& m = model_();
        // The overtaken load leaves the Session as it was, still marked as loading. Clearing that
        // state is up to whoever raised the epoch; doing it here could undo the newer operation's
        // work.
        EXPECT_TRUE(m.loadingSessionIDs().contains(session.id));
        EXPECT_FALSE(m.loadedModelIDsBySession().contains(session.id));
        EXPECT_EQ(m.runtimeStatusesBySession().at(session.id), RuntimeStatus::loading);
        EXPECT_TRUE(m.modelLoadErrorsBySession().empty());
        // The operation count is the exception: it falls even for an overtaken load, since
        // otherwise it would block quitting for good.
        EXPECT_EQ(m.activeModelManagementOperations(), 0);
    });
}

TEST_F(WorkspaceModelLoadingTests, UnloadingTheLatestModelLeavesTheSmallestRemainingIdentifier) {
    onMain([&] {
        auto& m = model_();
        // Three Sessions hold one model each. Once CM-m, the latest, is unloaded, CM-b and CM-z
        // remain, and the smaller identifier, CM-b, becomes the loaded model instead of none.
        m.markModelLoaded("CM-z", UUID::random());
        m.markModelLoaded("CM-b", UUID::random());
        const UUID latest = UUID::random();
        m.markModelLoaded("CM-m", latest);
        m.markModelUnloaded("CM-m", latest);
        EXPECT_EQ(m.loadedModelID(), "CM-b");
    });
}

}  // namespace
}  // namespace korvel
