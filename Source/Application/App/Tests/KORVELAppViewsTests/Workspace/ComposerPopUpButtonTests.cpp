/*
 * Drives the pop-up coordinator two ways: over a bare QComboBox, with the open, close and
 * selection steps called by hand, and inside a real ComposerPopUpButton, with key presses and
 * shown popups. Options and a selected id flow in through synchronize or update, and a choice
 * flows out to the owner's handler, whose answer decides whether the combo keeps the new index.
 * While the list is open, updates wait as a single pending value. An opening ends from the event
 * loop, so the tests run processEvents after a close before checking the result. The last test
 * saves pictures and compares no pixels.
 */
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "Support/Artifacts.h"
#include "Views/Workspace/ComposerPopUpButton.h"
#include "Views/Workspace/ComposerPopUpCoordinator.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// Expected indexes follow this order: recent is 0, summary 1, full 2. The three lists differ in
// length and titles, so a test can tell from the shown titles which update was applied.
const std::vector<ComposerPopUpOption> strategies{{"recent", "Recent turns"}, {"summary", "Summary"}, {"full", "Full history"}};
const std::vector<ComposerPopUpOption> otherStrategies{{"recent", "Recent turns"}, {"none", "No history"}};
const std::vector<ComposerPopUpOption> lastStrategies{{"pinned", "Pinned turns"}};

std::vector<std::string> titles(const QComboBox& combo) {
    std::vector<std::string> out;
    for (int index = 0; index < combo.count(); ++index) out.push_back(combo.itemText(index).toStdString());
    return out;
}

// Relies on the combo keeping its items in a QStandardItemModel, and any other model reads as
// disabled. The index must name an existing row, because item() returns null outside the model and
// the result is dereferenced.
bool itemIsEnabled(const QComboBox& combo, int index) {
    const auto* model = qobject_cast<const QStandardItemModel*>(combo.model());
    return model != nullptr && model->item(index)->isEnabled();
}

// A coordinator over a bare combo box, as the button wires it, with a handler that records the
// ids it was offered and answers `accepts`.
class PopUpCoordination : public ::testing::Test {
protected:
    // Attaching comes before the first synchronize. Each fixture test therefore starts with three
    // items and summary selected at index 1, the index a refused choice returns to.
    void SetUp() override {
        coordinator.attach(combo);
        coordinator.synchronize(combo, strategies, std::string("summary"), "Context");
    }

    // Qt emits activated for user choices but not for setCurrentIndex, so the coordinator is told
    // by hand. The index moves first, as it has already moved when a real choice is reported.
    void choose(int index) {
        combo.setCurrentIndex(index);
        coordinator.selectionChanged(combo);
    }

    // Members are destroyed in reverse order, so the coordinator goes before the combo it is
    // attached to and before the two values its handler reaches through this. Keep it declared
    // last.
    QComboBox combo;
    std::vector<std::string> offered;
    bool accepts = true;
    ComposerPopUpCoordinator coordinator{[this](const std::string& id) {
        offered.push_back(id);
        return accepts;
    }};
};

// Builds a complete configuration in which only the options, the selection and the handler vary.
// With no handler given, one that accepts every choice is put in, so tests that don't care about
// refusal can leave it out.
ComposerPopUpButton::Configuration configuration(std::vector<ComposerPopUpOption> options, std::optional<std::string> selected,
                                                 ComposerPopUpSelectionHandler onSelect = nullptr) {
    ComposerPopUpButton::Configuration c;
    c.options = std::move(options);
    c.selectedID = std::move(selected);
    c.placeholder = "Choose a strategy";
    c.accessibilityLabel = "Context strategy";
    c.accessibilityIdentifier = "context-strategy";
    c.onSelect = onSelect ? std::move(onSelect) : [](const std::string&) { return true; };
    return c;
}

}  // namespace

