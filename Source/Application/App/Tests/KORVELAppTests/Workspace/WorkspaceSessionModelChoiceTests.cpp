/*
 * Checks when the workspace lets a Session change its model and where the change lands. A choice
 * enters through selectSessionModel together with a companion: if the companion does not own the
 * Session, the Session record changes, otherwise the choice is handed to the companion. SetUp
 * seeds the model through onMain, and the canSelect, select and stored helpers go through onMain
 * as well. Tests alter the shared doubles between calls, so the order of steps inside a test
 * matters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Support/CompanionDoubles.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using test::sampleSession;

// A loaded workspace with "CM-a" and "CM-b" installed (rev-1), an enabled connection offering
// "gpt", and a Local Session on "CM-a". The companion double owns no Session unless told.
class WorkspaceSessionModelChoiceTests : public ::testing::Test, public test::WorkspaceFixture {
public:
    std::shared_ptr<test::RecordingCompanion> companion = std::make_shared<test::RecordingCompanion>();
    KORVELSession session = sampleSession("S", Date{1});
    ProviderConnection connection;

    void SetUp() override {
        (void)localModels->addInstalled("CM-a", "rev-1");
        (void)localModels->addInstalled("CM-b", "rev-1");
        session.selectedModelID = "CM-a";
        session.selectedModelRevision = "rev-1";
        connection.id = UUID::random();
        connection.version = UUID::random();
        connection.name = "Lab";
        connection.enabled = true;
        connection.models = {ProviderModelChoice{.id = "gpt", .enabled = true}};
        providers->connections[connection.id] = connection;
        auto c = collaborators();
        // One object fills both companion collaborators and is also the argument of canSelect and
        // select, so a test sets ownership and refusal in one place.
        c.companionDesktopState = companion;
        c.companionModelChoice = companion;
        auto& m = make(std::move(c));
        onMain([&] {
            // The loaded state is set by hand, so no store load has to run first.
            m.isSessionStoreLoaded.set(true);
            m.didLoadSessionStoreSuccessfully.set(true);
            m.sessions.set({session});
        });
    }

    bool canSelect() { return onMain([&] { return model->canSelectSessionModel(session.id, *companion); }); }
    bool select(const CompanionModelChoice& choice) {
        return onMain([&] { return model->selectSessionModel(choice, session.id, *companion); });
    }
    // Dereferences the lookup, so the Session must still be in the list. The result is a copy that
    // can be checked outside onMain.
    KORVELSession stored() { return *onMain([&] { return model->session(session.id); }); }
};

TEST_F(WorkspaceSessionModelChoiceTests, RefusesUnknownArchivedAndBusySessions) {
    EXPECT_TRUE(canSelect());
    struct Row {
        const char* name;
        std::function<void()> arrange;
    };
    const std::vector<Row> rows{
        {"archived",
         [&] {
             KORVELSession archived = session;
             archived.isArchived = true;
             model->sessions.set({archived});
         }},
        {"request active", [&] { model->loadingSessionIDs.modify([&](auto& ids) { ids.insert(session.id); }); }},
        {"unknown", [&] { model->sessions.set({}); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both pieces of state are reset before a row changes one of them. Otherwise the loading
        // ID from "request active" would still be set in "unknown", which could then be refused
        // for the wrong reason.
        onMain([&] {
            model->sessions.set({session});
            model->loadingSessionIDs.set({});
            row.arrange();
        });
        EXPECT_FALSE(canSelect());
        EXPECT_FALSE(select(CompanionModelChoice::local("CM-b", "rev-1")));
    }
}

TEST_F(WorkspaceSessionModelChoiceTests, ALocalChoiceNeedsTheExactInstalledRevision) {
    // "CM-b" is installed, but only as rev-1, so a matching ID alone is not enough.
    EXPECT_FALSE(select(CompanionModelChoice::local("CM-b", "rev-2")));
    EXPECT_FALSE(select(CompanionModelChoice::local("CM-unknown", "rev-1")));
    // The refused choices must leave no partial change behind.
    EXPECT_EQ(stored().selectedModelID, "CM-a");
    EXPECT_TRUE(select(CompanionModelChoice::local("CM-b", "rev-1")));
    EXPECT_EQ(stored().selectedModelID, "CM-b");
    EXPECT_EQ(stored().selectedModelRevision, "rev-1");
    EXPECT_TRUE(companion->selectedChoices.empty());
}

TEST_F(WorkspaceSessionModelChoiceTests, AClientChoiceBindsTheConnectionsCurrentVersion) {
    EXPECT_FALSE(select(CompanionModelChoice::provider(connection.id, "other")));
    EXPECT_FALSE(stored().providerTarget);
    EXPECT_TRUE(select(CompanionModelChoice::provider(connection.id, "gpt")));
    ASSERT_TRUE(stored().providerTarget);
    EXPECT_EQ(stored().providerTarget->modelID, "gpt");
    // The choice names only a connection and a model; the version is filled in from the stored
    // connection.
    EXPECT_EQ(stored().providerTarget->configurationVersion, connection.version);

    privateMode->enabled = true;
    // The same choice was accepted above, so Private Mode alone accounts for this refusal.
    EXPECT_FALSE(select(CompanionModelChoice::provider(connection.id, "gpt")));
}

TEST_F(WorkspaceSessionModelChoiceTests, ASessionTheCompanionOwnsChangesThroughTheCharactersChoice) {
    companion->ownedSession = session.id;
    companion->selectionIssue = "End the current call before changing its model.";
    // A selection issue refuses the choice before it reaches the companion, which is why the list
    // below stays empty.
    EXPECT_FALSE(canSelect());
    EXPECT_FALSE(select(CompanionModelChoice::local("CM-b", "rev-1")));
    EXPECT_TRUE(companion->selectedChoices.empty());

    companion->selectionIssue.reset();
    EXPECT_TRUE(canSelect());
    EXPECT_TRUE(select(CompanionModelChoice::local("CM-b", "rev-1")));
    ASSERT_EQ(companion->selectedChoices.size(), 1u);
    EXPECT_EQ(companion->selectedChoices[0], CompanionModelChoice::local("CM-b", "rev-1"));
    // The companion applies the choice; the Session is not changed directly.
    EXPECT_EQ(stored().selectedModelID, "CM-a");
    companion->acceptsCompanionModel = false;
    // No issue is set here, yet the companion declines the choice, and select has to report that
    // as false.
    EXPECT_FALSE(select(CompanionModelChoice::local("CM-b", "rev-1")));

    // Another Session is not the companion's: a call in the companion does not lock it.
    companion->ownedSession = UUID::random();
    companion->selectionIssue = "End the current call before changing its model.";
    EXPECT_TRUE(canSelect());
}

}  // namespace
}  // namespace korvel
