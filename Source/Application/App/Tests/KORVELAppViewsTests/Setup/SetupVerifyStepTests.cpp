/*
 * Exercises the assistant's verify step, where the setup model takes a Quick Test before it is
 * offered as the default. The fixture installs both starters in a scripted library and scripts the
 * runtime to pass; a test holds the runtime's "load" when it needs to look at a run in progress.
 * Outcomes are read from the step's status line, icon and buttons, and from the navigation
 * buttons, whose text and object names change with the result. The memory refusal skips the run
 * and puts a finished result straight into the view's model.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "Application/Setup/KORVELSetupAssistantCoordinator.h"
#include "Application/Setup/KORVELSetupStarterPolicy.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Artifacts.h"
#include "Support/ManagedModelFixture.h"
#include "Support/ScriptedLocalModelLibrary.h"
#include "Support/ScriptedQuickTest.h"
#include "Support/ScriptedRuntimeServing.h"
#include "Support/SetupAssistantViewFixture.h"
#include "Support/SetupWorkspace.h"
#include "Support/WorkspaceDoubles.h"
#include "Support/WorkspaceFixture.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Setup/KORVELSetupAssistantView.h"
#include "Views/Setup/SetupPageParts.h"
#include "Views/Setup/SetupVerifyStep.h"
#include "Views/Shell/QtMainExecutor.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {
namespace {

using namespace korvel::test;
using Step = KORVELSetupStep;
constexpr std::uint64_t GiB = 1ULL << 30;
const std::string threeB{KORVELSetupStarterPolicy::recommendedStarterID};
const std::string oneB{KORVELSetupStarterPolicy::protectedFallbackStarterID};

// Tests the condition before the first wait, so one that already holds returns at once, and again
// after the last wait. The default allows up to 1000 waits of 5 ms; the event loop runs during
// each, which lets the awaited change happen. The condition is evaluated repeatedly and should
// have no side effects.
template <class Condition>
bool eventually(Condition condition, int milliseconds = 5000) {
    for (int waited = 0; waited < milliseconds && !condition(); waited += 5) QTest::qWait(5);
    return condition();
}

// The revision "r1" is part of the selection's identity: the tests below use the same value to
// look up results and to compare the verified model.
CuratedModel starter(const std::string& id, const std::string& name, std::uint64_t requiredBytes) {
    CuratedModel model = fixtureModel(id);
    model.displayName = name;
    model.revision = "r1";
    CuratedModelRuntimeProfile profile;
    profile.requiredBytes = requiredBytes;
    model.runtimeProfile = profile;
    return model;
}

// The assistant on its verify step in a themed window, en_US, over a real workspace whose Local
// model library is scripted (both starters installed, no Default, so the 3B is the setup model)
// and whose one shared runtime is scripted to pass the Quick Test.
class SetupVerifyStepTests : public SetupAssistantViewFixture {
protected:
    // Runs before each test body, so the runtime and both installed starters are in place when
    // open() builds the page.
    SetupVerifyStepTests() {
        passesQuickTest(*runtime);
        library->setCatalogue({starter(threeB, "Llama 3.2 3B Instruct", 3 * GiB), starter(oneB, "Llama 3.2 1B Instruct", GiB)});
        library->setState(threeB, LocalModelState::installed());
        library->setState(oneB, LocalModelState::installed());
    }

    KORVELSetupAssistantView& open(int width = 1020) { return openAssistant(Step::modelRoles, QSize(width, 720)); }

    // Valid only after open(), as it dereferences the view's verify step.
    SetupVerifyStep& step() const { return *view->verifyStep(); }
    bool shows(const QWidget* widget) const { return widget != nullptr && widget->isVisibleTo(view); }
    // Activates a button by keyboard, then gives the page 20 ms to react.
    void press(QWidget* button) {
        button->setFocus();
        QTest::keyClick(button, Qt::Key_Space);
        QTest::qWait(20);
    }
    // Every sidebar row and navigation button that is shown and enabled.
    std::vector<QString> enabledControls() const {
        std::vector<QString> names;
        for (const Step s : allSetupSteps) {
            if (view->stepButton(s)->isEnabled()) names.push_back(view->stepButton(s)->objectName());
        }
        // The step's own cancel button is not among these, which is why the result can be empty
        // while a run can still be cancelled.
        for (QPushButton* button : {view->closeButton(), view->backButton(), view->secondaryButton(), view->primaryButton()}) {
            if (shows(button) && button->isEnabled()) names.push_back(button->objectName());
        }
        return names;
    }
    bool testRunning() const { return view->model().quickTestTask().has_value(); }
    // Presses Tab from the focused widget until `target` has the focus, at most once round.
    bool tabReaches(QWidget* target) {
        // Focus is checked before each press, so a target that already has it needs no Tab, and
        // once more after the fortieth. If nothing has focus, the key goes to the window.
        for (int presses = 0; presses < 40; ++presses) {
            if (QApplication::focusWidget() == target) return true;
            QWidget* from = QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : window.get();
            QTest::keyClick(from, Qt::Key_Tab);
        }
        return QApplication::focusWidget() == target;
    }
};

TEST_F(SetupVerifyStepTests, ARunShowsItsPhaseWithOnlyCancelEnabledThenThePassAndTheDefaultOffer) {
    open();
    EXPECT_EQ(step().defaultModel()->text(), "Not selected");
    EXPECT_EQ(step().fallbackModel()->text(), "No separate fallback");
    // No default is selected, yet the test row already names the 3B: the setup model under test is
    // separate from the default role, which is assigned only at the end of this test.
    EXPECT_EQ(step().testRow()->objectName(), QString::fromStdString("setup-model-test-" + threeB));
    EXPECT_EQ(step().statusLine()->text(), "Ready to test");
    EXPECT_EQ(SymbolIcon::symbolOf(*step().statusIcon()), "circle");
    EXPECT_EQ(step().runButton()->text(), "Run Quick Test");
    EXPECT_EQ(view->primaryButton()->text(), "Continue and Test Later");
    EXPECT_EQ(view->primaryButton()->objectName(), "setup-defer-verification");

    // The hold has to be in place before the button is pressed. Otherwise the scripted load could
    // finish before "Loading model" was ever observed.
    auto gate = runtime->hold("load");
    press(step().runButton());
    ASSERT_TRUE(eventually([&] { return step().statusLine()->text() == "Loading model"; }));
    EXPECT_TRUE(shows(step().cancelButton()));
    EXPECT_FALSE(shows(step().runButton()));
    EXPECT_FALSE(shows(step().chooseAnotherButton()));
    EXPECT_TRUE(shows(step().progress()));
    EXPECT_FALSE(shows(step().statusIcon()));
    EXPECT_TRUE(enabledControls().empty());
    saveGrab(*window, "setup-verify-running");

    // Lets the held load succeed with an empty value; the remaining phases then pass as scripted
    // in the constructor.
    gate.succeed(std::monostate{});
    ASSERT_TRUE(eventually([&] { return !testRunning(); }));
    // The task's end is seen in the model first; this wait lets the widgets catch up.
    QTest::qWait(20);
    EXPECT_EQ(step().statusLine()->text(), "Load, bounded generation, and worker cleanup passed.");
    EXPECT_EQ(SymbolIcon::symbolOf(*step().statusIcon()), "checkmark.circle.fill");
    EXPECT_EQ(step().runButton()->text(), "Retry Quick Test");
    EXPECT_TRUE(shows(step().chooseAnotherButton()));
    EXPECT_TRUE(view->stepButton(Step::modelRoles)->showsCheck());
    // A pass turns one way forward into two: the secondary button continues without changing the
    // default, and the primary one, which offered to test later until now, assigns it.
    ASSERT_TRUE(shows(view->secondaryButton()));
    EXPECT_EQ(view->secondaryButton()->text(), "Continue");
    EXPECT_EQ(view->primaryButton()->text(), "Use as Default and Continue");
    EXPECT_EQ(view->primaryButton()->objectName(), "setup-use-verified-default");
    saveGrab(*window, "setup-verify-passed");

    press(view->primaryButton());
    // Accepting the offer fills both roles, the tested 3B as preferred and the other installed
    // starter as fallback, in this order and with no further library calls.
    EXPECT_EQ(library->calls, (std::vector<std::string>{"selectPreferredSessionModel " + threeB, "selectFallbackModel " + oneB}));
    EXPECT_EQ(coordinator.state().modelVerification, KORVELSetupModelVerification::verified({threeB, "r1"}));
    EXPECT_EQ(view->selectedStep(), Step::appearance);
}

TEST_F(SetupVerifyStepTests, AMemoryRefusalShowsItsReasonAndFiguresInOrange) {
    open();
    KORVELSetupModelQuickTestResult result;
    result.modelID = threeB;
    // This message is not what the status line shows: with a memory admission record present, the
    // text for its reason code takes its place.
    result.message = "The Quick Test needs more room within KORVEL’s Local memory budget.";
    result.cleanupConfirmed = false;
    LocalMemoryAdmissionRecord record;
    record.reasonCode = LocalMemoryReasonCode::insufficientEffectiveBudget;
    record.requiredBytes = 6 * GiB;
    // Multiplying before halving gives 2,684,354,560 bytes, shown as 2.5 GiB; the whole-number
    // figures appear without decimals. The effective budget set below gets no detail line of its
    // own.
    record.availableBytes = 5 * GiB / 2;
    record.configuredMaxBytes = 4 * GiB;
    record.effectiveBudgetBytes = 4 * GiB;
    result.memoryAdmission = record;
    // The key must match the current setup model in both ID and revision for the step to show this
    // result.
    view->model().quickTestResults.set({{KORVELSetupModelSelection{threeB, "r1"}, result}});
    QTest::qWait(20);
    EXPECT_EQ(step().statusLine()->text(), "The model needs more memory than is available within KORVEL’s Local budget.");
    EXPECT_EQ(step().statusLine()->palette().color(QPalette::WindowText), QColor(0xC8, 0x5A, 0x00));
    EXPECT_EQ(SymbolIcon::symbolOf(*step().statusIcon()), "exclamationmark.triangle.fill");
    EXPECT_EQ(step().detailTexts(), (std::vector<QString>{"Model load reservation: 6 GiB", "Remaining KORVEL budget: 2.5 GiB",
                                                         "Configured KORVEL budget: 4 GiB"}));
    EXPECT_TRUE(shows(step().cleanupNote()));
    EXPECT_EQ(step().runButton()->text(), "Retry Quick Test");
    EXPECT_TRUE(shows(step().adjustMemoryButton()));
    saveGrab(*window, "setup-verify-memory-refusal");

    // Leads to the memory step and sets a flag in the model, so that saving there can bring the
    // user back to verification.
    press(step().adjustMemoryButton());
    EXPECT_EQ(view->selectedStep(), Step::memory);
    EXPECT_TRUE(view->model().returnToVerificationAfterMemorySave());
}

TEST_F(SetupVerifyStepTests, TabReachesRunCancelAndTheRecoveryButtonsWhichStackWhenNarrow) {
    open();
    EXPECT_TRUE(step().recoveryIsHorizontal());
    // The walk starts at the sidebar row of the open step, so the first Tab enters the page
    // itself.
    view->stepButton(Step::modelRoles)->setFocus();
    std::vector<QString> walked;
    for (int index = 0; index < 4; ++index) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        walked.push_back(QApplication::focusWidget()->objectName());
    }
    EXPECT_EQ(walked, (std::vector<QString>{"setup-retry-model-test", "setup-choose-another-model", "setup-adjust-local-memory", "setup-close"}));

    // While a test runs Tab reaches its cancel button, and Space cancels it.
    auto gate = runtime->hold("load");
    press(step().runButton());
    ASSERT_TRUE(eventually([&] { return step().statusLine()->text() == "Loading model"; }));
    ASSERT_TRUE(tabReaches(step().cancelButton()));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    // The load is released only after the cancel was requested. Its success must not turn the
    // cancelled run into a pass, as the status line confirms.
    gate.succeed(std::monostate{});
    ASSERT_TRUE(eventually([&] { return !testRunning(); }));
    QTest::qWait(20);
    EXPECT_EQ(step().statusLine()->text(), "Quick Test was cancelled.");

    // Narrower than both buttons side by side, the row stacks them, leading; wider, it lines them up.
    auto* recovery = step().findChild<QWidget*>("setup-model-recovery");
    ASSERT_NE(recovery, nullptr);
    // Adds the two preferred widths without the spacing between the buttons. At 20 pixels less
    // they cannot fit side by side, while 40 more leaves room for the gap.
    const int sideBySide = step().chooseAnotherButton()->sizeHint().width() + step().adjustMemoryButton()->sizeHint().width();
    recovery->resize(sideBySide - 20, recovery->height());
    EXPECT_FALSE(step().recoveryIsHorizontal());
    // Applies the layout at once instead of waiting for the event loop, so the positions compared
    // next are those of the stacked arrangement.
    recovery->layout()->activate();
    EXPECT_LT(step().chooseAnotherButton()->geometry().bottom(), step().adjustMemoryButton()->geometry().top());
    EXPECT_EQ(step().chooseAnotherButton()->x(), step().adjustMemoryButton()->x());
    recovery->resize(sideBySide + 40, recovery->height());
    EXPECT_TRUE(step().recoveryIsHorizontal());
}

}  // namespace
}  // namespace korvel