TEST(ComposerPopUpButton, EmptyOptionsGiveOneDisabledPlaceholderItemAndADisabledButton) {
    // With no options the placeholder becomes a real item at index 0, unlike the case of options
    // without a selection, where the index is -1 and the placeholder is not an item.
    ComposerPopUpButton button(configuration({}, std::nullopt));
    EXPECT_EQ(titles(button), (std::vector<std::string>{"Choose a strategy"}));
    EXPECT_FALSE(itemIsEnabled(button, 0));
    EXPECT_EQ(button.currentIndex(), 0);
    EXPECT_FALSE(button.isEnabled());
    EXPECT_EQ(button.objectName(), "context-strategy");
    EXPECT_EQ(button.accessibleName(), "Context strategy");

    // Options enable it, unless the owner or the surrounding controls are disabled.
    button.update(configuration(strategies, std::nullopt));
    EXPECT_TRUE(button.isEnabled());
    auto disabled = configuration(strategies, std::nullopt);
    disabled.isEnabled = false;
    button.update(disabled);
    EXPECT_FALSE(button.isEnabled());
    // The two flags are tested one at a time, the other left at its default, so either one alone
    // is shown to disable a button that has options.
    auto enclosed = configuration(strategies, std::nullopt);
    enclosed.environmentIsEnabled = false;
    button.update(enclosed);
    EXPECT_FALSE(button.isEnabled());
}

TEST_F(PopUpCoordination, AnAbsentOrUnknownSelectionShowsThePlaceholder) {
    EXPECT_EQ(combo.currentIndex(), 1);
    // An id that matches no option is treated like no id at all. The current text is empty in both
    // cases because Qt keeps the placeholder text apart from the items, and the option list itself
    // stays complete.
    for (const std::optional<std::string>& selected : {std::optional<std::string>(), std::optional<std::string>("gone")}) {
        coordinator.synchronize(combo, strategies, selected, "Context");
        EXPECT_EQ(combo.currentIndex(), -1) << selected.value_or("absent");
        EXPECT_EQ(combo.placeholderText(), "Context");
        EXPECT_EQ(combo.currentText(), "");
        EXPECT_EQ(titles(combo), (std::vector<std::string>{"Recent turns", "Summary", "Full history"}));
    }
}

TEST_F(PopUpCoordination, ARefusedChoiceSnapsBackAndAnAcceptedOneStays) {
    accepts = false;
    // The handler is offered "full" and refuses, so the combo goes from 2 back to 1 and the
    // selected id is still "summary".
    choose(2);
    EXPECT_EQ(offered, (std::vector<std::string>{"full"}));
    EXPECT_EQ(combo.currentIndex(), 1);
    EXPECT_EQ(coordinator.selectedID(), "summary");

    // With nothing selected, a refusal has to restore -1 rather than fall back to some item.
    coordinator.synchronize(combo, strategies, std::nullopt, "Context");
    choose(0);
    EXPECT_EQ(combo.currentIndex(), -1);

    accepts = true;
    choose(2);
    EXPECT_EQ(combo.currentIndex(), 2);
    EXPECT_EQ(coordinator.selectedID(), "full");
}

TEST(ComposerPopUpButton, ChoosingByKeyboardGoesThroughTheOwner) {
    std::vector<std::string> offered;
    bool accepts = false;
    // Captures by reference, so setting accepts to true further down changes the answer without a
    // new configuration.
    auto handler = [&](const std::string& id) {
        offered.push_back(id);
        return accepts;
    };
    ComposerPopUpButton button(configuration(strategies, std::string("recent"), handler));
    // Down on the closed list steps from 0 to 1 and offers "summary". The refusal puts the index
    // back to 0, so the second press makes the same step again and this time it stays.
    QTest::keyClick(&button, Qt::Key_Down);
    EXPECT_EQ(offered, (std::vector<std::string>{"summary"}));
    EXPECT_EQ(button.currentIndex(), 0);
    accepts = true;
    QTest::keyClick(&button, Qt::Key_Down);
    EXPECT_EQ(button.currentIndex(), 1);
    EXPECT_EQ(button.coordinator().selectedID(), "summary");
}

TEST_F(PopUpCoordination, UpdatesWhileOpenAreHeldAndOnlyTheLastIsAppliedAfterTheClose) {
    // Two updates arrive during one opening. The second replaces the first, so "No history" is
    // never shown, and the visible list and index stay as they were until the deferred end has
    // run.
    coordinator.menuWillOpen();
    coordinator.synchronize(combo, otherStrategies, std::string("none"), "Context");
    coordinator.synchronize(combo, lastStrategies, std::string("pinned"), "Context");
    EXPECT_EQ(titles(combo), (std::vector<std::string>{"Recent turns", "Summary", "Full history"}));
    EXPECT_EQ(combo.currentIndex(), 1);

    coordinator.menuDidClose();
    // The end is deferred: a selection delivered after the close still finds the list open.
    EXPECT_TRUE(coordinator.isTracking());
    EXPECT_EQ(titles(combo).size(), 3u);
    QCoreApplication::processEvents();
    EXPECT_FALSE(coordinator.isTracking());
    EXPECT_EQ(titles(combo), (std::vector<std::string>{"Pinned turns"}));
    EXPECT_EQ(combo.currentIndex(), 0);
}

