/*
 * Exercises the last two setup steps, appearance and readiness, in a shown window. Clicks and keys
 * on skin cards and size segments go through the shared appearance coordinator to the defaults and
 * back to the widgets, and changes made straight on that coordinator must show up the same way.
 * The readiness summary is compared as rows of title, value and completion, drawn from the budget,
 * the scripted model library, the verification record and the appearance. Tests set up the library
 * and the verification before opening a step, then let the event loop run after each change before
 * they read the result.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "Application/Setup/KORVELSetupAssistantCoordinator.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Artifacts.h"
#include "Support/SetupAssistantViewFixture.h"
#include "Support/SetupWorkspace.h"
#include "Support/ManagedModelFixture.h"
#include "Support/ScriptedLocalModelLibrary.h"
#include "Support/ScriptedProviderClient.h"
#include "Support/ScriptedRuntimeServing.h"
#include "Support/WorkspaceDoubles.h"
#include "Support/WorkspaceFixture.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELSkinOptionCard.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Settings/SettingsPageParts.h"
#include "Views/Setup/KORVELSetupAssistantView.h"
#include "Views/Setup/SetupAppearanceStep.h"
#include "Views/Setup/SetupPageParts.h"
#include "Views/Setup/SetupReadinessStep.h"
#include "Views/Shell/QtMainExecutor.h"

namespace korvel {
namespace {

using namespace korvel::test;
using Step = KORVELSetupStep;
constexpr std::uint64_t GiB = 1ULL << 30;

// Makes a catalogue model with one file and a runtime need of 2 GiB, well inside the 12 GiB that a
// 16 GiB computer allows for Local models.
CuratedModel installable(std::string id, std::string name) {
    CuratedModel model = fixtureModel(std::move(id), {{"a.bin", 1'200'000'000, std::string(64, 'a')}});
    model.displayName = std::move(name);
    CuratedModelRuntimeProfile profile;
    profile.requiredBytes = 2 * GiB;
    model.runtimeProfile = profile;
    return model;
}

// The assistant over a workspace (16 GiB) whose Local model library is scripted, in a themed
// window bound to the same appearance coordinator the assistant writes to.
class SetupAppearanceReadinessTests : public SetupAssistantViewFixture {
protected:
    int openings = 0;

    // Adds the openKORVEL callback to the inputs before the assistant is built. It only counts, so
    // a test can tell whether Finish Setup really handed over.
    KORVELSetupAssistantView& open(Step initial) {
        return openAssistant(
            initial, QSize(1020, 760), nullptr, [this](SetupAssistantModel::Inputs& inputs) { inputs.openKORVEL = [this] { ++openings; }; },
            true);
    }

    // Runs the event loop for 20 ms so that queued updates reach the widgets. It is a fixed wait
    // and not a check; slower layout work needs a wait with a condition, as in the font size test.
    void settle() { QTest::qWait(20); }
    SetupAppearanceStep& appearanceStep() const { return *view->appearanceStep(); }
    SetupReadinessStep& readiness() const { return *view->readinessStep(); }
    SettingsTabPicker& sizes() const { return *appearanceStep().fontSizePicker(); }
    // Every readiness row as "title | value | complete or open".
    std::vector<std::string> rows() const {
        // One string per row lets a test compare the whole summary at once, its order included,
        // and a failure prints the rows in readable form.
        std::vector<std::string> shown;
        for (const SetupReadinessRowView* row : readiness().rows()) {
            shown.push_back((row->title() + " | " + row->value() + " | " + (row->isComplete() ? "complete" : "open")).toStdString());
        }
        return shown;
    }
    // Returns the checked indices as a list instead of a single one, so that no checked segment or
    // two at once fails the comparison with a one-element list.
    std::vector<int> checkedSegments() const {
        std::vector<int> checked;
        for (int index = 0; index < 4; ++index) {
            if (sizes().button(index)->isChecked()) checked.push_back(index);
        }
        return checked;
    }
    QPushButton* verify() const { return readiness().verifyButton(); }
    // Presses Tab from the focused widget until `target` has the focus; false when it never does.
    bool tabTo(QWidget* target) {
        // Looks before each press, so a target that already has the focus needs no Tab. The 60
        // presses bound the walk if the target is never reached. Some widget must have the focus
        // at the start, as the key goes to whatever holds it.
        for (int presses = 0; presses < 60; ++presses) {
            if (QApplication::focusWidget() == target) return true;
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        return QApplication::focusWidget() == target;
    }
};

TEST_F(SetupAppearanceReadinessTests, SkinCardsAndSizeSegmentsWriteTheCoordinatorAndFollowItWhenItChangesElsewhere) {
    // The appearance step opens only after a verification decision, so a deferral is recorded
    // first.
    coordinator.recordModelVerification(KORVELSetupModelVerification::deferred(std::nullopt));
    open(Step::appearance);
    ASSERT_EQ(view->selectedStep(), Step::appearance);
    EXPECT_EQ(view->currentPage()->findChild<QLabel*>("setup-page-title")->text(), "Choose Appearance");
    EXPECT_EQ(view->currentPage()->findChild<QLabel*>("setup-page-subtitle")->text(),
              "Both options affect presentation only and can be changed later.");
    std::vector<QString> segments;
    for (int index = 0; index < 4; ++index) segments.push_back(sizes().button(index)->text());
    EXPECT_EQ(segments, (std::vector<QString>{QString::fromUtf8("Small \u00B7 90%"), QString::fromUtf8("Standard \u00B7 100%"),
                                              QString::fromUtf8("Large \u00B7 115%"), QString::fromUtf8("Extra Large \u00B7 130%")}));
    EXPECT_EQ(sizes().objectName(), "setup-font-size");
    // Segment 1 is Standard, the size in use when nothing has been stored.
    EXPECT_EQ(checkedSegments(), std::vector<int>{1});
    EXPECT_TRUE(appearanceStep().skinCard(KORVELInterfaceSkin::standard)->isSelected());
    EXPECT_EQ(view->primaryButton()->text(), "Continue");
    // The three cards share the row's whole width.
    {
        QWidget* first = appearanceStep().skinCard(KORVELInterfaceSkin::standard);
        QWidget* last = appearanceStep().skinCard(KORVELInterfaceSkin::techLight);
        EXPECT_EQ(first->y(), last->y());
        EXPECT_EQ(first->x(), 0);
        // QRect::right() is x + width - 1, so a card that ends exactly at the row's edge gives the
        // parent's width less 1. Allowing less 3 leaves 2 pixels for rounding when the width is
        // divided.
        EXPECT_GE(last->geometry().right(), first->parentWidget()->width() - 3);
    }
    saveGrab(*window, "setup-appearance");

    QTest::mouseClick(appearanceStep().skinCard(KORVELInterfaceSkin::techDark), Qt::LeftButton);
    QTest::mouseClick(sizes().button(2), Qt::LeftButton);
    settle();
    EXPECT_EQ(appearance.interfaceSkin(), KORVELInterfaceSkin::techDark);
    EXPECT_EQ(appearance.fontSize(), KORVELFontSize::large);
    EXPECT_EQ(defaults->text(KORVELAppearanceCoordinator::skinKey), "tech-dark");
    EXPECT_EQ(defaults->text(KORVELAppearanceCoordinator::fontSizeKey), "large");
    // Going through all the skins checks both sides: the chosen card is selected and the former
    // one is no longer.
    for (const KORVELInterfaceSkin skin : allInterfaceSkins) {
        EXPECT_EQ(appearanceStep().skinCard(skin)->isSelected(), skin == KORVELInterfaceSkin::techDark);
    }
    // The whole window took the skin at once, and the readiness summary reads it.
    EXPECT_EQ(static_cast<KORVELThemedRoot*>(window.get())->theme().skin, KORVELInterfaceSkin::techDark);
    // The summary row is up to date although the readiness page is not the one on show.
    EXPECT_EQ(readiness().rows().back()->value(), QString::fromUtf8("Tech-Dark \u00B7 Large"));
    saveGrab(*window, "setup-appearance-tech-dark");

    // Whatever sets the size (another window here), the picker shows exactly that one segment;
    // at every size the cards and the segments stay whole inside the page, none over another
    // (the segments go onto a second row at the larger sizes).
    QWidget* page = view->currentPage();
    for (const KORVELFontSize size : allFontSizes) {
        SCOPED_TRACE(static_cast<int>(size));
        appearance.setFontSize(size);
        settle();
        // Relies on the order of the KORVELFontSize values matching the order of the segments:
        // large, for example, is 2 and sits in the third segment.
        EXPECT_EQ(checkedSegments(), std::vector<int>{static_cast<int>(size)});
        std::vector<QWidget*> parts;
        for (const KORVELInterfaceSkin skin : allInterfaceSkins) parts.push_back(appearanceStep().skinCard(skin));
        for (int index = 0; index < 4; ++index) parts.push_back(sizes().button(index));
        std::vector<QRect> placed;
        for (QWidget* part : parts) {
            // Cards and segments have different parents, so their own coordinates cannot be
            // compared. Mapping them all to the page gives rectangles that can be tested against
            // the page and each other.
            const QRect onPage(part->mapTo(page, QPoint(0, 0)), part->size());
            EXPECT_TRUE(page->rect().contains(onPage)) << part->objectName().toStdString() << " is cut off";
            EXPECT_GE(part->width(), part->minimumSizeHint().width()) << part->objectName().toStdString();
            // Compares each part with those placed before it, which covers every pair once. A part
            // is added to the list after its own check, or it would overlap itself.
            for (const QRect& other : placed) EXPECT_FALSE(other.intersects(onPage)) << part->objectName().toStdString();
            placed.push_back(onPage);
        }
        // The sidebar widens with the text: every step title and the codename are shown whole.
        // Its width follows the text through a few rounds of layout, which a loaded machine may
        // not finish within one settle: wait (boundedly) for them before looking.
        const auto* codename = view->findChild<QLabel*>("korvel-product-codename");
        ASSERT_NE(codename, nullptr);
        // The result is dropped on purpose: after a timeout the checks below run anyway and name
        // the row or codename that is still too narrow.
        static_cast<void>(QTest::qWaitFor(
            [&] {
                for (const KORVELSetupStep step : allSetupSteps) {
                    if (view->stepButton(step)->width() < view->stepButton(step)->sizeHint().width()) return false;
                }
                return codename->width() >= codename->sizeHint().width();
            },
            2000));
        for (const KORVELSetupStep step : allSetupSteps) {
            const QWidget* row = view->stepButton(step);
            EXPECT_GE(row->width(), row->sizeHint().width()) << row->objectName().toStdString() << " is cut off";
        }
        EXPECT_GE(codename->width(), codename->sizeHint().width()) << "the codename is cut off";
    }
    saveGrab(*window, "setup-appearance-extra-large");
    // Set on the coordinator and not by a click, to show that the cards follow a skin change from
    // elsewhere as the picker follows a size change.
    appearance.setInterfaceSkin(KORVELInterfaceSkin::techLight);
    settle();
    EXPECT_TRUE(appearanceStep().skinCard(KORVELInterfaceSkin::techLight)->isSelected());
    EXPECT_FALSE(appearanceStep().skinCard(KORVELInterfaceSkin::techDark)->isSelected());
}

TEST_F(SetupAppearanceReadinessTests, WithNothingInstalledDeferringLeadsToAnIncompleteSummaryThatStillFinishes) {
    open(Step::modelRoles);
    // With no model installed, the primary button of this step is the one that defers
    // verification, so pressing it records the deferral and moves on.
    ASSERT_EQ(view->primaryButton()->objectName(), "setup-defer-verification");
    QTest::mouseClick(view->primaryButton(), Qt::LeftButton);
    settle();
    ASSERT_EQ(view->selectedStep(), Step::appearance);
    QTest::mouseClick(view->primaryButton(), Qt::LeftButton);
    settle();
    ASSERT_EQ(view->selectedStep(), Step::readiness);
    EXPECT_EQ(view->currentPage()->findChild<QLabel*>("setup-page-title")->text(), "KORVEL Readiness");
    // Four of the six rows are open and setup can still be finished: the summary reports what is
    // missing, and an open row does not by itself disable the button.
    EXPECT_EQ(rows(), (std::vector<std::string>{"Local memory | 4 GiB configured | complete", "Installed models | 0 | open",
                                                "Default model | Not selected | open", "Fallback | No separate fallback | open",
                                                "Local Quick Test | Local model verification pending | open",
                                                "Appearance | Standard \u00B7 Standard | complete"}));
    // The symbol follows the completion of the row: an empty circle for installed models at 0, a
    // filled check mark for the memory budget.
    EXPECT_EQ(readiness().rows()[1]->symbol(), "circle");
    EXPECT_EQ(readiness().rows()[0]->symbol(), "checkmark.circle.fill");
    EXPECT_EQ(readiness().rows()[1]->accessibleName(), "Installed models, 0");
    EXPECT_TRUE(verify()->isVisibleTo(view));
    EXPECT_EQ(verify()->text(), "Verify a Local Model");
    EXPECT_EQ(readiness().note()->text(),
              "Starter Quick Test confirms bounded technical operation only; request-time model and memory preflight remains authoritative.");
    EXPECT_EQ(view->primaryButton()->text(), "Finish Setup");
    EXPECT_TRUE(view->primaryButton()->isEnabled());
    saveGrab(*window, "setup-readiness");

    QTest::mouseClick(verify(), Qt::LeftButton);
    settle();
    EXPECT_EQ(view->selectedStep(), Step::modelRoles);
    // The button does more than switch pages: the record moves back as well, so the assistant
    // would reopen at the verification step.
    EXPECT_EQ(coordinator.state().lastStep, Step::modelRoles);
}

TEST_F(SetupAppearanceReadinessTests, APassedModelIsNamedWithoutTheVerifyButtonAndChangesElsewhereRedrawTheSummary) {
    const CuratedModel model = installable("CM-X", "Model X");
    library->setCatalogue({model});
    library->setState(model.id, LocalModelState::installed());
    library->preferredSessionModelIDValue.set(model.id);
    // The verification names both the id and the revision of the installed model, and the summary
    // can then say that this very model passed.
    coordinator.recordModelVerification(KORVELSetupModelVerification::verified({model.id, *model.revision}));
    open(Step::readiness);
    ASSERT_EQ(view->selectedStep(), Step::readiness);
    EXPECT_EQ(rows(), (std::vector<std::string>{"Local memory | 4 GiB configured | complete", "Installed models | 1 | complete",
                                                "Default model | Model X | complete", "Fallback | No separate fallback | open",
                                                "Local Quick Test | Model X passed | complete",
                                                "Appearance | Standard \u00B7 Standard | complete"}));
    // Nothing is left to verify, so the button is hidden. isVisibleTo(view) asks about the button
    // within the view, whether or not the window itself is on screen.
    EXPECT_FALSE(verify()->isVisibleTo(view));
    EXPECT_TRUE(view->primaryButton()->isEnabled());
    saveGrab(*window, "setup-readiness-passed");

    // A failed rerun of this model, and the Default cleared, as the Settings window may do.
    view->model().quickTestResults.modify([&](auto& results) {
        // Filled in with nothing but the model id, the result does not count as a pass. Stored
        // under the same id and revision, it replaces any earlier result for that selection and
        // outweighs the recorded verification.
        KORVELSetupModelQuickTestResult failed;
        failed.modelID = model.id;
        results.insert_or_assign(KORVELSetupModelSelection{model.id, *model.revision}, failed);
    });
    library->preferredSessionModelIDValue.set(std::nullopt);
    appearance.setInterfaceSkin(KORVELInterfaceSkin::techLight);
    settle();
    // Row 2 is the Default model, row 4 the Local Quick Test and the last one the Appearance. Each
    // takes its change from a different source: the library, the quick test results and the
    // appearance coordinator.
    EXPECT_EQ(readiness().rows()[2]->value(), "Not selected");
    EXPECT_EQ(readiness().rows()[4]->value(), "Local model verification pending");
    EXPECT_EQ(readiness().rows().back()->value(), QString::fromUtf8("Tech-Light \u00B7 Standard"));
    EXPECT_TRUE(verify()->isVisibleTo(view));
}

TEST_F(SetupAppearanceReadinessTests, AStoredBudgetAboveTheMaximumIsShownAsStoredAndBlocksFinishing) {
    coordinator.recordModelVerification(KORVELSetupModelVerification::deferred(std::nullopt));
    open(Step::readiness);
    // Shows that finishing was possible before the budget changed, so the disabled button further
    // down can be put down to the budget.
    ASSERT_TRUE(view->primaryButton()->isEnabled());
    // Changed outside the assistant while it is open.
    defaults->setInteger("maxMemoryLocalGB", 200);
    settle();
    // The maximum for this 16 GiB computer is 12, yet the row shows the stored 200 and not a value
    // cut down to fit. It is marked open to show that the budget is not acceptable.
    EXPECT_EQ(rows().front(), "Local memory | 200 GiB configured | open");
    EXPECT_EQ(view->primaryButton()->text(), "Finish Setup");
    EXPECT_FALSE(view->primaryButton()->isEnabled());
    // A click on a disabled button has no effect in Qt. The two checks below confirm that neither
    // the hand-over nor the completed flag came about.
    QTest::mouseClick(view->primaryButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(openings, 0);
    EXPECT_FALSE(coordinator.state().isCompleted);
}

TEST_F(SetupAppearanceReadinessTests, TabReachesTheSkinCardsTheSizeSegmentsAndTheVerifyButton) {
    coordinator.recordModelVerification(KORVELSetupModelVerification::deferred(std::nullopt));
    open(Step::appearance);
    view->stepButton(Step::welcome)->setFocus();
    // tabTo only moves forward, so this also checks that the cards are reached in the order of
    // allInterfaceSkins. The focus ends on the last one, which is the Tech-Light card that Space
    // then selects.
    for (const KORVELInterfaceSkin skin : allInterfaceSkins) ASSERT_TRUE(tabTo(appearanceStep().skinCard(skin)));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    settle();
    EXPECT_EQ(appearance.interfaceSkin(), KORVELInterfaceSkin::techLight);
    ASSERT_TRUE(tabTo(sizes().button(0)));
    // Space picks segment 0, Small. Three presses of Right then go from 0 to 1, 2 and 3, and the
    // choice moves along with the focus, which ends at Extra Large.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
    settle();
    EXPECT_EQ(appearance.fontSize(), KORVELFontSize::extraLarge);
    EXPECT_EQ(checkedSegments(), std::vector<int>{3});

    // Tab leaves the picker from its last segment and gets to the button bar, so the arrow keys do
    // not trap the focus.
    ASSERT_TRUE(tabTo(view->primaryButton()));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    settle();
    ASSERT_EQ(view->selectedStep(), Step::readiness);
    // The walk starts again from the first step row, so that it does not depend on where the
    // change of page left the focus.
    view->stepButton(Step::welcome)->setFocus();
    ASSERT_TRUE(tabTo(verify()));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    settle();
    EXPECT_EQ(view->selectedStep(), Step::modelRoles);
}

}  // namespace
}  // namespace korvel
