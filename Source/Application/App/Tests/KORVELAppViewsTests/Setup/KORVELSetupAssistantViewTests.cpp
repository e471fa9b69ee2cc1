/*
 * Drives the whole setup assistant through real mouse and key events in a shown window and checks
 * what it displays, stores and reports back. The fixture joins a defaults file, a coordinator and
 * a workspace with a scripted runtime; open() builds a view over them, and the tests then act on
 * its widgets. Changes reach the widgets through the event loop, so actions are followed by a
 * short wait before anything is read. The memory budget is the main thread: typed as a draft,
 * checked against the computer's size, sent to the runtime and stored in the defaults under
 * maxMemoryLocalGB.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Application/Setup/KORVELSetupAssistantCoordinator.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Artifacts.h"
#include "Support/MnemonicText.h"
#include "Support/SetupWorkspace.h"
#include "Support/ScriptedProviderClient.h"
#include "Support/ScriptedRuntimeServing.h"
#include "Support/WorkspaceDoubles.h"
#include "Support/WorkspaceFixture.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Setup/KORVELSetupAssistantView.h"
#include "Views/Setup/SetupMemoryStep.h"
#include "Views/Setup/SetupPageParts.h"
#include "Views/Shell/QtMainExecutor.h"

using namespace korvel;
using namespace korvel::test;

namespace {

using Step = KORVELSetupStep;
// 2 to the power 30 bytes, in 64 bits, so that 16 * GiB does not overflow.
constexpr std::uint64_t GiB = 1ULL << 30;

// Polls until the condition holds, running the event loop for 5 ms between looks. The limit adds
// up the requested waits, so the real time can be longer. The condition is evaluated once more at
// the end and must bear being called repeatedly, without side effects that matter.
template <class Condition>
bool eventually(Condition condition, int milliseconds = 5000) {
    for (int waited = 0; waited < milliseconds && !condition(); waited += 5) QTest::qWait(5);
    return condition();
}

// The assistant in a themed window over a workspace with a scripted shared runtime, Local
// inference on, on the Qt main executor.
class SetupAssistantViewTests : public ::testing::Test {
protected:
    // Declaration order matters from here on: the coordinators are built from the executor and the
    // defaults, which must exist before them and are destroyed after them.
    QtMainExecutor executor;
    TemporaryFolder folder;
    std::shared_ptr<JSONFileUserDefaults> defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    std::shared_ptr<ScriptedRuntimeServing> shared = std::make_shared<ScriptedRuntimeServing>();
    KORVELAppearanceCoordinator appearance{defaults};
    KORVELSetupAssistantCoordinator coordinator{executor, defaults};
    std::unique_ptr<WorkspaceModel> workspace;
    std::unique_ptr<QWidget> window;
    // Set by each open() and not deleted by the fixture. Once the window has been reset, do not
    // use it until the next open().
    KORVELSetupAssistantView* view = nullptr;
    int closes = 0;
    int openings = 0;

    // The view holds a plain pointer to the workspace, so the window goes first. The short wait
    // lets work already queued on the event loop run while the workspace still exists.
    ~SetupAssistantViewTests() override {
        window.reset();
        QTest::qWait(10);
        workspace.reset();
    }

    // Takes the machine size in whole GiB and turns it into bytes. The shared runtime is kept by
    // the fixture too, so that a test can hold its calls and count them.
    void makeWorkspace(std::uint64_t machineGiB) {
        WorkspaceModel::Collaborators c = setupWorkspaceCollaborators(defaults, std::make_shared<FakeLocalModels>(), machineGiB * GiB, executor);
        // One shared runtime, no Session workers and no ledger.
        c.runtimeClient = shared;
        workspace = std::make_unique<WorkspaceModel>(executor, std::move(c));
        workspace->featureCatalogue.set(localInferenceFeatureCatalogue());
        workspace->buildProfile.set(TessaryDevelopmentBuildProfile{});
    }

    // Opens a fresh window but keeps a workspace that is already there. machineGiB therefore
    // counts only when there is none: to change the computer's size, a test resets the window and
    // then the workspace first. Without an initial step, the coordinator's record decides where
    // the assistant opens.
    KORVELSetupAssistantView& open(std::optional<Step> initial = std::nullopt, std::uint64_t machineGiB = 16) {
        window.reset();
        if (!workspace) makeWorkspace(machineGiB);
        SetupAssistantModel::Inputs inputs;
        inputs.coordinator = &coordinator;
        inputs.workspace = workspace.get();
        inputs.defaults = defaults;
        // The two callbacks just count. Pressing Close does not close this window, which leaves
        // the widgets there for further checks.
        inputs.close = [this] { ++closes; };
        inputs.openKORVEL = [this] { ++openings; };
        inputs.initialStep = initial;
        view = new KORVELSetupAssistantView(executor, std::move(inputs));
        window = std::make_unique<KORVELThemedRoot>(appearance, true, view);
        window->resize(1020, 720);
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        QTest::qWait(20);
        return *view;
    }

    // Searches below the current page, so the title is that of the page on show. The label must
    // exist, since the result is used without a null check.
    QString pageTitle() const { return view->currentPage()->findChild<QLabel*>("setup-page-title")->text(); }
    QString valueOf(const char* name) const { return view->findChild<QLabel*>(name)->text(); }
    SetupMemoryStep& memory() const { return *view->memoryStep(); }
    // Replaces the text as a user would, with key events instead of setText, so the field's
    // editing path runs. Select all and Backspace clear the old value first; leading and trailing
    // spaces are typed as given.
    void type(const QString& text) {
        QLineEdit* field = memory().budgetField();
        field->setFocus();
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
        // The view hears the model on the next turn; its layout settles on the one after.
        QTest::qWait(20);
    }
};

TEST_F(SetupAssistantViewTests, TheDefaultRecordOpensOnWelcomeAndContinueShowsTheMemoryStep) {
    open();
    std::vector<QString> labels;
    // The object names come from the raw step names, while the labels are separate display texts:
    // modelRoles, for example, is shown as "Verify Models".
    for (const Step step : allSetupSteps) {
        EXPECT_EQ(view->stepButton(step)->objectName(), "setup-step-" + QString::fromStdString(std::string(rawValueOf(step))));
        labels.push_back(view->stepButton(step)->label());
    }
    EXPECT_EQ(labels, (std::vector<QString>{"Welcome", "Local Memory", "Models", "Verify Models", "Appearance", "Ready"}));
    EXPECT_EQ(pageTitle(), "Welcome to KORVEL");
    EXPECT_EQ(view->currentPage()->findChild<QLabel*>("setup-page-subtitle")->text(), "Prepare local, private AI Sessions on this computer.");
    EXPECT_EQ(valueOf("setup-welcome-memory"), "16 GiB");
    EXPECT_EQ(valueOf("setup-welcome-reserve"), "4 GiB");
    EXPECT_EQ(valueOf("setup-welcome-provider"), "Local MLX");
    EXPECT_FALSE(view->backButton()->isVisible());
    EXPECT_EQ(view->primaryButton()->text(), "Continue");
    EXPECT_TRUE(view->stepButton(Step::welcome)->isSelected());
    EXPECT_TRUE(view->stepButton(Step::welcome)->showsCheck());
    EXPECT_FALSE(view->stepButton(Step::readiness)->showsCheck());
    EXPECT_EQ(view->noteLabel()->text(), "Until setup is complete, this assistant opens at startup. Close Setup preserves committed progress.");
    saveGrab(*window, "setup-welcome");

    QTest::mouseClick(view->primaryButton(), Qt::LeftButton);
    QTest::qWait(20);
    EXPECT_EQ(pageTitle(), "Configure Local Memory");
    EXPECT_EQ(coordinator.state().lastStep, Step::memory);
    EXPECT_TRUE(view->backButton()->isVisible());
    // Qt reads a single ampersand in button text as a mnemonic mark, so the raw text doubles it.
    // The next line checks that the user sees just one.
    EXPECT_EQ(view->primaryButton()->text(), "Save && Continue");
    EXPECT_EQ(shownText(view->primaryButton()->text()), "Save & Continue");
    EXPECT_EQ(mnemonicTexts(*view), std::vector<std::string>{});
    EXPECT_EQ(valueOf("setup-memory-machine"), "16 GiB");
    // The upper end is the computer less the reserve: 16 - 4 = 12 GiB. The lower end is 4, which
    // the field also shows here because no budget has been stored.
    EXPECT_EQ(valueOf("setup-memory-range"), "4–12 GiB");
    EXPECT_EQ(memory().budgetField()->text(), "4");
    EXPECT_EQ(memory().budgetField()->width(), 180);
    EXPECT_EQ(memory().statusText()->text(), "Local memory budget is saved");

    QTest::mouseClick(view->closeButton(), Qt::LeftButton);
    EXPECT_EQ(closes, 1);
}

TEST_F(SetupAssistantViewTests, TheFieldShowsTheWarningInPlaceAndUseMinimumOnlyChangesTheDraft) {
    defaults->setInteger("maxMemoryLocalGB", 8);
    open(Step::memory);
    // 16 is the size of the whole computer but above the 12 GiB allowed. The spaces show that the
    // field keeps what was typed and the focus while the warning appears, instead of rewriting the
    // text under the cursor.
    type(" 16 ");
    QLineEdit* field = memory().budgetField();
    EXPECT_TRUE(field->hasFocus());
    EXPECT_EQ(field->text(), " 16 ");
    ASSERT_NE(view->findChild<QLabel*>("setup-memory-warning"), nullptr);
    EXPECT_EQ(view->findChild<QLabel*>("setup-memory-warning")->text(),
              "This computer supports at most 12 GiB of Local model memory after KORVEL's protected 4 GiB system reserve. A computer "
              "with more system memory is required for larger models.");
    EXPECT_FALSE(view->primaryButton()->isEnabled());
    saveGrab(*window, "setup-memory-warning");

    // 10 lies between 4 and 12, so the same field becomes valid again and the primary button is
    // enabled.
    type("10");
    EXPECT_EQ(memory().statusText()->text(), "Valid value. Select Save & Continue to apply it.");
    EXPECT_TRUE(view->primaryButton()->isEnabled());
    saveGrab(*window, "setup-memory");
    QTest::mouseClick(memory().useMinimumButton(), Qt::LeftButton);
    QTest::qWait(20);
    EXPECT_EQ(field->text(), "4");
    // The draft now says 4 while the stored budget is still 8 and the runtime has not been called:
    // nothing is applied before the primary button is pressed.
    EXPECT_EQ(defaults->integer("maxMemoryLocalGB"), 8);
    EXPECT_TRUE(shared->calls().empty());

    // A 6 GiB computer permits exactly 4.
    window.reset();
    // Without this, open() would keep the 16 GiB workspace and ignore the 6 passed below.
    workspace.reset();
    open(Step::memory, 6);
    // 6 GiB less the 4 GiB reserve would leave 2, which is below the minimum, so both ends of the
    // range are 4.
    EXPECT_EQ(valueOf("setup-memory-range"), "4–4 GiB");
}

TEST_F(SetupAssistantViewTests, TheMemoryTextsSpeakOfSystemMemory) {
    defaults->setInteger("maxMemoryLocalGB", 8);
    open();
    // Gathers the text of labels and buttons across the view, with the buttons' accessible names,
    // so wording that only a screen reader would speak is checked too. It reads the widgets afresh
    // on each call.
    const auto texts = [&] {
        QStringList all;
        for (QLabel* label : view->findChildren<QLabel*>()) all << label->text();
        for (QAbstractButton* button : view->findChildren<QAbstractButton*>()) all << button->text() << button->accessibleName();
        return all;
    };
    EXPECT_TRUE(texts().contains("Detected system memory"));
    // Keeps the texts of the welcome step, because the later call sees the view after it has moved
    // on and shows the warning.
    QStringList seen = texts();
    view->stepButton(Step::memory)->click();
    QTest::qWait(20);
    EXPECT_TRUE(texts().contains("Machine system memory"));
    // The budget warning too.
    type("99");
    seen << texts();
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const QString& text) {
        return text.endsWith("A computer with more system memory is required for larger models.");
    }));
    for (const QString& text : seen) EXPECT_FALSE(text.contains("unified memory", Qt::CaseInsensitive)) << text.toStdString();
}

TEST_F(SetupAssistantViewTests, AHeldSaveDisablesTheWindowAndStillStoresTheValueAfterItCloses) {
    defaults->setInteger("maxMemoryLocalGB", 6);
    open(Step::memory);
    // Must be in place before the save starts. It keeps the runtime's answer back, so the saving
    // state lasts as long as the test needs to look at it.
    auto gate = shared->hold("configureMemory");
    type("8");
    QTest::mouseClick(view->primaryButton(), Qt::LeftButton);
    // Wait for the call to arrive before checking the disabled controls, or the test might look
    // before the save has begun.
    ASSERT_TRUE(eventually([&] { return shared->calls().size() == 1; }));
    QTest::qWait(20);
    EXPECT_EQ(memory().statusText()->text(), "Applying Local memory budget…");
    for (const Step step : allSetupSteps) EXPECT_FALSE(view->stepButton(step)->isEnabled()) << rawValueOf(step);
    EXPECT_FALSE(view->closeButton()->isEnabled());
    EXPECT_FALSE(view->backButton()->isEnabled());
    EXPECT_FALSE(view->primaryButton()->isEnabled());
    EXPECT_FALSE(memory().budgetField()->isEnabled());
    saveGrab(*window, "setup-memory-saving");

    // Closed, then gone: the save still ends and stores the budget.
    window->hide();
    // The view is destroyed while the runtime's answer is still outstanding. From here on the test
    // reads only the defaults and the coordinator, not the view.
    window.reset();
    gate.succeed({});
    ASSERT_TRUE(eventually([&] { return defaults->integer("maxMemoryLocalGB") == 8; }));
    QTest::qWait(20);
    // The finished save also moves the record on from memory to models, although no window is left
    // to show that step.
    EXPECT_EQ(coordinator.state().lastStep, Step::models);
}

TEST_F(SetupAssistantViewTests, FinishingOnReadinessHandsOverAndTheReadyRowShowsTheCheck) {
    defaults->setInteger("maxMemoryLocalGB", 8);
    // Recorded before opening, since the readiness step is not available without a verification
    // decision; a deferral is enough.
    coordinator.recordModelVerification(KORVELSetupModelVerification::deferred(std::nullopt));
    open(Step::readiness);
    EXPECT_EQ(pageTitle(), "KORVEL Readiness");
    EXPECT_EQ(view->primaryButton()->text(), "Finish Setup");
    QTest::mouseClick(view->primaryButton(), Qt::LeftButton);
    QTest::qWait(20);
    EXPECT_EQ(openings, 1);
    EXPECT_TRUE(coordinator.state().isCompleted);
    EXPECT_TRUE(view->stepButton(Step::readiness)->showsCheck());
    EXPECT_EQ(view->noteLabel()->text(), "Setup is complete. You can reopen this assistant from Help or Settings.");
}

TEST_F(SetupAssistantViewTests, TabWalksTheEnabledRowsThePageAndTheBarAndSpacePresses) {
    defaults->setInteger("maxMemoryLocalGB", 8);
    open(Step::memory);
    view->stepButton(Step::welcome)->setFocus();
    std::vector<QString> walked;
    // The name is noted before each Tab, so the first entry is the starting row itself. Nine
    // entries cover four enabled step rows, two controls on the page and the three buttons of the
    // bar.
    for (int index = 0; index < 9; ++index) {
        walked.push_back(QApplication::focusWidget()->objectName());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    // Appearance and Ready wait for a verification decision, so Tab passes them by.
    EXPECT_EQ(walked, (std::vector<QString>{"setup-step-welcome", "setup-step-memory", "setup-step-models", "setup-step-modelRoles",
                                            "setup-memory-budget", "setup-memory-use-minimum", "setup-close", "setup-back", "setup-primary"}));
    view->stepButton(Step::models)->setFocus();
    // Space goes to the focused row, which shows that a step can be chosen without the mouse.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QTest::qWait(20);
    EXPECT_EQ(view->selectedStep(), Step::models);
    EXPECT_EQ(pageTitle(), "Choose a Local Model");
}

}  // namespace