TEST_F(PopUpCoordination, AChoiceWhileOpenDropsThePendingUpdateAndTheHandlerOfTheOpeningDecides) {
    // The opening fixes which handler will answer. A handler set afterwards has to wait for the
    // next choice outside this opening, so the one from the fixture receives "full" and accepts
    // it.
    coordinator.menuWillOpen();
    std::vector<std::string> laterHandler;
    coordinator.setOnSelect([&](const std::string& id) {
        laterHandler.push_back(id);
        return false;
    });
    // This update would replace the list with two items. The choice that follows discards it,
    // otherwise the close would overwrite what the user just picked.
    coordinator.synchronize(combo, otherStrategies, std::string("none"), "Context");
    choose(2);
    EXPECT_EQ(offered, (std::vector<std::string>{"full"}));
    EXPECT_TRUE(laterHandler.empty());
    EXPECT_FALSE(coordinator.pendingUpdate().has_value());
    coordinator.menuDidClose();
    QCoreApplication::processEvents();
    EXPECT_EQ(titles(combo), (std::vector<std::string>{"Recent turns", "Summary", "Full history"}));
    EXPECT_EQ(combo.currentIndex(), 2);

    // Once the opening has ended, the owner's current handler answers.
    choose(0);
    EXPECT_EQ(laterHandler, (std::vector<std::string>{"recent"}));
    EXPECT_EQ(combo.currentIndex(), 2);
}

TEST_F(PopUpCoordination, ReopeningBeforeTheDeferredEndMakesThatEndDoNothing) {
    coordinator.menuWillOpen();
    coordinator.menuDidClose();
    // The first close has queued its end, but a second opening starts before the event loop runs.
    // The queued end belongs to the earlier opening and must not stop the tracking or apply the
    // update held for the new one.
    coordinator.menuWillOpen();
    coordinator.synchronize(combo, otherStrategies, std::string("none"), "Context");
    QCoreApplication::processEvents();
    EXPECT_TRUE(coordinator.isTracking());
    ASSERT_TRUE(coordinator.pendingUpdate().has_value());
    EXPECT_EQ(coordinator.pendingUpdate()->options, otherStrategies);
    EXPECT_EQ(titles(combo).size(), 3u);

    coordinator.menuDidClose();
    QCoreApplication::processEvents();
    EXPECT_EQ(titles(combo), (std::vector<std::string>{"Recent turns", "No history"}));
    EXPECT_EQ(combo.currentIndex(), 1);
}

TEST_F(PopUpCoordination, ANewSelectionWithEqualOptionsMovesOnlyTheSelection) {
    // The count is compared with a baseline because the fixture's own synchronize may already have
    // raised it. Equal options with a new id only move the index, while a new placeholder text
    // rebuilds the list even though options and selection are unchanged.
    const auto rebuilds = coordinator.rebuildCount();
    coordinator.synchronize(combo, strategies, std::string("full"), "Context");
    EXPECT_EQ(coordinator.rebuildCount(), rebuilds);
    EXPECT_EQ(combo.currentIndex(), 2);
    coordinator.synchronize(combo, strategies, std::string("full"), "Other placeholder");
    EXPECT_EQ(coordinator.rebuildCount(), rebuilds + 1);
    EXPECT_EQ(combo.placeholderText(), "Other placeholder");
}

TEST_F(PopUpCoordination, TakingDownWhileOpenLeavesNoStepActingOnTheButton) {
    coordinator.menuWillOpen();
    coordinator.synchronize(combo, otherStrategies, std::string("none"), "Context");
    // Detaching comes after the close but before the event loop runs, so an end is still queued.
    // It must find nothing to apply, and the combo keeps the three items it had.
    coordinator.menuDidClose();
    coordinator.detach();
    EXPECT_FALSE(coordinator.isTracking());
    EXPECT_FALSE(coordinator.pendingUpdate().has_value());
    QCoreApplication::processEvents();
    EXPECT_EQ(titles(combo), (std::vector<std::string>{"Recent turns", "Summary", "Full history"}));
    // Choices no longer reach the owner.
    combo.setCurrentIndex(0);
    // Emitted by hand because setCurrentIndex does not emit activated. A connection left over from
    // attach would put an id into offered.
    emit combo.activated(0);
    EXPECT_TRUE(offered.empty());
}

