/*
 * Checks what choosing a Local model for a Session does to the stored choice and to the Session's
 * worker. SetUp builds a model with one scripted worker, and the helpers then make the choice on
 * the main executor and read back the result. An accepted choice is stored at once, while the
 * worker reset it may cause goes on in the executor, so tests either hold the worker's termination
 * to look at the middle or drain the executor to see the end. Refused choices are compared with a
 * copy taken beforehand.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Support/WorkerFactory.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using test::sampleSession;

// Compared whole with the model's error text, so the two wordings have to change together.
constexpr std::string_view unconfirmedExit =
    "KORVEL could not confirm that this Session's Local worker exited. The Session remains unavailable, and KORVEL did not start "
    "a replacement worker.";

// A loaded workspace in the worker arrangement; "CM-a" (rev-1) and "CM-b" (rev-1) are installed,
// and Session `session` selects "CM-a" with a worker of its own.
class WorkspaceModelSelectionTests : public ::testing::Test, public test::WorkspaceFixture {
public:
    test::WorkerFactory workers;
    CuratedModel modelA, modelB;
    // Built once per test. A repeated SetUp rewrites only the two selection fields, so the rows of
    // a table share one Session id.
    KORVELSession session = sampleSession("S", Date{1});
    std::shared_ptr<test::ScriptedRuntimeServing> worker;

    // Also starts each row of a table afresh.
    void SetUp() override {
        // Lets work queued by the previous row's model finish before that model is replaced. On
        // the first call there is no model yet, hence the test for null.
        if (model) executor.runUntilIdle();
        localModels->catalogueValue.reset();
        localModels->installed.clear();
        modelA = localModels->addInstalled("CM-a", "rev-1");
        modelB = localModels->addInstalled("CM-b", "rev-1");
        session.selectedModelID = "CM-a";
        session.selectedModelRevision = "rev-1";
        auto c = collaborators();
        // The factory has to be in the collaborators before the model is made; it is what gives
        // each Session a worker of its own.
        c.sessionRuntimeClientFactory = workers.factory();
        make(std::move(c));
        // Prepared before the runtimeClientFor call below, so that the client the model obtains is
        // this scripted worker and its calls can be counted.
        worker = workers.prepare(session.id);
        onMain([&] {
            model->isSessionStoreLoaded.set(true);
            model->didLoadSessionStoreSuccessfully.set(true);
            model->runtimeStatus.set(RuntimeStatus::available);
            model->sessions.set({session});
            (void)model->runtimeClientFor(session.id);
        });
    }

    // The result says only whether the choice was accepted. A worker reset may still be running
    // when it returns true.
    bool select(const CuratedModel& chosen) {
        return onMain([&] { return model->selectLocalModel(chosen, session.id); });
    }
    // Returns a copy, and dereferences without a check, so the Session must still be in the
    // model's list.
    KORVELSession stored() { return *onMain([&] { return model->session(session.id); }); }
    // Drains the executor first, so that queued saves are counted. A reset in progress moves on as
    // well, which makes this unfit for looking at a halfway state.
    std::size_t saves() {
        executor.runUntilIdle();
        std::size_t n = 0;
        for (const auto& call : repository->calls()) n += call == "save session " + session.id.uuidString() ? 1 : 0;
        return n;
    }
};

// Choosing CM-a rev-1 again is accepted and saved once, but the worker keeps running.
TEST_F(WorkspaceModelSelectionTests, TheSameModelAndRevisionKeepsTheWorker) {
    EXPECT_TRUE(select(modelA));
    executor.runUntilIdle();
    EXPECT_EQ(worker->count("terminateWorkerAndWait"), 0u);
    EXPECT_EQ(saves(), 1u);
    onMain([&] {
        EXPECT_TRUE(model->sessionRuntimeClients().contains(session.id));
        // A reset leaves a status entry for the Session, so having none shows that no reset took
        // place.
        EXPECT_FALSE(model->runtimeStatusesBySession().contains(session.id));
    });
}

// Both rows choose CM-a rev-1, and each differs from it in one respect: a provider target that is
// set, or a stored revision of rev-0. Either is enough to count as a change.
TEST_F(WorkspaceModelSelectionTests, AChangedChoiceResetsTheWorkerAsAModelManagementOperation) {
    struct Row {
        const char* name;
        std::function<void(KORVELSession&)> arrange;
    };
    const std::vector<Row> rows = {
        {"Client Session choosing its old Local model",
         [](KORVELSession& s) { s.providerTarget = KORVELProviderTarget{UUID::random(), "gpt", std::nullopt}; }},
        {"other revision", [](KORVELSession& s) { s.selectedModelRevision = "rev-0"; }},
    };
    for (const Row& row : rows) {
        SetUp();
        KORVELSession edited = session;
        row.arrange(edited);
        onMain([&] { model->sessions.set({edited}); });
        // Must be in place before the choice is made. It stops the reset at the worker's
        // termination, so the state in between can be checked.
        auto gate = worker->hold("terminateWorkerAndWait");
        EXPECT_TRUE(select(modelA)) << row.name;
        onMain([&] {
            EXPECT_TRUE(model->resettingSessionWorkerIDs().contains(session.id)) << row.name;
            EXPECT_EQ(model->runtimeStatusFor(session.id), RuntimeStatus::checking) << row.name;
            EXPECT_EQ(model->activeModelManagementOperations(), 1) << row.name;
        });
        // The new choice is already stored although the worker has not yet exited.
        EXPECT_FALSE(stored().providerTarget.has_value()) << row.name;
        EXPECT_EQ(stored().selectedModelRevision, "rev-1") << row.name;

        gate.succeed({});
        executor.runUntilIdle();
        EXPECT_EQ(worker->count("terminateWorkerAndWait"), 1u) << row.name;
        // After a confirmed exit the old client is gone and the Session is available again, with
        // the operation count back from 1 to 0.
        onMain([&] {
            EXPECT_FALSE(model->resettingSessionWorkerIDs().contains(session.id)) << row.name;
            EXPECT_EQ(model->runtimeStatusesBySession().at(session.id), RuntimeStatus::available) << row.name;
            EXPECT_FALSE(model->sessionRuntimeClients().contains(session.id)) << row.name;
            EXPECT_EQ(model->activeModelManagementOperations(), 0) << row.name;
            EXPECT_EQ(model->errorMessage(), std::nullopt) << row.name;
        });
    }
}

// The worker answers the termination request without confirming its exit. The reset still ends,
// but as unavailable and with an error text.
TEST_F(WorkspaceModelSelectionTests, AnUnconfirmedResetLeavesTheSessionUnavailable) {
    worker->terminationConfirmed = false;
    EXPECT_TRUE(select(modelB));
    executor.runUntilIdle();
    onMain([&] {
        EXPECT_EQ(model->runtimeStatusesBySession().at(session.id), RuntimeStatus::unavailable);
        EXPECT_FALSE(model->resettingSessionWorkerIDs().contains(session.id));
        EXPECT_EQ(model->errorMessage(), unconfirmedExit);
    });
    EXPECT_EQ(stored().selectedModelID, "CM-b") << "the choice itself stands";
}

TEST_F(WorkspaceModelSelectionTests, ARefusedSelectionChangesNothing) {
    struct Row {
        const char* name;
        std::function<void(WorkspaceModelSelectionTests&)> arrange;
    };
    // Each row reaches the model through the fixture it is passed, because SetUp replaces the
    // model between rows.
    const std::vector<Row> rows = {
        {"not installed", [](auto& t) { t.localModels->installed.erase("CM-b"); }},
        {"disabled", [](auto& t) { t.localModels->disabled.insert("CM-b"); }},
        {"active request",
         [](auto& t) { t.model->generationRequestIDsBySession.modify([&](auto& map) { map[t.session.id] = UUID::random(); }); }},
        {"worker being reset", [](auto& t) { t.model->resettingSessionWorkerIDs.set({t.session.id}); }},
        {"archived", [](auto& t) { t.model->sessions.modify([](auto& list) { list.front().isArchived = true; }); }},
        {"factory reset", [](auto& t) { t.model->isFactoryResetInProgress.set(true); }},
        {"persistence gate", [](auto& t) { t.model->isDataMaintenanceInProgress.set(true); }},
    };
    for (const Row& row : rows) {
        SetUp();
        // SetUp empties the installed models but not this set, so CM-b would stay disabled in the
        // rows after "disabled".
        localModels->disabled.clear();
        onMain([&] { row.arrange(*this); });
        // Taken after the row is arranged, since "archived" edits the stored Session itself and an
        // earlier copy would differ by that flag.
        const KORVELSession before = stored();
        EXPECT_FALSE(select(modelB)) << row.name;
        executor.runUntilIdle();
        EXPECT_EQ(stored(), before) << row.name;
        EXPECT_EQ(saves(), 0u) << row.name;
        EXPECT_EQ(worker->count("terminateWorkerAndWait"), 0u) << row.name;
        onMain([&] { EXPECT_EQ(model->activeModelManagementOperations(), 0) << row.name; });
    }
    // The last row leaves the maintenance flag set, which alone would refuse the choice. A new
    // model leaves the unknown id as the only reason.
    SetUp();
    EXPECT_FALSE(onMain([&] { return model->selectLocalModel(modelB, UUID::random()); })) << "unknown Session";
}

// Here one shared client takes the place of the factory. Moving from CM-a to CM-b then marks no
// worker as resetting and makes no call on the client.
TEST_F(WorkspaceModelSelectionTests, WithoutSessionWorkersTheChoiceIsOnlyStored) {
    auto shared = std::make_shared<test::ScriptedRuntimeServing>();
    auto c = collaborators();
    c.runtimeClient = shared;
    auto& single = make(std::move(c));
    onMain([&] {
        single.isSessionStoreLoaded.set(true);
        single.didLoadSessionStoreSuccessfully.set(true);
        single.sessions.set({session});
        EXPECT_TRUE(single.selectLocalModel(modelB, session.id));
        EXPECT_TRUE(single.resettingSessionWorkerIDs().empty());
    });
    executor.runUntilIdle();
    EXPECT_TRUE(shared->calls().empty());
    EXPECT_EQ(stored().selectedModelID, "CM-b");
}

}  // namespace
}  // namespace korvel
