/*
 * Drives the designation, restoring and release of a protected fallback model against scripted
 * runtimes and a memory ledger, and checks the commands sent, the status shown and the bytes
 * reserved. prepareLibrary() renews the doubles, makeWorkers() or makeShared() builds a model over
 * them, designate() runs a change until idle, and status() and banner() read the outcome. With
 * caching on, a designation configures the fallback, loads it and sets its retention, and the
 * library is written only if the runtime confirmed. A failure in the worker arrangement instead
 * ends by terminating the shared worker, which also frees the reservation when its exit is
 * confirmed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Application/Workspace/SessionWorkerLifecycleError.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "Runtime/RuntimeClientError.h"
#include "Support/WorkspaceFixture.h"
#include "Support/WorkspaceMemoryLedger.h"

namespace korvel {
namespace {

using test::ScriptedRuntimeServing;
using Call = ScriptedRuntimeServing::Call;
constexpr std::uint64_t GiB = test::WorkspaceMemoryLedger::GiB;

// The model puts this before the reason, so tests compare the banner with this text plus the
// description of the expected error.
const std::string protectFailed = "KORVEL could not protect this fallback model: ";
const std::string retainedReservation =
    "KORVEL could not confirm that the protected fallback worker exited. Its memory reservation is retained.";

// Built through the same errorDescription call instead of a literal, so the expected text follows
// the wording of the error.
std::string invalidEventText() { return errorDescription(std::make_exception_ptr(RuntimeClientError(RuntimeClientError::Case::invalidEvent))); }

// A loaded workspace with a scripted shared runtime and "CM-f" (r1, 1 GiB, may be protected)
// installed, caching on. The worker arrangement has the real ledger (4 GiB) and one Session
// worker; `makeShared()` builds the shared arrangement instead.
class WorkspaceProtectedFallbackTests : public ::testing::Test, public test::WorkspaceFixture {
public:
    std::shared_ptr<ScriptedRuntimeServing> shared = std::make_shared<ScriptedRuntimeServing>();
    std::shared_ptr<ScriptedRuntimeServing> sessionWorker = std::make_shared<ScriptedRuntimeServing>();
    std::unique_ptr<test::WorkspaceMemoryLedger> ledger;
    CuratedModel fallback;
    // Stays the same when the model is rebuilt, so each worker arrangement registers its Session
    // worker under the same id.
    UUID sessionID = UUID::random();

    void SetUp() override { makeWorkers(); }

    void prepareLibrary() {
        // Work left over from the previous model is finished before its doubles are replaced.
        // During the first SetUp there is no model yet.
        if (model) executor.runUntilIdle();
        // New runtimes are made instead of clearing the old ones, so the recorded calls, a
        // replaced respond script and terminationConfirmed all start afresh.
        shared = std::make_shared<ScriptedRuntimeServing>();
        sessionWorker = std::make_shared<ScriptedRuntimeServing>();
        // The library double belongs to the fixture and survives a rebuild, so its fields are
        // reset one by one; anything a test sets on it must therefore come after makeWorkers() or
        // makeShared().
        localModels->catalogueValue.reset();
        localModels->managementCalls.clear();
        localModels->protectedFallback.reset();
        localModels->selected.reset();
        localModels->caching = true;
        fallback = localModels->addInstalled("CM-f", "r1");
        // The map gives the memory a model needs and the set names the models that may be
        // protected.
        ledger = std::make_unique<test::WorkspaceMemoryLedger>(executor, std::map<std::string, std::uint64_t>{{"CM-f", GiB}},
                                                               std::set<std::string>{"CM-f"});
    }
    WorkspaceModel& loaded(WorkspaceModel& m) {
        onMain([&] {
            m.isSessionStoreLoaded.set(true);
            m.didLoadSessionStoreSuccessfully.set(true);
            // Starts at available, not ready, so a test can tell whether the fallback became the
            // presented model.
            m.runtimeStatus.set(RuntimeStatus::available);
        });
        return m;
    }
    WorkspaceModel& makeWorkers() {
        prepareLibrary();
        auto c = collaborators();
        // The shared runtime and the supervisor are given as overrides here; makeShared() passes
        // the runtime as the plain runtimeClient and no supervisor, which is the whole difference
        // between the two arrangements.
        c.sharedRuntimeClientOverride = shared;
        c.sessionWorkerMemorySupervisorOverride = ledger->supervisor;
        c.localMemoryBudgetGiBOverride = 4;
        auto& m = loaded(make(std::move(c)));
        // Registered after the model is built, so there is a running Session worker to be told
        // about memory reserved outside it.
        onMain([&] { m.sessionRuntimeClients.set({{sessionID, sessionWorker}}); });
        return m;
    }
    WorkspaceModel& makeShared() {
        prepareLibrary();
        auto c = collaborators();
        c.runtimeClient = shared;
        c.localMemoryBudgetGiBOverride = 4;
        return loaded(make(std::move(c)));
    }
    // Returns once the executor is idle, so callers see the final result. A test that needs the
    // state in between calls the model directly.
    void designate(const CuratedModel& chosen) {
        onMain([&] { model->designateProtectedFallback(chosen); });
        executor.runUntilIdle();
    }
    ProtectedFallbackStatus status() { return onMain([&] { return model->protectedFallbackStatus(); }); }
    std::optional<std::string> banner() { return onMain([&] { return model->errorMessage(); }); }
};

TEST_F(WorkspaceProtectedFallbackTests, ADesignationIsIgnoredOrRefusedWhileOtherWorkRuns) {
    struct Row {
        const char* name;
        std::function<void(WorkspaceModel&)> arrange;
        std::optional<std::string> message;
    };
    // An empty message means the request is ignored without a word; only an active response is
    // refused with a banner that tells the user what to do.
    const std::vector<Row> rows = {
        {"quit", [](auto& m) { m.isPersistenceShutdownRequested.set(true); }, std::nullopt},
        {"data maintenance", [](auto& m) { m.isDataMaintenanceInProgress.set(true); }, std::nullopt},
        {"factory reset", [](auto& m) { m.isFactoryResetInProgress.set(true); }, std::nullopt},
        {"Quick Test", [](auto& m) { m.isSetupModelQuickTestInProgress.set(true); }, std::nullopt},
        {"active Local response",
         [](auto& m) { m.generationRequestIDsBySession.set({{UUID::random(), UUID::random()}}); },
         "Stop the active Local response before changing the protected fallback."},
    };
    for (const Row& row : rows) {
        // A fresh model for each row keeps the flag set by one row from blocking the next.
        makeWorkers();
        onMain([&] { row.arrange(*model); });
        designate(fallback);
        EXPECT_EQ(status(), ProtectedFallbackStatus::notConfigured()) << row.name;
        EXPECT_EQ(banner(), row.message) << row.name;
        EXPECT_TRUE(localModels->managementCalls.empty()) << row.name;
        EXPECT_TRUE(shared->calls().empty()) << row.name;
        // Work that was never begun must not be counted, or the model would look busy for good.
        onMain([&] { EXPECT_EQ(model->activeModelManagementOperations(), 0) << row.name; });
    }
}

TEST_F(WorkspaceProtectedFallbackTests, WithCachingOffTheLibraryAloneRecordsTheDesignation) {
    // The model was built with caching on, so the setting has to be read when the designation
    // runs.
    localModels->caching = false;
    designate(fallback);
    EXPECT_EQ(localModels->managementCalls, (std::vector<std::string>{"designateProtectedFallback CM-f"}));
    // The library remembers the choice, but nothing is protected, so the status does not change.
    EXPECT_EQ(status(), ProtectedFallbackStatus::notConfigured());
    EXPECT_TRUE(shared->calls().empty());
    EXPECT_EQ(banner(), std::nullopt);
}

TEST_F(WorkspaceProtectedFallbackTests, AConfirmedDesignationProtectsLoadsAndCommitsTheFallback) {
    // The library selects nothing yet, so the fallback becomes its selection and the presented model.
    onMain([&] { EXPECT_EQ(model->activeModelManagementOperations(), 0); });
    // The checks share one block with the call, so they see what it sets at once, before the
    // queued work has run.
    onMain([&] {
        model->designateProtectedFallback(fallback);
        EXPECT_EQ(model->protectedFallbackStatus(), ProtectedFallbackStatus::configuring());
        EXPECT_EQ(model->activeModelManagementOperations(), 1);
    });
    executor.runUntilIdle();
    EXPECT_EQ(status(), ProtectedFallbackStatus::protectedModel("CM-f"));
    // The order is part of the check: the fallback is configured before it is loaded, and
    // retention is set only for a model that has loaded.
    EXPECT_EQ(shared->calls(), (std::vector<std::string>{"configureFallback CM-f r1", "load CM-f r1", "configureModelRetention CM-f r1 keep"}));
    EXPECT_EQ(localModels->managementCalls, (std::vector<std::string>{"designateProtectedFallback CM-f", "select CM-f"}));
    EXPECT_EQ(ledger->state().fallbackReservationBytes, GiB) << "the ledger holds the fallback's envelope";
    // The Session worker learns of the new reservation outside it.
    EXPECT_EQ(sessionWorker->calls().back(), "configureExternalMemoryHeadroom " + std::to_string(GiB));
    onMain([&] {
        EXPECT_EQ(model->loadedModelIDs(), std::set<std::string>{"CM-f"});
        EXPECT_EQ(model->loadedModelID(), "CM-f");
        EXPECT_EQ(model->runtimeStatus(), RuntimeStatus::ready);
        EXPECT_EQ(model->activeModelManagementOperations(), 0);
    });
}

TEST_F(WorkspaceProtectedFallbackTests, ADesignationBesideAnotherSelectionLeavesThePresentedModel) {
    CuratedModel other = localModels->addInstalled("CM-o", "r1");
    localModels->selected = other;
    designate(fallback);
    EXPECT_EQ(status(), ProtectedFallbackStatus::protectedModel("CM-f"));
    // There is no "select" entry, because the library already has a selection and the designation
    // must not replace it.
    EXPECT_EQ(localModels->managementCalls, (std::vector<std::string>{"designateProtectedFallback CM-f"}));
    onMain([&] {
        // The runtime has loaded the fallback, but the model leaves its own record of loaded
        // models alone while another model is selected.
        EXPECT_TRUE(model->loadedModelIDs().empty());
        EXPECT_EQ(model->runtimeStatus(), RuntimeStatus::available);
    });
}

TEST_F(WorkspaceProtectedFallbackTests, AFailedDesignationReleasesTheSharedWorkerAndReports) {
    struct Row {
        const char* name;
        std::function<void(WorkspaceProtectedFallbackTests&, CuratedModel&)> arrange;
        // With the load refused this is 2, for configureFallback and load, and the release makes 3
        // calls in all.
        std::size_t runtimeCalls;  // before the release
    };
    const std::vector<Row> rows = {
        {"no revision", [](auto&, CuratedModel& m) { m.revision.reset(); }, 0},
        {"another model confirmed",
         [](auto& t, CuratedModel&) {
             // Starts from the default reply and alters one command, so the steps before it
             // succeed as usual.
             t.shared->respond = [](const Call& call) {
                 auto event = ScriptedRuntimeServing::defaultReply(call);
                 // The command succeeds but names a different model, and that mismatch alone must
                 // fail the designation.
                 if (call.name == "configureFallback") event.text = "CM-x";
                 return event;
             };
         },
         1},
        {"load refused",
         [](auto& t, CuratedModel&) {
             t.shared->respond = [](const Call& call) {
                 auto event = ScriptedRuntimeServing::defaultReply(call);
                 if (call.name == "load") event.kind = RuntimeEventKind::failed;
                 return event;
             };
         },
         2},
    };
    for (const Row& row : rows) {
        makeWorkers();
        // A copy, so removing the revision does not change the fixture's fallback.
        CuratedModel chosen = fallback;
        row.arrange(*this, chosen);
        designate(chosen);
        EXPECT_EQ(status(), ProtectedFallbackStatus::unavailable("CM-f", invalidEventText())) << row.name;
        EXPECT_EQ(banner(), protectFailed + invalidEventText()) << row.name;
        // Stops the test on a wrong count, because back() on the next line needs at least one
        // call.
        ASSERT_EQ(shared->calls().size(), row.runtimeCalls + 1) << row.name;
        EXPECT_EQ(shared->calls().back(), "terminateWorkerAndWait") << row.name;
        // The library is not told until the load has succeeded, so a failure leaves nothing there
        // to undo.
        EXPECT_TRUE(localModels->managementCalls.empty()) << row.name;
        EXPECT_EQ(ledger->state().fallbackReservationBytes, 0u) << row.name << ": the release clears the reservation";
    }
}

TEST_F(WorkspaceProtectedFallbackTests, AnUnconfirmedReleaseBlocksTheNextDesignationUntilItSucceeds) {
    // Names the fallback in the library, which is where the unavailable status takes "CM-f" from,
    // since nothing has been designated yet.
    localModels->protectedFallback = fallback;
    shared->terminationConfirmed = false;
    // An exit that is not confirmed returns false and leaves the cleanup pending, because memory
    // that may still be in use cannot be handed out again.
    EXPECT_FALSE(run(model->releaseSharedFallbackWorker()));
    onMain([&] {
        EXPECT_TRUE(model->sharedRuntimeCleanupPending());
        EXPECT_EQ(model->runtimeStatus(), RuntimeStatus::unavailable);
        EXPECT_EQ(model->protectedFallbackStatus(), ProtectedFallbackStatus::unavailable("CM-f", retainedReservation));
    });

    designate(fallback);
    // The pending cleanup is retried first, and once more by the failure path.
    EXPECT_EQ(shared->calls(), (std::vector<std::string>(3, "terminateWorkerAndWait")));
    const std::string unconfirmed = SessionWorkerLifecycleError().description();
    EXPECT_EQ(status(), ProtectedFallbackStatus::unavailable("CM-f", unconfirmed));
    EXPECT_EQ(banner(), protectFailed + unconfirmed);

    // Once the exit can be confirmed, the same request clears the pending cleanup and goes on to
    // protect the model.
    shared->terminationConfirmed = true;
    designate(fallback);
    EXPECT_EQ(status(), ProtectedFallbackStatus::protectedModel("CM-f"));
    onMain([&] { EXPECT_FALSE(model->sharedRuntimeCleanupPending()); });
}

TEST_F(WorkspaceProtectedFallbackTests, RestoringProtectsTheInstalledFallbackWithoutTouchingTheLibrary) {
    // The library names the fallback both times; the rounds differ only in whether it is also the
    // selected model.
    for (const bool selected : {true, false}) {
        makeWorkers();
        localModels->protectedFallback = fallback;
        if (selected) localModels->selected = fallback;
        run(model->restoreProtectedFallbackConfiguration());
        EXPECT_EQ(status(), ProtectedFallbackStatus::protectedModel("CM-f")) << selected;
        EXPECT_EQ(shared->calls(), (std::vector<std::string>{"configureFallback CM-f r1", "load CM-f r1", "configureModelRetention CM-f r1 keep"}))
            << selected;
        EXPECT_TRUE(localModels->managementCalls.empty()) << selected;
        EXPECT_EQ(ledger->state().fallbackReservationBytes, GiB) << selected;
        onMain([&] {
            EXPECT_EQ(model->loadedModelIDs(), std::set<std::string>{"CM-f"}) << selected;
            // The fallback counts as loaded in both rounds, but it is the presented model only
            // when the library selects it.
            EXPECT_EQ(model->loadedModelID(), selected ? std::optional<std::string>("CM-f") : std::nullopt) << selected;
            // Restoring leaves the runtime status as it was, whereas a designation that becomes
            // the selection sets it to ready.
            EXPECT_EQ(model->runtimeStatus(), RuntimeStatus::available) << selected;
        });
    }
}

TEST_F(WorkspaceProtectedFallbackTests, AFailedRestoreReleasesTheSharedWorkerAndRethrows) {
    localModels->protectedFallback = fallback;
    shared->respond = [](const Call& call) {
        auto event = ScriptedRuntimeServing::defaultReply(call);
        if (call.name == "load") event.kind = RuntimeEventKind::failed;
        return event;
    };
    // A failed restore reaches the caller as an exception, while a failed designation is shown in
    // the banner.
    EXPECT_THROW(run(model->restoreProtectedFallbackConfiguration()), RuntimeClientError);
    EXPECT_EQ(shared->calls(), (std::vector<std::string>{"configureFallback CM-f r1", "load CM-f r1", "terminateWorkerAndWait"}));
    EXPECT_EQ(status(), ProtectedFallbackStatus::unavailable("CM-f", invalidEventText()));
    EXPECT_EQ(banner(), std::nullopt) << "the caller reports";
    EXPECT_EQ(ledger->state().fallbackReservationBytes, 0u);
}

TEST_F(WorkspaceProtectedFallbackTests, RestoringWithoutAFallbackToProtectReleasesOrClears) {
    // Worker arrangement: the shared fallback worker goes; an unconfirmed exit is an error.
    run(model->restoreProtectedFallbackConfiguration());
    // The worker is terminated even though no fallback is named, so none can be left over holding
    // memory.
    EXPECT_EQ(shared->calls(), (std::vector<std::string>{"terminateWorkerAndWait"}));
    EXPECT_EQ(status(), ProtectedFallbackStatus::notConfigured());
    shared->terminationConfirmed = false;
    EXPECT_THROW(run(model->restoreProtectedFallbackConfiguration()), SessionWorkerLifecycleError);

    // Shared arrangement, caching off: the runtime's fallback is cleared and must answer "none".
    makeShared();
    // Set after makeShared(), which resets the library. A fallback is named, but with caching off
    // there is nothing to protect.
    localModels->protectedFallback = fallback;
    localModels->caching = false;
    run(model->restoreProtectedFallbackConfiguration());
    // The dashes stand for an absent model and revision: the same command that sets the fallback
    // also clears it.
    EXPECT_EQ(shared->calls(), (std::vector<std::string>{"configureFallback - -"}));
    EXPECT_EQ(status(), ProtectedFallbackStatus::notConfigured());
    shared->respond = [](const Call& call) {
        auto event = ScriptedRuntimeServing::defaultReply(call);
        // Answering a clear with a model's name means the runtime still holds a fallback, so the
        // restore must fail.
        event.text = "CM-f";
        return event;
    };
    EXPECT_THROW(run(model->restoreProtectedFallbackConfiguration()), RuntimeClientError);
}

TEST_F(WorkspaceProtectedFallbackTests, TheSharedArrangementProtectsWithoutALedger) {
    makeShared();
    designate(fallback);
    EXPECT_EQ(status(), ProtectedFallbackStatus::protectedModel("CM-f"));
    // Without a ledger the runtime is first given the whole budget, 4 GiB in bytes, and the usual
    // three steps follow.
    EXPECT_EQ(shared->calls(), (std::vector<std::string>{"configureMemory " + std::to_string(4 * GiB), "configureFallback CM-f r1",
                                                         "load CM-f r1", "configureModelRetention CM-f r1 keep"}));
}

}  // namespace
}  // namespace korvel