TEST(ComposerPopUpButton, TheOpenListHoldsUpdatesUntilItClosesAndTheButtonCanGoWhileOpen) {
    QWidget window;
    auto* layout = new QHBoxLayout(&window);
    auto* button = new ComposerPopUpButton(configuration(strategies, std::string("recent")), &window);
    layout->addWidget(button);
    window.resize(320, 60);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    button->showPopup();
    EXPECT_TRUE(button->coordinator().isTracking());
    button->update(configuration(otherStrategies, std::string("none")));
    EXPECT_EQ(titles(*button).size(), 3u);
    button->hidePopup();
    QCoreApplication::processEvents();
    EXPECT_FALSE(button->coordinator().isTracking());
    EXPECT_EQ(titles(*button), (std::vector<std::string>{"Recent turns", "No history"}));

    // A list closed by its own window (a click elsewhere) ends the tracking too.
    button->showPopup();
    ASSERT_TRUE(button->view()->window()->isVisible());
    // Hides the popup's own window without going through hidePopup, so the end of tracking has to
    // be noticed from the window itself.
    button->view()->window()->hide();
    QCoreApplication::processEvents();
    EXPECT_FALSE(button->coordinator().isTracking());

    button->showPopup();
    button->update(configuration(lastStrategies, std::string("pinned")));
    // Deleted with the list open and an update pending. The events processed next would run any
    // step still queued for the button. The deletion also takes it out of the window's children,
    // so the window does not delete it again.
    delete button;
    QCoreApplication::processEvents();
    EXPECT_EQ(window.findChild<ComposerPopUpButton*>(), nullptr);
}

TEST(ComposerPopUpButton, ShrinksBeforeItsNeighbours) {
    QWidget row;
    auto* layout = new QHBoxLayout(&row);
    auto* neighbour = new QPushButton(QStringLiteral("Attach files"), &row);
    auto* button = new ComposerPopUpButton(
        configuration({{"long", "A context strategy with a rather long title"}}, std::string("long")), &row);
    layout->addWidget(neighbour);
    layout->addWidget(button);
    const int wanted = button->sizeHint().width();
    // The row has room for the neighbour and half of the button's wanted width, less margins and
    // spacing, so something must give way. The checks below want the button to shrink and the
    // neighbour to keep at least its size hint.
    row.resize(neighbour->sizeHint().width() + wanted / 2, 60);
    row.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&row));
    // The layout places its children in a deferred pass that a loaded machine may not have run
    // yet; lay the row out now so the widths are the layout's own choice.
    QCoreApplication::processEvents();
    layout->setGeometry(row.rect());
    EXPECT_LT(button->width(), wanted) << "row " << row.width() << ", neighbour " << neighbour->width() << ", hint now " << button->sizeHint().width() << ", minimum " << button->minimumSizeHint().width();
    EXPECT_GE(neighbour->width(), neighbour->sizeHint().width());
}

TEST(ComposerPopUpButton, Picture) {
    QWidget row;
    row.setAutoFillBackground(true);
    auto* layout = new QHBoxLayout(&row);
    auto add = [&](const std::string& caption, ComposerPopUpButton::Configuration c) {
        auto* column = new QVBoxLayout();
        auto* label = new QLabel(QString::fromStdString(caption), &row);
        label->setTextFormat(Qt::PlainText);
        column->addWidget(label);
        column->addWidget(new ComposerPopUpButton(std::move(c), &row));
        layout->addLayout(column);
    };
    add("Selected", configuration(strategies, std::string("summary")));
    add("Nothing selected", configuration(strategies, std::nullopt));
    add("No options", configuration({}, std::nullopt));
    row.resize(560, 80);
    row.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&row));
    QCoreApplication::processEvents();
    saveGrab(row, "composer-popup");

    // The buttons are children of the row in the order they were added, so the front one is
    // "Selected", which has options and can open a list.
    auto* open = row.findChildren<ComposerPopUpButton*>().front();
    open->showPopup();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    saveGrab(*open->view()->window(), "composer-popup-open");
    open->hidePopup();
}
