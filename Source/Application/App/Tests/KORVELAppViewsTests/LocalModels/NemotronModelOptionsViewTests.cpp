/*
 * Opens the options sheet over a themed window, clicks and types in it, and compares the widgets
 * with what ends up in a JSON defaults store. The fixture marks the pinned model as installed
 * before any sheet exists, and each test then opens its own sheet. Input goes from a simulated
 * event through a switch into the store, while availability comes the other way, from the scripted
 * library's model state and running operation into the sheet. A key that was never written reads
 * as no value, which the tests keep apart from a stored false.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "KORVELCore/ModelOutput/KORVELReasoningPreferenceKeys.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Artifacts.h"
#include "Support/LogCapture.h"
#include "Support/NemotronTestPin.h"
#include "Support/ScriptedLocalModelLibrary.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/LocalModels/NemotronModelOptionsView.h"
#include "Views/Shell/ContentUnavailableView.h"
#include "Views/Shell/QtMainExecutor.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {
namespace {

using Keys = KORVELReasoningPreferenceKeys;

// Searches the whole widget tree and includes hidden labels, so a text found here exists in the
// sheet but need not be visible. Equal texts collapse into one entry.
std::set<QString> labelTexts(const QWidget& root) {
    std::set<QString> texts;
    for (const QLabel* label : root.findChildren<QLabel*>()) texts.insert(label->text());
    return texts;
}

// A themed window with the pinned model installed in a scripted library, and the sheet over it.
class NemotronModelOptionsViewTests : public ::testing::Test {
public:
    // Members are built in this order and destroyed in reverse, and later ones use earlier ones:
    // the library takes the executor, both defaults files lie in the folder, and the model is made
    // from the pin. Moving a line can hand out an object that isn't constructed yet.
    QtMainExecutor executor;
    test::TemporaryFolder folder;
    std::shared_ptr<JSONFileUserDefaults> appearanceDefaults = std::make_shared<JSONFileUserDefaults>(folder / "appearance.json");
    KORVELAppearanceCoordinator coordinator{appearanceDefaults};
    std::shared_ptr<UserDefaults> defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    test::ScriptedLocalModelLibrary library{executor};
    NemotronPinnedModel pin = test::nemotronTestPin();
    CuratedModel model = test::pinnedNemotronModel(pin);
    QWidget* content = new QWidget;
    std::unique_ptr<KORVELThemedRoot> window;
    int doneCount = 0;

    // The second catalogue entry gives the tests another model ID to run an operation on. The
    // state is set to installed here so that a sheet opens on its switches and not on the notice.
    NemotronModelOptionsViewTests() {
        library.setCatalogue({test::catalogueTestModel("CM-other", "Other"), model});
        library.setState(model.id, LocalModelState::installed());
        new QVBoxLayout(content);
        window = std::make_unique<KORVELThemedRoot>(coordinator, true, content);
        window->resize(900, 700);
        window->show();
    }

    // Reads the defaults member at the time of the call, so a test that wants stored values or
    // another store must set them up first. The callback just counts; it doesn't close the sheet.
    NemotronModelOptionsView* present() {
        return presentNemotronModelOptions(model, library, defaults, [this] { ++doneCount; }, *content, pin);
    }
};

TEST_F(NemotronModelOptionsViewTests, ShowsItsFourSwitchesOffOnEmptyDefaultsAndWritesEachAtOnce) {
    NemotronModelOptionsView* sheet = present();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    EXPECT_EQ(sheet->objectName(), "nemotron-model-options");
    EXPECT_EQ(sheet->size(), QSize(620, 540));
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    ASSERT_TRUE(sheet->showsControls());
    EXPECT_TRUE(sheet->controls()->isVisible());
    EXPECT_EQ(sheet->controls()->objectName(), "nemotron-options-controls");
    EXPECT_FALSE(sheet->unavailableNotice()->isVisible());

    const std::set<QString> texts = labelTexts(*sheet);
    for (const char* expected :
         {"Nemotron options", "Nemotron 3.5 Lightning",
          "Changes are saved automatically for future requests. Existing responses keep their saved settings.",
          "Applies to Nemotron requests in any Session or companion. Turn this off for a direct answer. Thinking can use more time and "
          "output tokens.",
          "These display, export and troubleshooting settings are shared across compatible models; they are not specific to Nemotron.",
          "Nemotron always saves its complete output in the Session. When reasoning is separated, exports can include it with the "
          "answer; unseparated output is exported as stored. Diagnostic bundles exclude model output."}) {
        EXPECT_TRUE(texts.contains(QString::fromUtf8(expected))) << expected;
    }
    std::vector<QString> sections;
    // The titles are compared as a sequence, so the order of the two groups matters as well as
    // their text.
    for (const QGroupBox* box : sheet->findChildren<QGroupBox*>()) sections.push_back(box->title());
    EXPECT_EQ(sections, (std::vector<QString>{"Thinking", QString::fromUtf8("Reasoning presentation \u00B7 shared settings")}));

    struct Expected {
        const char* identifier;
        const char* title;
        std::string_view key;
    };
    // Rows stand in the order of the toggle indexes, because the loops below use one index for
    // both. The table needs at least switchCount rows, or the first loop would read past its end.
    const Expected switches[] = {
        {"nemotron-thinking-enabled", "Enable Nemotron thinking mode", Keys::nemotronThinkingEnabled},
        {"separate-model-reasoning", "Separate model reasoning from the answer", Keys::separatesReasoning},
        {"include-model-reasoning-in-exports", "Include reasoning in exports", Keys::includeReasoningInExports},
        {"retain-raw-model-output", "Keep optional raw output for troubleshooting", Keys::retainRawModelStreamForDiagnostics},
    };
    for (std::size_t index = 0; index < NemotronModelOptionsView::switchCount; ++index) {
        SCOPED_TRACE(switches[index].identifier);
        QCheckBox* box = sheet->toggle(index);
        EXPECT_EQ(box->objectName(), switches[index].identifier);
        EXPECT_EQ(box->text(), switches[index].title);
        EXPECT_FALSE(box->isChecked());
    }
    test::saveGrab(*sheet, "nemotron-options-available");

    // Index 3 is the raw-output switch. Its key is spelled out once as a literal, which pins the
    // stored name itself: renaming the constant's value would fail here. The other three keys must
    // still have no value, so one click writes one key.
    QTest::mouseClick(sheet->toggle(3), Qt::LeftButton);
    EXPECT_EQ(defaults->boolean("advanced.retainRawModelStreamForDiagnostics"), true);
    for (std::size_t index = 0; index < 3; ++index) EXPECT_FALSE(defaults->boolean(switches[index].key).has_value());
    // Switching off again stores an explicit false; it doesn't remove the key.
    QTest::mouseClick(sheet->toggle(3), Qt::LeftButton);
    EXPECT_EQ(defaults->boolean(Keys::retainRawModelStreamForDiagnostics), false);
    EXPECT_EQ(doneCount, 0);
}

TEST_F(NemotronModelOptionsViewTests, OpensOnStoredValuesAndTabReachesEverySwitchAndDone) {
    // One stored true and one stored false, written before the sheet is built, show that it reads
    // its starting state from the store.
    defaults->setBoolean(Keys::separatesReasoning, true);
    defaults->setBoolean(Keys::nemotronThinkingEnabled, false);
    NemotronModelOptionsView* sheet = present();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    EXPECT_FALSE(sheet->toggle(0)->isChecked());
    EXPECT_TRUE(sheet->toggle(1)->isChecked());

    sheet->activateWindow();
    sheet->toggle(0)->setFocus();
    std::set<QWidget*> reached;
    // The focused widget is recorded before each press, so toggle 0 is the first entry. Four
    // switches and Done need five stops; eight presses leave room for three others, and the set
    // ignores repeats when focus wraps round.
    for (int press = 0; press < 8; ++press) {
        reached.insert(QApplication::focusWidget());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    for (std::size_t index = 0; index < NemotronModelOptionsView::switchCount; ++index) {
        EXPECT_TRUE(reached.contains(sheet->toggle(index))) << index;
    }
    EXPECT_TRUE(reached.contains(sheet->doneButton()));

    // Space on a focused switch stores it.
    sheet->toggle(2)->setFocus();
    QTest::keyClick(sheet->toggle(2), Qt::Key_Space);
    EXPECT_EQ(defaults->boolean(Keys::includeReasoningInExports), true);
}

TEST_F(NemotronModelOptionsViewTests, DoneAndReturnEachCallOnDoneOnceAndTheSheetWaitsForItsPresenter) {
    NemotronModelOptionsView* sheet = present();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    EXPECT_TRUE(sheet->doneButton()->isDefault());
    EXPECT_EQ(sheet->doneButton()->objectName(), "close-nemotron-options");
    QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
    EXPECT_EQ(doneCount, 1);
    EXPECT_TRUE(sheet->isVisible());

    // Return on a focused switch counts as Done and leaves the switch alone: the count goes from 1
    // to 2 and the key of toggle 1 still has no value.
    sheet->toggle(1)->setFocus();
    QTest::keyClick(sheet->toggle(1), Qt::Key_Return);
    EXPECT_EQ(doneCount, 2);
    EXPECT_FALSE(defaults->boolean(Keys::separatesReasoning).has_value());
    QTest::keyClick(sheet->doneButton(), Qt::Key_Return);
    EXPECT_EQ(doneCount, 3);

    // The QPointer turns null when the sheet is destroyed, so it can be tested after the raw
    // pointer has become unusable.
    QPointer<NemotronModelOptionsView> watched(sheet);
    sheet->dismiss();
    EXPECT_FALSE(sheet->isVisible());
    // Deferred deletions wait for an event loop to handle them, so they are delivered by hand
    // here. Without this the sheet would be hidden but still alive at the next check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(watched.isNull());
    EXPECT_EQ(doneCount, 3);
}

TEST_F(NemotronModelOptionsViewTests, ARemovalStartingOnTheModelSwapsTheOpenSheetToTheNotice) {
    NemotronModelOptionsView* sheet = present();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    // Puts focus on a switch that is about to be hidden, so that the later check can show focus
    // moving to Done and not staying on an invisible widget.
    sheet->toggle(0)->setFocus();

    // An operation on a different model must leave the switches in place.
    library.operationModelIDValue.set("CM-other");
    EXPECT_TRUE(sheet->showsControls());

    // The checks follow without running the event loop, so the sheet has to react within this
    // call.
    library.operationModelIDValue.set(model.id);
    EXPECT_FALSE(sheet->showsControls());
    EXPECT_FALSE(sheet->controls()->isVisible());
    ContentUnavailableView* notice = sheet->unavailableNotice();
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->objectName(), "nemotron-options-unavailable");
    EXPECT_EQ(notice->title()->text(), "Model options unavailable");
    EXPECT_EQ(notice->description()->text(),
              QString::fromUtf8("Install the catalogue\u2019s exact Nemotron model revision to configure its options."));
    EXPECT_EQ(SymbolIcon::symbolOf(*notice->symbol()), "arrow.down.circle");
    EXPECT_EQ(QApplication::focusWidget(), sheet->doneButton());
    test::saveGrab(*sheet, "nemotron-options-unavailable");

    // Removed: still unavailable once the operation ends.
    library.setState(model.id, LocalModelState::notInstalled());
    library.operationModelIDValue.set(std::nullopt);
    EXPECT_FALSE(sheet->showsControls());
    // Installed again: the switches come back with what is stored.
    defaults->setBoolean(Keys::includeReasoningInExports, true);
    // The stored value changed while the switches were hidden, so a ticked toggle 2 afterwards
    // means the sheet read the store again on coming back.
    library.setState(model.id, LocalModelState::installed());
    EXPECT_TRUE(sheet->showsControls());
    EXPECT_TRUE(sheet->toggle(2)->isChecked());
    EXPECT_EQ(doneCount, 0);
}

TEST_F(NemotronModelOptionsViewTests, AWriteThatFailsIsLoggedAndTheSwitchShowsTheStoredValue) {
    // A defaults file whose folder is a regular file can never be written.
    { std::ofstream(folder / "blocked") << "x"; }
    defaults = std::make_shared<JSONFileUserDefaults>(folder / "blocked" / "defaults.json");
    // The capture starts before the click that causes the failure, so the message falls within it.
    test::LogCapture log("NemotronOptions");
    NemotronModelOptionsView* sheet = present();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    // The click ticks the box, the write fails, and the box has to fall back to unticked because
    // nothing was stored.
    QTest::mouseClick(sheet->toggle(0), Qt::LeftButton);
    EXPECT_FALSE(sheet->toggle(0)->isChecked());
    EXPECT_FALSE(defaults->boolean(Keys::nemotronThinkingEnabled).has_value());
    // Asserts, because the next check indexes the first line and would read out of range on an
    // empty log.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("Could not store advanced.nemotronThinkingEnabled")) << log.lines()[0];
}

}  // namespace
}  // namespace korvel
