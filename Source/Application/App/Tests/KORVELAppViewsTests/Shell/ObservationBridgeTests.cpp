/*
 * Checks that writes to the workspace model's properties reach a view as a single changed signal,
 * sent from a later turn of the Qt event loop. A bridge learns which properties to watch from the
 * names given to its constructor or from track, which notes what a closure reads. The tests write
 * first and then let the event loop run, with the spy's wait or with nextTurns, before they count
 * signals.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <memory>

#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Views/Shell/ObservationBridge.h"
#include "Views/Shell/QtMainExecutor.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// The workspace model on the real main executor, without its start-up work.
class BridgedWorkspace : public ::testing::Test {
protected:
    QtMainExecutor executor;
    TemporaryFolder folder;
    // Declared after the executor and the folder, so it is destroyed before them.
    std::unique_ptr<WorkspaceModel> model;

    void SetUp() override {
        WorkspaceModel::Collaborators collaborators;
        collaborators.reasoningDefaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
        collaborators.startsUp = false;
        model = std::make_unique<WorkspaceModel>(executor, std::move(collaborators));
    }

    // Lets the queued emissions of this turn happen.
    static void nextTurns() { QTest::qWait(20); }
};

}  // namespace

TEST_F(BridgedWorkspace, ThreeWritesInOneTurnGiveOneChange) {
    ObservationBridge bridge(model->registrar(), {"errorMessage", "sessionSearchText"});
    QSignalSpy changed(&bridge, &ObservationBridge::changed);
    model->errorMessage.set(std::string("first"));
    model->errorMessage.set(std::string("second"));
    model->sessionSearchText.set("notes");
    EXPECT_EQ(changed.count(), 0);  // never inside the write
    ASSERT_TRUE(changed.wait(1000));
    // Keeps the loop running after the first signal, so that a second one for the same three
    // writes would be counted.
    nextTurns();
    EXPECT_EQ(changed.count(), 1);

    // A later turn's write is heard again; equal values and unobserved names are not.
    model->errorMessage.set(std::string("second"));
    model->maxOutputTokens.set(512);
    nextTurns();
    EXPECT_EQ(changed.count(), 1);
    model->errorMessage.set(std::nullopt);
    ASSERT_TRUE(changed.wait(1000));
    EXPECT_EQ(changed.count(), 2);
}

TEST_F(BridgedWorkspace, TrackingObservesWhatTheViewRead) {
    ObservationBridge bridge(model->registrar());
    QSignalSpy changed(&bridge, &ObservationBridge::changed);
    const std::string shown = bridge.track([&] { return model->sessionSearchText() + std::to_string(model->maxOutputTokens()); });
    // track returns the closure's own result, so a view can build its content and register its
    // reads in one call.
    EXPECT_EQ(shown, "0");
    EXPECT_EQ(bridge.observedProperties(), (std::set<std::string_view>{"maxOutputTokens", "sessionSearchText"}));

    model->errorMessage.set(std::string("not read"));
    nextTurns();
    EXPECT_EQ(changed.count(), 0);
    model->maxOutputTokens.set(64);
    ASSERT_TRUE(changed.wait(1000));

    // A new build replaces what is observed.
    bridge.track([&] { return model->errorMessage().has_value(); });
    // Only the first closure read this property. The write must therefore go unheard, and the
    // count stays at 1.
    model->maxOutputTokens.set(65);
    nextTurns();
    EXPECT_EQ(changed.count(), 1);
    model->errorMessage.set(std::nullopt);
    ASSERT_TRUE(changed.wait(1000));
    EXPECT_EQ(changed.count(), 2);
}

// The write queues an emission and the bridge is destroyed before the loop turns. The counter
// lives outside the block so that it can still be read afterwards, and the later write checks that
// the registrar no longer reaches the destroyed bridge.
TEST_F(BridgedWorkspace, BridgeGoneBeforeItsTurnEmitsNothing) {
    int heard = 0;
    {
        ObservationBridge bridge(model->registrar(), {"sessionSearchText"});
        QObject::connect(&bridge, &ObservationBridge::changed, [&] { ++heard; });
        model->sessionSearchText.set("gone");
    }
    nextTurns();
    EXPECT_EQ(heard, 0);
    model->sessionSearchText.set("after");
    nextTurns();
    EXPECT_EQ(heard, 0);
}
