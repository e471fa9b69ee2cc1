/*
 * Drives a WorkspaceModel through caching changes and through removing, disabling and enabling
 * models, then checks which runtime and library calls follow. The fixture gives the model one
 * scripted runtime per Session plus a shared one; each logs its calls as text, so a test can
 * compare a whole call list, order included. Model state is set and read inside `onMain`, while
 * `perform` starts an entry point and drives the main executor until the model's count of running
 * management operations is back at zero. Tests that loop over rows call `rebuild` at the start of
 * each row, so one row's calls and state don't leak into the next.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "KORVELPlatform/Async/OneShot.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "Runtime/RuntimeClientError.h"
#include "Support/HoldingLedger.h"
#include "Support/ScriptedRuntimeServing.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using test::HoldingLedger;
using test::ScriptedRuntimeServing;

// An operation that notes each step it reaches and waits for `gate` in between.
Task<void> notingOperation(std::vector<std::string>& steps, OneShot<int> gate) {
    // `steps` is a reference held across the suspension, so the caller's vector must outlive the
    // coroutine. `gate` is passed by value, and a caller's `succeed` on its own copy still wakes
    // this one.
    steps.push_back("started");
    co_await gate;
    steps.push_back("resumed");
}

// Worker mode with a supervisor over a holding ledger and a scripted shared runtime; "CM-a" and
// "CM-b" are installed.
class WorkspaceModelManagementTests : public ::testing::Test, public test::WorkspaceFixture {
public:
    // Both the strand and the ledger work of the supervisor run here rather than on `executor`, so
    // `giveWorker` can wait for a reservation without driving the main executor.
    ThreadPool pool{4};
    std::shared_ptr<HoldingLedger> ledger = std::make_shared<HoldingLedger>();
    std::shared_ptr<SessionWorkerMemorySupervisor> supervisor;
    std::shared_ptr<ScriptedRuntimeServing> shared = std::make_shared<ScriptedRuntimeServing>();
    CuratedModel modelA, modelB;

    void SetUp() override {
        modelA = localModels->addInstalled("CM-a", "r1");
        modelB = localModels->addInstalled("CM-b", "r1");
        rebuild();
    }

    // A fresh model, supervisor and runtimes over the same library, its records cleared.
    void rebuild() {
        // Work still queued by the previous model finishes before its runtimes and library records
        // are replaced. The guard skips this while no model exists yet.
        if (model) executor.runUntilIdle();
        shared = std::make_shared<ScriptedRuntimeServing>();
        // The library itself survives a rebuild, so these fields are reset by hand; `installed`
        // and `disabled` carry over. The looping tests can live with that, since their rows expect
        // no library change.
        localModels->caching = false;
        localModels->managementCalls.clear();
        localModels->protections.clear();
        SessionWorkerMemorySupervisor::Options options;
        options.ledger = ledger;
        options.strandExecutor = &pool;
        options.ledgerExecutor = &pool;
        // Just "CM-a" has an envelope, under the same id and revision that `giveWorker` reserves.
        // A second model given to a worker is known to the WorkspaceModel but not to this ledger
        // setup.
        options.envelopesByID = std::map<std::string, LocalMemoryEnvelope>{
            {"CM-a", LocalMemoryEnvelope{"CM-a", "r1", HoldingLedger::GiB, "evidence", false}}};
        supervisor = std::make_shared<SessionWorkerMemorySupervisor>(std::move(options));
        auto c = collaborators();
        // The overrides go in before `make` builds the model, and the test keeps its own pointers
        // to the same objects so that it can script them and read their logs afterwards.
        c.sessionWorkerMemorySupervisorOverride = supervisor;
        c.sharedRuntimeClientOverride = shared;
        make(std::move(c));
        // This is the starting status the tests compare against: a refused request must leave it
        // alone, and a finished removal must come back to it.
        onMain([&] { model->runtimeStatus.set(RuntimeStatus::available); });
    }

    // A Session whose worker holds these models (the first is also in the ledger).
    std::shared_ptr<ScriptedRuntimeServing> giveWorker(const UUID& sessionID, std::set<std::string> models = {"CM-a"}) {
        auto worker = std::make_shared<ScriptedRuntimeServing>();
        // The load is reserved and then committed, each step waited for, before the model hears of
        // the worker. The id is fixed to "CM-a" whatever `models` holds, so a caller's set should
        // contain "CM-a" for the ledger and the model to agree.
        test::waitFor(start(pool, supervisor->reserveLoad(sessionID, "CM-a", "r1")));
        test::waitFor(start(pool, supervisor->commitLoad(sessionID, "CM-a")));
        // Client, loaded models and status are entered in one main-executor job, so no other job
        // there can see a Session with a worker but no loaded models.
        onMain([&] {
            model->sessionRuntimeClients.modify([&](auto& map) { map[sessionID] = worker; });
            for (const auto& id : models) model->markModelLoaded(id, sessionID);
            model->loadedModelIDsBySession.modify([&](auto& map) { map[sessionID] = models; });
            model->runtimeStatusesBySession.modify([&](auto& map) { map[sessionID] = RuntimeStatus::ready; });
        });
        return worker;
    }
    void makeActive(const UUID& sessionID) {
        // A request id in this map is enough for the model to treat the Session as active; no
        // response really runs. The Session needs no worker, and several tests pass a random id
        // that has none.
        onMain([&] { model->generationRequestIDsBySession.modify([&](auto& map) { map[sessionID] = UUID::random(); }); });
    }
    // Runs `entry` on the main executor, then every model-management operation it started.
    void perform(const std::function<void()>& entry) {
        onMain(entry);
        // An entry that starts nothing ends the wait at once, as the count is already zero. An
        // operation stuck on a held reply would keep the count above zero, so tests that hold a
        // call drive the executor themselves.
        test::driveUntil(executor, [&] { return onMain([&] { return model->activeModelManagementOperations() == 0; }); });
    }
    std::optional<std::string> message() {
        return onMain([&] { return model->errorMessage(); });
    }
};

// The log text for withdrawing retention of "CM-a"; its "r1" must match the revision installed in
// `SetUp`.
constexpr const char* dropA = "configureModelRetention CM-a r1 drop";

TEST_F(WorkspaceModelManagementTests, CachingChangesOnlyWhenItMay) {
    struct Row {
        const char* name;
        bool enabled;
        std::function<void(WorkspaceModel&)> arrange;
        std::optional<std::string> message;
    };
    // The first three rows expect the request to be dropped without a message; an unconfirmed
    // worker exit is the one that tells the user to wait.
    const std::vector<Row> rows = {
        {"current value", false, [](auto&) {}, std::nullopt},
        {"data maintenance", true, [](auto& m) { m.isDataMaintenanceInProgress.set(true); }, std::nullopt},
        {"factory reset", true, [](auto& m) { m.isFactoryResetInProgress.set(true); }, std::nullopt},
        {"exit unconfirmed", true, [](auto& m) { m.confirmedExitDeactivationSessionIDs.set({UUID::random()}); },
         "Wait for the current Local model operation before changing Automatic Model Caching."},
    };
    for (const auto& row : rows) {
        rebuild();
        auto worker = giveWorker(UUID::random());
        // Arranged after the worker is in place, so an empty call list below means that an
        // existing worker was left alone, not that there was none to call.
        onMain([&] { row.arrange(*model); });
        perform([&] { model->setAutomaticModelCaching(row.enabled); });
        // `rebuild` sets caching to false, so false means unchanged in all rows, including the one
        // that asks for the value already in force.
        EXPECT_FALSE(localModels->caching) << row.name;
        EXPECT_TRUE(localModels->managementCalls.empty()) << row.name;
        EXPECT_TRUE(worker->calls().empty()) << row.name;
        EXPECT_EQ(message(), row.message) << row.name;
    }
}

TEST_F(WorkspaceModelManagementTests, TurningCachingOffReleasesOnlyIdleWorkers) {
    // Written straight to the field, so it leaves no entry in `managementCalls`, and the request
    // to turn caching off below is a real change rather than a repeat of the current value.
    localModels->caching = true;
    const UUID idle = *UUID::parse("00000000-0000-4000-8000-000000000001");
    const UUID active = *UUID::parse("00000000-0000-4000-8000-000000000002");
    const UUID twoModels = *UUID::parse("00000000-0000-4000-8000-000000000003");
    auto idleWorker = giveWorker(idle);
    auto activeWorker = giveWorker(active);
    auto twoModelWorker = giveWorker(twoModels, {"CM-a", "CM-b"});
    makeActive(active);

    perform([&] { model->setAutomaticModelCaching(false); });
    EXPECT_EQ(localModels->managementCalls, (std::vector<std::string>{"setAutomaticModelCaching off"}));
    // Retention is withdrawn first and the worker ended after it. The worker with two models gets
    // the same two calls: a single retention call, not one per loaded model.
    EXPECT_EQ(idleWorker->calls(), (std::vector<std::string>{dropA, "terminateWorkerAndWait"}));
    EXPECT_EQ(twoModelWorker->calls(), (std::vector<std::string>{dropA, "terminateWorkerAndWait"}));
    // The active Session keeps its worker, is told anyway, and learns the fallback worker is gone.
    EXPECT_EQ(activeWorker->calls(), (std::vector<std::string>{dropA, "configureExternalMemoryHeadroom 0"}));
    EXPECT_EQ(shared->calls(), (std::vector<std::string>{"terminateWorkerAndWait"}));
    EXPECT_EQ(message(), std::nullopt);
    // The two idle Sessions lose their entries when their workers end; the one left belongs to the
    // active Session.
    onMain([&] { EXPECT_EQ(model->loadedModelIDsBySession().size(), 1u); });
}

TEST_F(WorkspaceModelManagementTests, CachingPropagationReportsWhatItCouldNotApply) {
    auto refusing = giveWorker(UUID::random());
    // Starts from the default reply and turns just the retention answer into a failure, so other
    // calls to this runtime still succeed.
    refusing->respond = [](const ScriptedRuntimeServing::Call& call) {
        auto event = ScriptedRuntimeServing::defaultReply(call);
        if (call.name == "configureModelRetention") event.kind = RuntimeEventKind::failed;
        return event;
    };
    // Without an installed fallback, restoring ends the shared fallback worker, whose exit stays
    // unconfirmed here.
    shared->terminationConfirmed = false;
    // Two things go wrong in this one change: the worker refuses retention and the shared worker's
    // exit is unconfirmed. The message names the fallback, so that failure takes precedence over
    // the refused retention.
    perform([&] { model->setAutomaticModelCaching(true); });
    EXPECT_TRUE(localModels->caching) << "the preference stays saved";
    EXPECT_EQ(refusing->calls(), (std::vector<std::string>{"configureModelRetention CM-a r1 keep"}));
    EXPECT_EQ(shared->calls(), (std::vector<std::string>{"terminateWorkerAndWait"}));
    EXPECT_EQ(message(), "Automatic Model Caching was enabled, but KORVEL could not restore the protected fallback.");

    // With the exit now confirmed, the refused retention is the remaining failure and its own
    // message comes through. Clearing the old message first keeps the text from the first half
    // from being mistaken for a new one.
    shared->terminationConfirmed = true;
    onMain([&] { model->errorMessage.set(std::nullopt); });
    perform([&] { model->setAutomaticModelCaching(false); });
    EXPECT_EQ(message(), "Automatic Model Caching was saved and will apply completely after the Local runtime reconnects.");
}

TEST_F(WorkspaceModelManagementTests, WithoutWorkersCachingOffKeepsTheSharedRuntime) {
    auto c = collaborators();
    c.runtimeClient = shared;
    // With no factory the model has no per-Session workers, and the one runtime serves all
    // Sessions. `make` replaces the model built in `SetUp`, so the test works through the
    // reference it returns.
    c.sessionRuntimeClientFactory = nullptr;
    auto& single = make(std::move(c));
    localModels->caching = true;
    onMain([&] { single.loadedModelIDsBySession.set({{UUID::random(), {"CM-a"}}}); });
    perform([&] { single.setAutomaticModelCaching(false); });
    EXPECT_EQ(localModels->managementCalls, (std::vector<std::string>{"setAutomaticModelCaching off"}));
    // In worker mode the same request ends the shared runtime's worker. Here that would cut off
    // the Session using it, so it is just told to drop retention.
    EXPECT_EQ(shared->calls(), (std::vector<std::string>{dropA})) << "the shared runtime serves the Session and is not ended";
}

TEST_F(WorkspaceModelManagementTests, RemovalReleasesEveryHolderThenDeletesTheFiles) {
    const UUID first = UUID::random(), second = UUID::random();
    auto firstWorker = giveWorker(first);
    auto secondWorker = giveWorker(second);
    onMain([&] {
        // The shared runtime holds "CM-a" as its protected fallback, beside "CM-b".
        model->protectedFallbackStatus.set(ProtectedFallbackStatus::protectedModel("CM-a"));
        model->loadedModelIDs.set({"CM-a", "CM-b"});
        model->loadedModelID.set("CM-a");
    });
    onMain([&] {
        model->removeManagedLocalModel(modelA);
        // Checked in the same job as the request: the status turns to `loading` inside the call
        // itself, before the caller gives up the main executor.
        EXPECT_EQ(model->runtimeStatus(), RuntimeStatus::loading);
    });
    // The empty entry starts nothing; it drives the removal begun above to its end.
    perform([] {});
    EXPECT_EQ(firstWorker->calls(), (std::vector<std::string>{"terminateWorkerAndWait"}));
    EXPECT_EQ(secondWorker->calls(), (std::vector<std::string>{"terminateWorkerAndWait"}));
    // Workers are ended outright, but the shared runtime also holds "CM-b", so it unloads the one
    // model and keeps running.
    EXPECT_EQ(shared->calls(), (std::vector<std::string>{"unload CM-a r1"}));
    EXPECT_EQ(localModels->managementCalls, (std::vector<std::string>{"removeManaged CM-a protects"}));
    EXPECT_EQ(message(), std::nullopt);
    onMain([&] {
        EXPECT_EQ(model->runtimeStatus(), RuntimeStatus::available);
        EXPECT_EQ(model->loadedModelIDs(), (std::set<std::string>{"CM-b"}));
        // The current model was "CM-a"; once that is gone, the selection moves to the model still
        // loaded.
        EXPECT_EQ(model->loadedModelID(), "CM-b");
        EXPECT_TRUE(model->loadedModelIDsBySession().empty());
    });
}

TEST_F(WorkspaceModelManagementTests, RemovalAndDisablingAreRefusedWhileTheyWouldHurt) {
    struct Row {
        const char* name;
        bool remove;
        std::function<void(WorkspaceModelManagementTests&)> arrange;
        std::string message;
    };
    const std::string removal = "Stop the active Local response before deleting this model.";
    const std::string disabling = "Stop active and pending Local responses before disabling this model.";
    const std::string defaultRole = "Choose another Default model before disabling or removing this model.";
    const std::string fallbackRole = "Choose another Fallback model before disabling or removing this model.";
    // The arrangements take the test object and look up `model` when they run, because `rebuild`
    // replaces the model and clears `protections` after these lambdas are made. The active request
    // belongs to a new Session without a worker, so activity in a Session that doesn't hold the
    // model still blocks the change.
    auto activeRequest = [](WorkspaceModelManagementTests& t) { t.makeActive(UUID::random()); };
    auto quickTest = [](WorkspaceModelManagementTests& t) { t.onMain([&] { t.model->isSetupModelQuickTestInProgress.set(true); }); };
    auto defaultModel = [](WorkspaceModelManagementTests& t) { t.localModels->protections["CM-a"] = ModelManagementProtection::sessionDefault; };
    auto fallbackModel = [](WorkspaceModelManagementTests& t) { t.localModels->protections["CM-a"] = ModelManagementProtection::fallback; };
    // For activity the message depends on the action, removal or disabling. For a protected role
    // it depends on the role, and the same wording covers both actions.
    const std::vector<Row> rows = {
        {"remove while active", true, activeRequest, removal},
        {"remove during a Quick Test", true, quickTest, removal},
        {"disable while active", false, activeRequest, disabling},
        {"disable during a Quick Test", false, quickTest, disabling},
        {"remove the default", true, defaultModel, defaultRole},
        {"disable the fallback", false, fallbackModel, fallbackRole},
    };
    for (const auto& row : rows) {
        rebuild();
        auto worker = giveWorker(UUID::random());
        row.arrange(*this);
        perform([&] {
            if (row.remove) {
                model->removeManagedLocalModel(modelA);
            } else {
                model->setManagedLocalModelEnabled(false, modelA);
            }
        });
        EXPECT_EQ(message(), row.message) << row.name;
        EXPECT_TRUE(worker->calls().empty()) << row.name;
        EXPECT_TRUE(localModels->managementCalls.empty()) << row.name;
        // The refusal comes before any status change: the value is still the one `rebuild` set,
        // not `loading`, and not `ready` either, although a worker holds the model.
        onMain([&] { EXPECT_EQ(model->runtimeStatus(), RuntimeStatus::available) << row.name; });
    }
}

TEST_F(WorkspaceModelManagementTests, AFailedReleaseKeepsTheModel) {
    // The reason is the same for both actions; each puts its own prefix before it.
    const std::string unconfirmed =
        "KORVEL could not confirm that this Session's Local worker exited. The Session remains unavailable, and KORVEL did not start a "
        "replacement worker.";
    struct Row {
        const char* name;
        bool remove;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"removal", true, "KORVEL could not delete this managed Local model: " + unconfirmed},
        {"disable", false, "KORVEL could not disable this Local model: " + unconfirmed},
    };
    for (const auto& row : rows) {
        rebuild();
        auto worker = giveWorker(UUID::random());
        // The worker is asked to end but its exit isn't confirmed. Release comes before the
        // library call, so deleting or disabling must not be reached while a process may still be
        // using the files.
        worker->terminationConfirmed = false;
        perform([&] {
            if (row.remove) {
                model->removeManagedLocalModel(modelA);
            } else {
                model->setManagedLocalModelEnabled(false, modelA);
            }
        });
        EXPECT_EQ(message(), row.message) << row.name;
        EXPECT_TRUE(localModels->managementCalls.empty()) << row.name;
        EXPECT_TRUE(localModels->installed.contains("CM-a") && !localModels->disabled.contains("CM-a")) << row.name;
        // The operation gives up its `loading`; the recomputation then shows the loaded model.
        onMain([&] { EXPECT_EQ(model->runtimeStatus(), RuntimeStatus::ready) << row.name; });
    }
}

TEST_F(WorkspaceModelManagementTests, DisablingReleasesFirstAndEnablingNeverTouchesARuntime) {
    auto worker = giveWorker(UUID::random());
    perform([&] { model->setManagedLocalModelEnabled(false, modelA); });
    EXPECT_EQ(worker->calls(), (std::vector<std::string>{"terminateWorkerAndWait"}));
    EXPECT_EQ(localModels->managementCalls, (std::vector<std::string>{"setModelEnabled off CM-a"}));
    onMain([&] { EXPECT_EQ(model->runtimeStatus(), RuntimeStatus::available); });

    // An active Session would make a disable request fail, as the refusal rows show. Enabling goes
    // through regardless, since it takes nothing away from a running response.
    makeActive(UUID::random());
    perform([&] { model->setManagedLocalModelEnabled(true, modelA); });
    EXPECT_EQ(localModels->managementCalls.back(), "setModelEnabled on CM-a");
    EXPECT_FALSE(localModels->disabled.contains("CM-a"));
    // The single call is the termination from the disable step above; enabling added none.
    EXPECT_EQ(worker->calls().size(), 1u);
    EXPECT_TRUE(shared->calls().empty());

    // The library's own text reaches the user without a prefix, unlike a failed disable. "CM-b"
    // isn't disabled at this point, yet the request still goes to the library, or the error
    // couldn't appear.
    localModels->setEnabledError = std::make_exception_ptr(std::runtime_error("the model list could not be saved"));
    perform([&] { model->setManagedLocalModelEnabled(true, modelB); });
    EXPECT_EQ(message(), "the model list could not be saved");
}

TEST_F(WorkspaceModelManagementTests, AnOperationOutlivingItsModelNeitherStartsNorCountsOnIt) {
    std::vector<std::string> first, second;
    OneShot<int> gate;
    // `first`, `second` and `gate` are locals captured by reference, so the operations must be
    // finished or dropped before the test returns; the last `runUntilIdle` sees to that.
    onMain([&] { model->performModelManagementOperation([&] { return notingOperation(first, gate); }); });
    ASSERT_EQ(first, (std::vector<std::string>{"started"}));
    // The model goes in the same job that asked for the second, before its task took a step.
    onMain([&] {
        // The second operation is queued, but its factory lambda hasn't run when the model goes,
        // so `notingOperation` is not called for it and `second` stays empty.
        model->performModelManagementOperation([&] { return notingOperation(second, gate); });
        model.reset();
    });
    // Opened after the model is gone: an operation already under way still runs to its end, and
    // its completion must cope with having no model to count down on.
    gate.succeed(1);
    executor.runUntilIdle();
    EXPECT_EQ(first, (std::vector<std::string>{"started", "resumed"}));
    EXPECT_TRUE(second.empty());
}


// The orderly quit is refused while a removal runs, and the removal, once its workspace has
// gone, ends at its next step without touching it (the sanitizer build sees any touch): the
// files stay.
TEST_F(WorkspaceModelManagementTests, QuittingWhileARemovalRunsIsRefusedAndItEndsWithoutItsWorkspace) {
    // "CM-b" sits in the shared runtime and no Session has a worker, so the removal has one
    // release step, the unload that is held below.
    onMain([&] {
        model->loadedModelIDs.set({"CM-b"});
        model->loadedModelID.set("CM-b");
    });
    auto unload = shared->hold("unload");
    onMain([&] { model->removeManagedLocalModel(modelB); });
    // `perform` can't be used here, because the operation count stays at one while the unload is
    // held. Waiting for the logged call makes sure the removal is suspended inside it.
    test::driveUntil(executor, [&] { return shared->count("unload") == 1; });
    onMain([&] { EXPECT_EQ(model->activeModelManagementOperations(), 1); });

    auto quit = start(executor, model->prepareForOrderlyApplicationTermination());
    executor.runUntilIdle();
    // The quit is answered at once instead of waiting for the removal. The assertion stops the
    // test here if it isn't, before `wait` is asked for a result that doesn't exist yet.
    ASSERT_TRUE(quit.isDecided());
    EXPECT_FALSE(quit.wait());
    EXPECT_EQ(message(),
              "Stop the active Local response or Quick Test, or wait for Session storage, model preparation, downloads and data "
              "maintenance to finish, then quit again.");

    onMain([&] { model.reset(); });
    // The unload succeeds, so a removal that went on would delete the files next. The empty
    // library log shows that it stopped because its workspace was gone, not because the release
    // failed.
    unload.succeed(std::monostate{});
    executor.runUntilIdle();
    EXPECT_EQ(shared->calls(), (std::vector<std::string>{"unload CM-b r1"}));
    EXPECT_TRUE(localModels->managementCalls.empty()) << "the removal went on without its workspace";
    EXPECT_TRUE(localModels->installed.contains("CM-b"));
}

}  // namespace
}  // namespace korvel
