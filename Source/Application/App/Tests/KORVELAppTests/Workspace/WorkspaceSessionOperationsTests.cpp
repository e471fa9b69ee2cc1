/*
 * Covers creating, pinning, archiving and searching Sessions in a workspace whose creation feature
 * is on. Each test seeds the observable state inside onMain, calls the model, and then checks the
 * state, the repository's call log or the calls a scripted worker received. Work the model queues
 * runs only when a test drives the executor, so saves and worker calls are checked after it has
 * been run or its clock advanced. The archiving tests also fix the order in which a running
 * request and its worker are wound down.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Support/ScriptedRuntimeServing.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using test::sampleSession;
using test::ScriptedRuntimeServing;

// Builds a catalogue in which each given feature is both enabled and implemented. Features that
// are not listed have no record at all.
FeatureCatalogue catalogueWith(std::vector<FeatureID> ids) {
    FeatureCatalogue catalogue;
    for (auto& id : ids) {
        FeatureRecord record;
        record.id = std::move(id);
        record.enabled = true;
        record.availability = FeatureRecord::Availability::implemented;
        catalogue.features.push_back(record);
    }
    return catalogue;
}

// A loaded workspace where Session creation is enabled, "CM-local" is the preferred model and
// a valid default Client target exists.
class WorkspaceSessionOperationsTests : public ::testing::Test, public test::WorkspaceFixture {
public:
    ProviderConnection connection;

    void SetUp() override {
        localModels->preferred = localModels->addInstalled("CM-local", "rev-1");
        connection.id = UUID::random();
        connection.version = UUID::random();
        connection.enabled = true;
        // One model is on and one is off, so a test can make the default target unusable by
        // changing only its model ID.
        connection.models = {{"gpt-on", true}, {"gpt-off", false}};
        providers->connections[connection.id] = connection;
        // The default target carries no version. A version on a new Session must therefore have
        // come from the connection.
        providers->defaultTargetValue = KORVELProviderTarget{connection.id, "gpt-on", std::nullopt};
        auto c = collaborators();
        auto& m = make(std::move(c));
        onMain([&] {
            m.isSessionStoreLoaded.set(true);
            m.didLoadSessionStoreSuccessfully.set(true);
            m.featureCatalogue.set(catalogueWith({FeatureID::sessionCreate}));
            m.buildProfile.set(TessaryDevelopmentBuildProfile{});
        });
    }

    KORVELSession created() {
        auto id = onMain([&] { return model->createSession(true); });
        EXPECT_TRUE(id.has_value());
        return *onMain([&] { return model->session(id); });
    }
    // Runs queued work first so that pending saves reach the log, then counts the entries that
    // begin with "save session". The count covers the whole test so far, so later checks compare
    // it with an earlier value.
    std::size_t saves() {
        executor.runUntilIdle();
        std::size_t n = 0;
        for (const auto& call : repository->calls()) n += call.rfind("save session", 0) == 0 ? 1 : 0;
        return n;
    }
};

TEST_F(WorkspaceSessionOperationsTests, NewSessionsTakeTheFirstFreeTitle) {
    // Titles are compared with case. "New Session" and "New Session 3" are taken, but "new session
    // 2" does not block "New Session 2", so the gap at 2 is filled.
    onMain([&] { model->sessions.set({sampleSession("New Session", Date{1}), sampleSession("New Session 3", Date{1}),
                                      sampleSession("new session 2", Date{1})}); });
    EXPECT_EQ(created().title, "New Session 2");
    // The list is replaced, and the lower-case title leaves even the plain "New Session" free.
    onMain([&] { model->sessions.set({sampleSession("new session", Date{1})}); });
    EXPECT_EQ(created().title, "New Session");
}

TEST_F(WorkspaceSessionOperationsTests, ANewSessionGetsThePreferredModelAndAValidDefaultTarget) {
    const KORVELSession session = created();
    EXPECT_EQ(session.selectedModelID, "CM-local");
    EXPECT_EQ(session.selectedModelRevision, "rev-1");
    ASSERT_TRUE(session.providerTarget.has_value());
    // The version is the connection's own, although the default target had none.
    EXPECT_EQ(*session.providerTarget, (KORVELProviderTarget{connection.id, "gpt-on", connection.version}));
    EXPECT_EQ(session.createdAt, clock);
    // A new Session goes to the front of the list and becomes the selected one.
    onMain([&] {
        EXPECT_EQ(model->sessions().front().id, session.id);
        EXPECT_EQ(model->selectedSessionID(), session.id);
    });
    EXPECT_EQ(saves(), 1u);
}

TEST_F(WorkspaceSessionOperationsTests, NoClientTargetUnlessTheDefaultIsUsable) {
    struct Row {
        const char* name;
        std::function<void(WorkspaceSessionOperationsTests&)> spoil;
    };
    const std::vector<Row> rows = {
        {"Private Mode", [](auto& t) { t.privateMode->enabled = true; }},
        {"disabled model", [](auto& t) { t.providers->defaultTargetValue->modelID = "gpt-off"; }},
        {"disabled connection", [](auto& t) { t.providers->connections.begin()->second.enabled = false; }},
        {"unknown connection", [](auto& t) { t.providers->connections.clear(); }},
    };
    for (const auto& row : rows) {
        // Rows spoil shared doubles, so everything they touch is put back first. Assigning the
        // whole connection restores both a disabled one and one that was removed from the map.
        privateMode->enabled = false;
        providers->connections[connection.id] = connection;
        providers->defaultTargetValue = KORVELProviderTarget{connection.id, "gpt-on", std::nullopt};
        row.spoil(*this);
        const KORVELSession session = created();
        EXPECT_FALSE(session.providerTarget.has_value()) << row.name;
        // Losing the Client target must not cost the Session its local model.
        EXPECT_EQ(session.selectedModelID, "CM-local") << row.name;
    }
}

TEST_F(WorkspaceSessionOperationsTests, CreationNeedsTheFeature) {
    onMain([&] {
        // An empty catalogue has no record for Session creation, so the call returns nothing, sets
        // the configuration error and leaves both list and repository untouched.
        model->featureCatalogue.set(FeatureCatalogue{});
        EXPECT_EQ(model->createSession(true), std::nullopt);
        EXPECT_EQ(model->configurationError(),
                  "Session creation is unavailable because the active build feature policy is invalid or disabled.");
        EXPECT_TRUE(model->sessions().empty());
    });
    EXPECT_EQ(saves(), 0u);
}

TEST_F(WorkspaceSessionOperationsTests, PinningAndArchivingKeepArchivedSessionsUnpinned) {
    KORVELSession pinned = sampleSession("Pinned", Date{1});
    pinned.isPinned = true;
    onMain([&] { model->sessions.set({pinned}); });
    onMain([&] { model->archive(pinned.id); });
    // Archiving is one write, even though it also has to clear the pin.
    const std::size_t afterArchive = saves();
    EXPECT_EQ(afterArchive, 1u);
    onMain([&] { model->togglePin(pinned.id); });
    EXPECT_EQ(saves(), afterArchive) << "an archived Session is never pinned";
    onMain([&] { model->unarchive(pinned.id); });
    onMain([&] {
        const auto session = *model->session(pinned.id);
        EXPECT_FALSE(session.isArchived);
        // The pin does not come back with the Session: archiving dropped it, and the toggle in
        // between did nothing.
        EXPECT_FALSE(session.isPinned);
        // Unarchiving also selects the Session.
        EXPECT_EQ(model->selectedSessionID(), pinned.id);
    });
    const std::size_t afterUnarchive = saves();
    onMain([&] { model->unarchive(pinned.id); });
    EXPECT_EQ(saves(), afterUnarchive) << "not archived: nothing written";
}

TEST_F(WorkspaceSessionOperationsTests, ArchivingTheSelectedSessionSelectsTheBestMatch) {
    KORVELSession selected = sampleSession("Plan trip", Date{50});
    KORVELSession newer = sampleSession("Trip notes", Date{40});
    KORVELSession pinned = sampleSession("Old trip", Date{10});
    pinned.isPinned = true;
    KORVELSession unrelated = sampleSession("Groceries", Date{60});
    onMain([&] {
        // The search text matches three titles once it is trimmed and its case ignored.
        // "Groceries" has the latest date, 60, but does not match and so is never picked while
        // that search is set.
        model->sessions.set({selected, newer, pinned, unrelated});
        model->sessionSearchText.set("  TRIP ");
        model->selectedSessionID.set(selected.id);
        model->archive(selected.id);
        // The pinned match wins with date 10 over the unpinned one with date 40.
        EXPECT_EQ(model->selectedSessionID(), pinned.id) << "pinned first";
        model->archive(pinned.id);
        EXPECT_EQ(model->selectedSessionID(), newer.id);
        model->sessionSearchText.set("nothing");
        model->archive(newer.id);
        // With no match left the selection is cleared, although "Groceries" is still there
        // unarchived.
        EXPECT_EQ(model->selectedSessionID(), std::nullopt);
        model->selectedSessionID.set(unrelated.id);
        model->sessions.modify([&](auto& list) { list.push_back(sampleSession("Other", Date{1})); });
        model->archive(model->sessions().back().id);
        EXPECT_EQ(model->selectedSessionID(), unrelated.id) << "another selection is left alone";
    });
}

TEST_F(WorkspaceSessionOperationsTests, ArchivingUnderAHardStopIsRefused) {
    KORVELSession session = sampleSession("S", Date{1});
    onMain([&] {
        model->sessions.set({session});
        // Membership in this set is what blocks archiving. The refusal must come before any
        // change, so the Session stays unarchived and nothing is saved.
        model->confirmedExitDeactivationSessionIDs.set({session.id});
        model->archive(session.id);
        EXPECT_EQ(model->errorMessage(), "Wait for Nemotron's worker release before archiving this Session.");
        EXPECT_FALSE(model->session(session.id)->isArchived);
    });
    EXPECT_EQ(saves(), 0u);
}

TEST_F(WorkspaceSessionOperationsTests, ArchivingStopsTheRequestDropsQueuedWorkThenReleasesTheWorker) {
    KORVELSession session = sampleSession("S", Date{1});
    session.selectedModelID = "CM-local";
    const UUID requestID = UUID::random();
    auto worker = std::make_shared<ScriptedRuntimeServing>();
    onMain([&] {
        model->sessions.set({session});
        model->sessionRuntimeClients.set({{session.id, worker}});
        // A request ID for the Session makes it count as busy, so archiving has to stop that
        // request before it may release the worker.
        model->generationRequestIDsBySession.set({{session.id, requestID}});
        model->archive(session.id);
        EXPECT_TRUE(model->stoppingRequestSessionIDs().contains(session.id));
    });
    executor.runUntilIdle();
    // The worker stays while the request has not ended; 3 s later the Hard Stop ends it.
    executor.advance(std::chrono::milliseconds(2990));
    // At 2990 ms the worker must still be alive; the next 10 ms complete the 3000 ms wait.
    EXPECT_EQ(worker->count("terminateWorkerAndWait"), 0u);
    executor.advance(std::chrono::milliseconds(10));
    test::driveUntil(executor, [&] { return worker->count("terminateWorkerAndWait") == 1; });
    // The whole log is compared, so the order is part of the contract: the request is cancelled by
    // its own ID, queued work is dropped by Session ID, and the worker ends last. An extra call
    // would fail the test too.
    EXPECT_EQ(worker->calls(), (std::vector<std::string>{"cancel " + requestID.uuidString(),
                                                         "invalidateQueuedRequests " + session.id.uuidString(), "terminateWorkerAndWait"}));
}

TEST_F(WorkspaceSessionOperationsTests, ArchivingALoadingSessionLeavesItsWorkerToThePreparationStop) {
    KORVELSession session = sampleSession("S", Date{1});
    session.selectedModelID = "CM-local";
    auto worker = std::make_shared<ScriptedRuntimeServing>();
    onMain([&] {
        model->sessions.set({session});
        model->sessionRuntimeClients.set({{session.id, worker}});
        // The Session is loading but has no request ID, so there is nothing to cancel or
        // invalidate.
        model->loadingSessionIDs.set({session.id});
        model->archive(session.id);
    });
    executor.runUntilIdle();
    // Exactly one termination is expected: archiving must not add a second release to the one made
    // by the preparation stop.
    EXPECT_EQ(worker->calls(), (std::vector<std::string>{"terminateWorkerAndWait"}));
    onMain([&] {
        EXPECT_TRUE(model->session(session.id)->isArchived);
        EXPECT_FALSE(model->isRequestActive(session.id));
    });
}

TEST_F(WorkspaceSessionOperationsTests, SearchIgnoresCaseAndSurroundingSpace) {
    onMain([&] {
        model->sessions.set({sampleSession("Straße nach Köln", Date{1}), sampleSession("ÉCOLE", Date{2}), sampleSession("Other", Date{3})});
        // "köln" must find "Köln" and "école" must find "ÉCOLE", so folding only ASCII letters
        // would fail here. The trailing newline counts as surrounding space.
        EXPECT_EQ(model->filteredSessions(false, "  köln\n").size(), 1u);
        EXPECT_EQ(model->filteredSessions(false, "école").size(), 1u);
        // An empty search filters nothing out.
        EXPECT_EQ(model->filteredSessions(false, "").size(), 3u);
        EXPECT_EQ(model->filteredSessions(true, "").size(), 0u);
    });
}

}  // namespace
}  // namespace korvel
