/*
 * Checks when the hand-over after setup creates a Session and when it leaves the workspace as it
 * is. One test goes through four situations on the same model, and each builds on the Sessions
 * left by the one before. Model and window state are used only inside onMain, which carries the
 * calls to the main executor.
 */
#include <gtest/gtest.h>

#include "Application/SetupHandOver.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

class SetupHandOverTests : public ::testing::Test, public test::WorkspaceFixture {
protected:
    // The catalogue offers Session creation as an implemented feature, which the hand-over relies
    // on to make one.
    void SetUp() override {
        auto& m = makeLoaded();
        onMain([&] {
            FeatureCatalogue catalogue;
            catalogue.features = {test::implementedFeature(FeatureID::sessionCreate)};
            m.featureCatalogue.set(catalogue);
            m.buildProfile.set(TessaryDevelopmentBuildProfile{});
        });
    }
};

TEST_F(SetupHandOverTests, CreatesAndSelectsASessionWhenNoneShowsUnderTheSearchText) {
    WorkspaceWindowState primary(executor, UUID::random(), std::nullopt, false);

    // No Session at all.
    const auto first = onMain([&] { return prepareSetupHandOver(*model, &primary); });
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(onMain([&] { return model->sessions().size(); }), 1U);
    EXPECT_EQ(onMain([&] { return model->sessions().front().id; }), *first);
    EXPECT_EQ(onMain([&] { return primary.selectedSessionID(); }), first);

    // A matching Session is there: nothing changes.
    EXPECT_EQ(onMain([&] { return prepareSetupHandOver(*model, &primary); }), std::nullopt);
    EXPECT_EQ(onMain([&] { return model->sessions().size(); }), 1U);

    // The search text hides every Session, archived ones never count.
    auto archived = test::sampleSession("Travel notes", clock);
    archived.isArchived = true;
    onMain([&] {
        model->sessions.modify([&](auto& sessions) { sessions.push_back(archived); });
        model->sessionSearchText.set("travel");
    });
    const auto second = onMain([&] { return prepareSetupHandOver(*model, &primary); });
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*second, *first);
    // Three Sessions: the first one, now hidden by the search, the archived one and the new one.
    EXPECT_EQ(onMain([&] { return model->sessions().size(); }), 3U);
    EXPECT_EQ(onMain([&] { return primary.selectedSessionID(); }), second);

    // Without a primary window state the Session is still made.
    onMain([&] { model->sessionSearchText.set("nothing like it"); });
    // The search text again matches nothing, so a Session is due. With a null window state there
    // is just no selection to set.
    EXPECT_TRUE(onMain([&] { return prepareSetupHandOver(*model, nullptr); }).has_value());
}

}  // namespace
}  // namespace korvel
