/*
 * Drives the companion model picker against a workspace fixture and checks its entries, notes and
 * effect on the conversation. A test prepares models, private mode, stored choice or call state
 * first, then builds the picker, since the picker reads that state when shown. Widget work runs
 * inside onMain, while the executor is run until idle outside it, before the stored conversation
 * is read. A pick therefore shows in three places that must agree: the pop-up, the preferences and
 * the conversation.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "Support/Artifacts.h"
#include "Support/CompanionModelFixture.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Companion/CompanionModelPicker.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Workspace/ComposerPopUpButton.h"

namespace korvel {
namespace {

using C = CompanionCharacter;

// The companion model fixture's workspace with pickers shown in a themed window, 420 wide.
class CompanionModelPickerTests : public ::testing::Test, public test::CompanionModelFixture {
public:
    // Base classes are constructed before members, so the fixture's defaults are there to be
    // handed over.
    KORVELAppearanceCoordinator appearance{defaults};
    std::unique_ptr<KORVELThemedRoot> root;
    // Points into the content of the root's window, so it is only usable while the root lives.
    QVBoxLayout* column = nullptr;

    void SetUp() override { makeCompanionWorkspace(); }
    void TearDown() override {
        // The pickers hold on to the model and the companion, so they are destroyed, on the main
        // executor, before the workspace ends.
        onMain([&] {
            root.reset();
            settle();
        });
        endCompanionWorkspace();
    }

    static void settle() {
        // Repeated because handling one event may post another; the fixed count keeps a widget
        // that keeps posting from hanging the test.
        for (int round = 0; round < 6; ++round) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    }

    // Call on the main executor.
    CompanionModelPicker& show(std::optional<C> character, const QString& title, const QString& identifier) {
        // Only the first call builds the window. Later calls add their picker to the same column,
        // which lets a test compare two side by side.
        if (!root) {
            auto* content = new QWidget;
            column = new QVBoxLayout(content);
            column->setContentsMargins(16, 16, 16, 16);
            column->setSpacing(16);
            root = std::make_unique<KORVELThemedRoot>(appearance, true, content);
        }
        auto* picker = new CompanionModelPicker(*model, *companion, character, title, identifier);
        column->addWidget(picker);
        // heightForWidth returns -1 when the layout's height does not depend on its width, and
        // then the size hint decides.
        root->resize(420, std::max(root->heightForWidth(420), root->sizeHint().height()));
        root->show();
        settle();
        return *picker;
    }
    // Without a character the picker follows the current one, which the tests below read back as
    // C::oska.
    CompanionModelPicker& showMessagePicker() { return show(std::nullopt, "Model", "companion-message-model-picker"); }

    static QString current(const CompanionModelPicker& picker) { return picker.popUp()->currentText(); }
};

TEST_F(CompanionModelPickerTests, PrivateModeWithNothingInstalledShowsThePlaceholderAndTheRemedy) {
    privateMode->enabled = true;
    // Both the installed models and the preferred one are cleared, so no fallback is left to
    // offer.
    localModels->installed.clear();
    localModels->preferred.reset();
    onMain([&] {
        CompanionModelPicker& picker = showMessagePicker();
        ComposerPopUpButton& popUp = *picker.popUp();
        EXPECT_EQ(popUp.objectName(), "companion-message-model-picker");
        EXPECT_EQ(popUp.accessibleName(), "Model");
        EXPECT_GE(popUp.minimumWidth(), 180);
        EXPECT_FALSE(popUp.isEnabled());
        EXPECT_EQ(current(picker), "No Local model available");
        EXPECT_EQ(popUp.toolTip(), "Choose an installed Local model for NYLA");
        // isVisible is true only if every parent is shown as well, so this relies on the root
        // having been shown.
        EXPECT_TRUE(picker.issueRow()->isVisible());
        EXPECT_EQ(picker.issueRow()->objectName(), "companion-message-model-picker-issue");
        EXPECT_EQ(picker.issueText()->text(), "Install or enable a Local model in Settings \u2192 Models \u2192 Models to use Private Mode.");
        EXPECT_EQ(picker.issueText()->textFormat(), Qt::PlainText);
        QStringList symbols;
        // The icon is found by its symbol among all labels of the row, so the test does not depend
        // on their order.
        for (const QLabel* label : picker.issueRow()->findChildren<QLabel*>()) symbols << SymbolIcon::symbolOf(*label);
        EXPECT_TRUE(symbols.contains("exclamationmark.triangle")) << symbols.join(",").toStdString();
        EXPECT_FALSE(picker.unavailableNote()->isVisible());
        EXPECT_FALSE(picker.busyNote()->isVisible());
        test::saveGrab(*root, "companion-model-picker-private-empty");
    });
}

TEST_F(CompanionModelPickerTests, WithoutAChoiceItAsksForOneAndOffersLocalAndClientModels) {
    onMain([&] {
        CompanionModelPicker& picker = show(C::korvel, "Companion model", "companion-model-picker-korvel");
        EXPECT_EQ(picker.popUp()->count(), 4);
        EXPECT_EQ(picker.popUp()->itemText(2), "Lab \u00B7 m1");
        // Index -1 means no entry is selected, so the pop-up shows its placeholder rather than
        // silently proposing the first model.
        EXPECT_EQ(picker.popUp()->currentIndex(), -1);
        EXPECT_EQ(picker.popUp()->placeholderText(), "Choose a model");
        EXPECT_EQ(picker.popUp()->toolTip(), "Choose an installed Local model or a saved Client model for KORVEL");
        EXPECT_EQ(picker.issueText()->text(),
                  "Choose a model in the Companion\u2019s Model and message options or Settings \u2192 Companions \u2192 Companion catalog.");
    });
}

TEST_F(CompanionModelPickerTests, ARemovedModelIsNotedAsUnavailableWithNothingSelected) {
    // The choice is stored while the model is still installed and the model is removed afterwards,
    // leaving a choice that points to nothing.
    storeChoice(localB());
    localModels->installed.erase("CM-b");
    onMain([&] {
        CompanionModelPicker& picker = showMessagePicker();
        EXPECT_EQ(picker.popUp()->currentIndex(), -1);
        EXPECT_EQ(picker.popUp()->placeholderText(), "Choose a model");
        EXPECT_TRUE(picker.unavailableNote()->isVisible());
        // The note falls back on the model's identifier, CM-b, rather than the name Bravo that the
        // entry has while installed.
        EXPECT_EQ(picker.unavailableNote()->text(), "Unavailable \u00B7 Local \u00B7 CM-b");
        EXPECT_EQ(picker.issueText()->text(), "The selected companion model is not installed and enabled. Review Settings \u2192 Models.");
        test::saveGrab(*root, "companion-model-picker-unavailable");
    });
}

TEST_F(CompanionModelPickerTests, DuringACallTheCurrentCharactersPickerIsBusyAndAnotherStaysOpen) {
    storeChoice(localA());
    openCall();
    onMain([&] {
        // This local hides the static helper of the same name for the rest of the block.
        CompanionModelPicker& current = showMessagePicker();
        CompanionModelPicker& tarin = show(C::tarin, "Companion model", "companion-model-picker-tarin");
        // The lock belongs to the character in the call, not to the pickers as a whole: the one
        // for C::tarin, in the same window, must stay usable.
        EXPECT_FALSE(current.popUp()->isEnabled());
        EXPECT_TRUE(current.busyNote()->isVisible());
        EXPECT_EQ(current.busyNote()->objectName(), "companion-message-model-picker-busy");
        EXPECT_EQ(current.busyNote()->text(), "End the current call before changing its model.");
        EXPECT_TRUE(tarin.popUp()->isEnabled());
        EXPECT_FALSE(tarin.busyNote()->isVisible());
        root->resize(420, 200);
        settle();
        test::saveGrab(*root, "companion-model-picker-busy");
    });
}

TEST_F(CompanionModelPickerTests, APickTheConversationCannotTakeSnapsBackToThePreviousEntry) {
    storeChoice(localA());
    // The conversation is put on the same model as the stored choice, so the picker starts with
    // both in agreement.
    EXPECT_TRUE(select(localA()));
    onMain([&] {
        CompanionModelPicker& picker = showMessagePicker();
        ComposerPopUpButton& popUp = *picker.popUp();
        EXPECT_EQ(current(picker), "Local \u00B7 Alpha");

        popUp.setCurrentIndex(1);
        // Setting the index from code does not stand for a user's pick, so the coordinator is told
        // of the change by hand.
        popUp.coordinator().selectionChanged(popUp);
        settle();
        EXPECT_EQ(current(picker), "Local \u00B7 Bravo");
        EXPECT_EQ(preferences.modelChoice(C::oska), localB());

        // Listing the conversation's id here marks it as held by an exclusive change, so the next
        // pick is refused.
        model->exclusiveSessionMutations.modify([&](auto& ids) { ids.insert(conversation.id); });
        popUp.setCurrentIndex(2);
        popUp.coordinator().selectionChanged(popUp);
        settle();
        // The pop-up was just moved to index 2, so reading Bravo again proves it was set back and
        // not merely left alone.
        EXPECT_EQ(current(picker), "Local \u00B7 Bravo");
        EXPECT_EQ(preferences.modelChoice(C::oska), localB());
    });
    // Run after onMain has returned, so that the work queued by the accepted pick finishes before
    // the conversation is read.
    executor.runUntilIdle();
    EXPECT_EQ(storedConversation().selectedModelID, "CM-b");
}

TEST_F(CompanionModelPickerTests, WhileShownPrivateModeMovesTheConversationToTheLocalDefault) {
    EXPECT_TRUE(select(client()));
    privateMode->enabled = true;
    // Kept outside the blocks because two of them use it. The picker stays alive between them, as
    // the root is only reset in TearDown.
    CompanionModelPicker* picker = nullptr;
    onMain([&] { picker = &showMessagePicker(); });
    executor.runUntilIdle();
    EXPECT_EQ(choiceOf(C::oska), localA());
    EXPECT_EQ(storedConversation().selectedModelID, "CM-a");
    // Moving to a local model must also clear the target of the former client model, or the
    // conversation would name both.
    EXPECT_FALSE(storedConversation().providerTarget);
    onMain([&] {
        settle();
        EXPECT_EQ(current(*picker), "Local \u00B7 Alpha");
        // Exactly one reconciliation: the change it makes must not set off another.
        EXPECT_EQ(picker->model().completedReconciliations(), 1u);
    });
}

}  // namespace
}  // namespace korvel
