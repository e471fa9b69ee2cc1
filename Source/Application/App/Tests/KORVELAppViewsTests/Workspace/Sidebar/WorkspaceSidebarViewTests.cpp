/*
 * Drives a live WorkspaceSidebarView through mouse clicks, key presses, menu actions and drops,
 * then checks the window, the models and the drawn pixels. The base fixture builds a fresh view
 * for each test from the shared sidebar model and window, with a scripted alert presenter standing
 * between delete requests and their answers. A change made to the model reaches the list only
 * after settle(), so the usual order is set, settle, look lines up by key, then act or check.
 * Widget work runs inside onMain, while the executor that finishes confirmed deletes is run
 * between those blocks. A few tests build the brand header or the cursor tracker on their own, and
 * the last one only saves a picture.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPaintEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Application/LocalModelsPresentation/LocalModelsFeedback.h"
#include "Application/MainMenuLayout.h"
#include "Companion/CompanionPreferences.h"
#include "Support/Artifacts.h"
#include "Support/CatalogueModelFixture.h"
#include "Views/Shell/AlertPresenter.h"
#include "Views/Workspace/DefaultCompanionLauncher.h"
#include "Views/Workspace/WorkspaceViewModel.h"
#include "Views/Workspace/Sidebar/SidebarCursorTracker.h"
#include "Views/Workspace/Sidebar/SidebarItemModel.h"
#include "Views/Workspace/Sidebar/SidebarNameSheet.h"
#include "Views/Workspace/Sidebar/WorkspaceSidebarBrandHeader.h"
#include "Views/Workspace/Sidebar/WorkspaceSidebarList.h"
#include "Views/Workspace/Sidebar/WorkspaceSidebarView.h"
#include "Workspace/Sidebar/SidebarTestSupport.h"
#include "Support/TemporaryUserDefaults.h"

namespace korvel {
namespace {

// Answers every alert with a chosen button and keeps what it was shown; with `real` set, the real
// message box answers instead.
class ScriptedAlerts final : public KORVELAlertPresenting {
public:
    // Grows by one for each alert, in order of presentation, so a test can index it: shown[2] is
    // the third alert since the fixture was made.
    std::vector<KORVELAlert> shown;
    // Index into the alert's buttons, read at the moment the alert is presented. It must be set
    // before the menu entry that raises the alert is triggered, and it stays in force for later
    // alerts until changed.
    std::size_t answer = 0;
    // Not owned. The test that sets it points at a presenter on its own stack and puts null back
    // before that presenter goes away.
    AlertPresenter* real = nullptr;
    // The alert is recorded before anyone answers it, so the list is complete in both modes.
    KORVELAlertResponse present(const KORVELAlert& alert) override {
        shown.push_back(alert);
        if (real != nullptr) return real->present(alert);
        return {answer, false};
    }
};

QString qs(const std::string& text) { return QString::fromStdString(text); }

class WorkspaceSidebarViewTests : public ::testing::Test, public test::SidebarFixture {
public:
    // The view is handed a pointer to this object. Being declared before the view, it is also
    // destroyed after it.
    ScriptedAlerts alerts;
    CompanionPreferences preferences{test::temporaryUserDefaults(), "en-US"};
    std::unique_ptr<WorkspaceSidebarView> view;
    // Both counters are raised by the view's callbacks and also by the callbacks the brand header
    // test passes to its own header.
    int settingsOpened = 0;
    int companionOpened = 0;

    // makeSidebar() has to come first, because the view's constructor is given *model and *window.
    // The callbacks capture this fixture, so the view must not outlive it.
    void SetUp() override {
        makeSidebar();
        onMain([&] {
            WorkspaceSidebarView::Actions actions;
            actions.openInfoSettings = [this] { ++settingsOpened; };
            actions.openDefaultCompanion = [this] { ++companionOpened; };
            view = std::make_unique<WorkspaceSidebarView>(*model, *window, preferences, &alerts, actions);
            view->resize(300, 780);
        });
    }

    // The view is destroyed on the main thread, where it was made, as Qt demands of widgets. It
    // goes while the model and window it was built on still exist.
    void TearDown() override {
        onMain([&] { view.reset(); });
    }

    // Lets the view hear this turn's changes.
    static void settle() {
        // Handling one event may queue another, so the queue is worked through several times.
        // Reading the list straight after a model change, without this, can show the lines as they
        // were before.
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }

    SidebarItemModel& items() { return *view->itemModel(); }

    // The line a key text names: "section/history", "notebook/<UUID>", "folder/<UUID>", or
    // "session/<location>/<UUID>" with "pinned", "history", "archive", "notebook/<UUID>" or
    // "folder/<UUID>" as the location.
    QModelIndex at(const std::string& text) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        // Splits at each slash; the rest after the last slash is added below the loop.
        // "session/folder/<A>/<B>" becomes four parts: "session", "folder", A and B.
        for (std::size_t slash; (slash = text.find('/', start)) != std::string::npos; start = slash + 1) {
            parts.push_back(text.substr(start, slash - start));
        }
        parts.push_back(text.substr(start));
        // The parsed value is dereferenced at once, so a key text must carry a well-formed UUID.
        const auto uuid = [](const std::string& part) { return *UUID::parse(part); };
        using Location = SidebarOccurrenceID::Location;
        if (parts[0] == "section") {
            // The position of a name here is cast to the section's enumerator, so this order must
            // match the enum's: "history" is found at 2 and becomes the section with value 2. The
            // name must be one of these four.
            const std::vector<std::string> names{"pinned", "notebooks", "history", "archive"};
            const auto index = std::find(names.begin(), names.end(), parts[1]) - names.begin();
            return items().indexForKey(SidebarNodeKey::section(static_cast<WorkspaceSidebarSection>(index)));
        }
        if (parts[0] == "notebook") return items().indexForKey(SidebarNodeKey::notebook(uuid(parts[1])));
        if (parts[0] == "folder") return items().indexForKey(SidebarNodeKey::folder(uuid(parts[1])));
        // The Session's id is the last part whatever the location: parts[2] for
        // "session/history/<UUID>", parts[3] for "session/folder/<UUID>/<UUID>".
        const UUID id = uuid(parts.back());
        // Whatever matches none of the four names is taken as a Folder, and parts[2] is then read
        // as the Folder's id.
        const Location location = parts[1] == "pinned"    ? Location::pinned()
                                  : parts[1] == "history" ? Location::history()
                                  : parts[1] == "archive" ? Location::archive()
                                  : parts[1] == "notebook" ? Location::notebook(uuid(parts[2]))
                                                           : Location::folder(uuid(parts[2]));
        // One Session can have a line in several groups at once, so its id alone does not name a
        // line; the key pairs it with the location.
        return items().indexForKey(SidebarNodeKey::session(SidebarOccurrenceID{location, id}));
    }

    // The location may hold a slash of its own: "folder/<UUID>" gives a key text of four parts,
    // which at() takes apart again.
    QModelIndex sessionLine(const std::string& location, const UUID& id) { return at("session/" + location + "/" + id.uuidString()); }

    // The colour at the top left inside a line's selection shape, clear of its symbol.
    QColor lineBackground(const QModelIndex& index) {
        const QImage image = view->list()->viewport()->grab().toImage();
        const QRect rect = view->list()->visualRect(index);
        return image.pixelColor(rect.left() + 10, rect.top() + 4);
    }

    // Searches the menu's descendants too and returns the first exact match, or null when there is
    // none. Callers trigger the result at once, so the title must be one the menu really has.
    QAction* action(QMenu& menu, const QString& title) {
        for (QAction* candidate : menu.findChildren<QAction*>()) {
            if (candidate->text() == title) return candidate;
        }
        return nullptr;
    }
};

TEST_F(WorkspaceSidebarViewTests, ControlsCarryTheirNamesAndTabInOrder) {
    onMain([&] {
        EXPECT_EQ(view->newSessionButton()->objectName(), "new-session-header");
        // The tooltip names the menu's key for the command, so the two cannot drift apart.
        EXPECT_EQ(view->newSessionButton()->toolTip(), "Create a new Session (Ctrl+Shift+N)");
        EXPECT_EQ(view->newSessionButton()->toolTip(),
                  "Create a new Session (" +
                      QKeySequence(qs(std::string(MainMenuLayout::keyOf(MainMenuAction::createSession)))).toString(QKeySequence::NativeText) + ")");
        EXPECT_EQ(view->newSessionButton()->accessibleName(), "New Session");
        EXPECT_EQ(view->searchField()->objectName(), "session-search");
        EXPECT_EQ(view->searchField()->placeholderText(), "Search session titles\u2026");
        EXPECT_EQ(view->list()->objectName(), "session-list");
        EXPECT_EQ(view->newNotebookButton()->objectName(), "new-project");
        EXPECT_EQ(view->newNotebookButton()->toolTip(), "New Notebook");
        // isVisibleTo asks whether the header would show if the view did. The view has not been
        // shown yet, so isVisible() would be false here with or without a build profile.
        EXPECT_FALSE(view->brandHeader()->isVisibleTo(view.get())) << "no build profile";
        model->buildProfile.set(TessaryDevelopmentBuildProfile{});
        settle();
        EXPECT_TRUE(view->brandHeader()->isVisibleTo(view.get()));

        view->show();
        // Keyboard focus belongs to the active window. Until this one is active,
        // QApplication::focusWidget() may be null and the Tab presses below would have no target.
        view->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
        view->newSessionButton()->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), view->searchField());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), view->list());

        // Typing in the field is the window's search text, and the list follows it.
        const KORVELSession plan = session("Plan");
        model->sessions.set({plan, session("Other")});
        settle();
        view->searchField()->setFocus();
        // "pla" finds "Plan", so the search ignores case, and it does not find "Other", which
        // leaves one of two lines in History.
        QTest::keyClicks(view->searchField(), "pla");
        EXPECT_EQ(window->sessionSearchText(), "pla");
        settle();
        EXPECT_EQ(items().rowCount(at("section/history")), 1);
        // The link works in the other direction as well: clearing the window's text empties the
        // field and brings both lines back.
        window->sessionSearchText.set("");
        settle();
        EXPECT_EQ(view->searchField()->text(), "");
        EXPECT_EQ(items().rowCount(at("section/history")), 2);
    });
}

TEST_F(WorkspaceSidebarViewTests, RowsCarryTheirIdentityAndGroupsKeepTheirState) {
    onMain([&] {
        const UUID work = notebook("Work");
        const UUID drafts = folder(work, std::nullopt, "Drafts");
        // Pinned and filed under Work and its Folder Drafts, so this one Session has several
        // lines, each under its own location.
        const KORVELSession plan = session("Plan", true, false, work, drafts);
        model->sessions.set({plan});
        settle();
        const QModelIndex history = sessionLine("history", plan.id);
        ASSERT_TRUE(history.isValid());
        EXPECT_EQ(history.data(SidebarItemModel::identifierRole).toString(), "session-row-" + qs(plan.id.uuidString()));
        EXPECT_EQ(history.data(Qt::AccessibleTextRole).toString(), "Plan");
        // The spoken value names the Notebook alone; the Folder inside it is not part of it.
        EXPECT_EQ(history.data(SidebarItemModel::accessibilityValueRole).toString(), "Notebook Work");
        EXPECT_EQ(history.data(Qt::ToolTipRole).toString(), "Plan");

        auto* list = view->list();
        // Looks the line up afresh at each use. An index taken before the list is rebuilt need not
        // point at the same line afterwards.
        const auto key = [&](const std::string& k) { return at(k); };
        EXPECT_TRUE(list->isExpanded(key("section/pinned")));
        EXPECT_TRUE(list->isExpanded(key("section/notebooks")));
        EXPECT_TRUE(list->isExpanded(key("section/history")));
        EXPECT_FALSE(list->isExpanded(key("section/archive")));
        EXPECT_FALSE(list->isExpanded(key("notebook/" + work.uuidString()))) << "Notebooks start closed";
        // One group is moved away from its starting state in each direction, a closed one opened
        // and an open one closed, so a rebuild that fell back to the defaults would fail on both.
        list->expand(key("notebook/" + work.uuidString()));
        list->collapse(key("section/history"));

        // A change of the model rebuilds the list; each group keeps what the user left it at.
        model->sessions.set({plan, session("Second")});
        settle();
        EXPECT_EQ(items().rowCount(key("section/history")), 2);
        EXPECT_TRUE(list->isExpanded(key("notebook/" + work.uuidString())));
        // Opening the Notebook does not open the Folders inside it: Drafts was never touched and
        // is still closed.
        EXPECT_FALSE(list->isExpanded(key("folder/" + drafts.uuidString())));
        EXPECT_FALSE(list->isExpanded(key("section/history")));
        EXPECT_TRUE(list->isExpanded(key("section/pinned")));
    });
}

// Keeps the regions its widget is asked to paint.
class PaintRecorder final : public QObject {
public:
    // The union of the regions of every paint event seen, in the watched widget's coordinates. A
    // line painted in two halves by two events therefore counts as fully painted.
    QRegion painted;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) painted += static_cast<QPaintEvent*>(event)->region();
        // False lets the event go on to the widget, which still paints as usual.
        return false;
    }
};

// Sixty Sessions in a shown sidebar, more than History shows at once.
class WorkspaceSidebarListInSightTests : public WorkspaceSidebarViewTests {
public:
    // Copies in the order of creation, so list[0] is "Session 0", the oldest. They are not updated
    // when the model changes; afterwards only their ids are used to find lines.
    std::vector<KORVELSession> list;

    void SetUp() override {
        WorkspaceSidebarViewTests::SetUp();
        onMain([&] {
            for (int i = 0; i < 60; ++i) list.push_back(session("Session " + std::to_string(i)));
            model->sessions.set(list);
            settle();
            view->show();
            // A failed assertion returns from this lambda only, not from SetUp itself.
            ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
            settle();
        });
    }

    // A new user turn moves the oldest Session, at the bottom of History, to its top.
    void moveOldestSessionUp() {
        // The model's first entry is still "Session 0", whose new turn is dated later than
        // anything else here, so History puts it in row 0 and each line it passes moves down by
        // one.
        model->sessions.modify([&](auto& all) { all[0].turns.push_back(test::sampleTurn(KORVELTurnRole::user, Date{9000})); });
        settle();
        // Checked here as well as in the tests, since without the move the repaint and
        // accessibility checks that follow would pass without testing anything.
        EXPECT_EQ(sessionLine("history", list[0].id).row(), 0);
    }
};

TEST_F(WorkspaceSidebarListInSightTests, ASessionMovingUpRepaintsTheLinesInSightItPasses) {
    onMain([&] {
        auto* lines = view->list();
        const QModelIndex history = at("section/history");
        const QModelIndex top = items().index(0, 0, history);
        const QRect viewport = lines->viewport()->rect();
        // The oldest Session, at the bottom of History, is out of sight; the top of History is in it.
        ASSERT_TRUE(viewport.intersects(lines->visualRect(top)));
        ASSERT_FALSE(viewport.intersects(lines->visualRect(sessionLine("history", list[0].id))));
        PaintRecorder recorder;
        // Installed only once the sidebar has settled, so the paints of its first showing do not
        // count towards the move.
        lines->viewport()->installEventFilter(&recorder);

        moveOldestSessionUp();
        lines->viewport()->removeEventFilter(&recorder);
        EXPECT_EQ(items().index(0, 0, history).data(Qt::DisplayRole).toString(), "Session 0");
        // Every line of History in sight was repainted.
        for (QModelIndex line = top; line.isValid() && viewport.intersects(lines->visualRect(line)); line = lines->indexBelow(line)) {
            EXPECT_TRUE(recorder.painted.contains(lines->visualRect(line).intersected(viewport))) << "row " << line.row();
        }
    });
}

TEST_F(WorkspaceSidebarListInSightTests, AccessibleRowsReadWhatTheListShowsAfterASessionMovesUp) {
    onMain([&] {
        // Qt drops accessibility updates while accessibility is inactive, so without this the
        // table would not be told of the move. It is switched off again at the end so that later
        // tests run without it.
        QAccessible::setActive(true);
        auto* lines = view->list();
        const auto accessibleRows = [&] {
            std::vector<QString> texts;
            QAccessibleTableInterface* table = QAccessible::queryAccessibleInterface(lines)->tableInterface();
            for (int row = 0; row < table->rowCount(); ++row) {
                QAccessibleInterface* cell = table->cellAt(row, 0);
                // A missing cell is kept as an empty text, so the two lists stay aligned and the
                // comparison fails at the row concerned.
                texts.push_back(cell ? cell->text(QAccessible::Name) : QString());
            }
            return texts;
        };
        const auto shownRows = [&] {
            std::vector<QString> texts;
            // indexBelow follows the open lines of the whole tree, across groups and beyond the
            // viewport, and skips the children of closed groups. That is the same set of rows the
            // accessible table has to expose.
            for (QModelIndex line = items().index(0, 0); line.isValid(); line = lines->indexBelow(line)) {
                texts.push_back(line.data(Qt::AccessibleTextRole).toString());
            }
            return texts;
        };
        // Comparing before the move also makes the table create its cells. The second comparison
        // then shows whether those cells were brought up to date or still carry their old texts.
        EXPECT_EQ(accessibleRows(), shownRows());
        moveOldestSessionUp();
        EXPECT_EQ(accessibleRows(), shownRows());
        QAccessible::setActive(false);
    });
}

TEST_F(WorkspaceSidebarViewTests, EveryOccurrenceOfTheSelectedSessionIsDrawnSelected) {
    onMain([&] {
        const UUID work = notebook("Work");
        const UUID drafts = folder(work, std::nullopt, "Drafts");
        const KORVELSession plan = session("Plan", true, false, work, drafts);
        const KORVELSession other = session("Other");
        model->sessions.set({plan, other});
        settle();
        auto* list = view->list();
        // The Folder's line for the Session can be clicked only when both the Notebook and the
        // Folder are open.
        list->expand(at("notebook/" + work.uuidString()));
        list->expand(at("folder/" + drafts.uuidString()));
        view->show();
        view->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));

        // Taken from a line of the other Session before anything is selected, as the reference for
        // an unselected line.
        const QColor plain = lineBackground(sessionLine("history", other.id));
        // A click on the Folder's line selects the Session in the window.
        const QModelIndex inFolder = sessionLine("folder/" + drafts.uuidString(), plan.id);
        // visualRect is in viewport coordinates, so the click goes to the viewport and not to the
        // list around it.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(inFolder).center());
        EXPECT_EQ(window->selectedSessionID(), plan.id);
        // The accent is used only while the list has the focus, so the focus is set before the
        // pixels are read.
        list->setFocus();
        settle();
        const QColor accent = KORVELTheme::fallback().accent;
        // One line was clicked, yet all three must show the accent, because they stand for the
        // same Session.
        for (const std::string& location : std::vector<std::string>{"pinned", "history", "folder/" + drafts.uuidString()}) {
            const QColor colour = lineBackground(sessionLine(location, plan.id));
            EXPECT_EQ(colour.rgb(), accent.rgb()) << location;
        }
        // The clicked line is the list's own selection too; the strip of indentation before it
        // stays the sidebar's colour, as it is before an unselected line.
        const QImage image = list->viewport()->grab().toImage();
        // Reads 3 pixels from the viewport's left edge at the line's middle height, which lies in
        // the indentation and left of the selection shape that lineBackground samples.
        const auto strip = [&](const QModelIndex& index) { return image.pixelColor(3, list->visualRect(index).center().y()).rgba(); };
        EXPECT_TRUE(list->selectionModel()->isSelected(inFolder));
        EXPECT_EQ(strip(inFolder), strip(sessionLine("history", other.id)));
        // Without focus the selection is drawn, but not in the accent.
        view->searchField()->setFocus();
        settle();
        const QColor soft = lineBackground(sessionLine("pinned", plan.id));
        // Two inequalities pin the unfocused look: the selection must differ from the accent and
        // must still be told apart from an unselected line.
        EXPECT_NE(soft.rgb(), accent.rgb());
        EXPECT_NE(soft.rgb(), plain.rgb());

        // Arrow keys move through the list and select as they go.
        list->setFocus();
        // Puts the list's current line in History first. From the clicked line in the Folder, Up
        // would lead to a different neighbour.
        list->setCurrentIndex(sessionLine("history", plan.id));
        QTest::keyClick(list, Qt::Key_Up);  // History lists Other first
        EXPECT_EQ(window->selectedSessionID(), other.id);
    });
}

TEST_F(WorkspaceSidebarViewTests, MenusOpenFromTheKeyboardOnTheCurrentLine) {
    onMain([&] {
        const KORVELSession plan = session("Plan");
        model->sessions.set({plan});
        settle();
        auto* list = view->list();
        view->show();
        list->setFocus();
        list->setCurrentIndex(sessionLine("history", plan.id));
        QSignalSpy requested(list, &WorkspaceSidebarList::menuRequested);
        // Each menu that opens is read and closed again.
        std::vector<QString> firstEntries;
        QTimer closer;
        // The entries are compared right after the key presses return, so each menu has to be read
        // and closed while its press is still being handled. Code after the press would come too
        // late for that, hence a timer.
        QObject::connect(&closer, &QTimer::timeout, [&] {
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                // value(0) gives null for a menu without entries. An empty text is then recorded,
                // which fails the comparison below instead of crashing here.
                firstEntries.push_back(menu->actions().value(0) ? menu->actions().value(0)->text() : QString());
                menu->close();
            }
        });
        closer.start(5);
        // Shift+F10 and the Menu key must each lead to one request, for the current line and not
        // for the place under the mouse.
        QTest::keyClick(list, Qt::Key_F10, Qt::ShiftModifier);
        QTest::keyClick(list, Qt::Key_Menu);
        closer.stop();
        ASSERT_EQ(requested.count(), 2);
        EXPECT_EQ(firstEntries, (std::vector<QString>{"Pin Session", "Pin Session"}));
        for (const auto& arguments : requested) EXPECT_EQ(arguments.at(0).toModelIndex(), sessionLine("history", plan.id));
        // Left closes a section, Right opens it again.
        list->setCurrentIndex(at("section/history"));
        QTest::keyClick(list, Qt::Key_Left);
        EXPECT_FALSE(list->isExpanded(at("section/history")));
        QTest::keyClick(list, Qt::Key_Right);
        EXPECT_TRUE(list->isExpanded(at("section/history")));
    });
}

TEST_F(WorkspaceSidebarViewTests, CopySessionIDLeavesOnlyTheIdentifier) {
    onMain([&] {
        const KORVELSession plan = session("Plan");
        model->sessions.set({plan});
        settle();
        // Other text is put on the clipboard first, so an action that copied nothing could not
        // pass on what an earlier test left there.
        QApplication::clipboard()->setText("something else");
        const auto menu = view->makeMenu(view->menuData(sessionLine("history", plan.id)));
        // Found by object name, which carries the Session's id, so the check does not depend on
        // the entry's title.
        auto* copy = menu->findChild<QAction*>(qs("copy-session-id-" + plan.id.uuidString()));
        ASSERT_NE(copy, nullptr);
        copy->trigger();
        const QString text = QApplication::clipboard()->text();
        // 36 characters are the 32 hex digits and 4 hyphens of a UUID, which leaves no room for a
        // title, a prefix or a line break.
        EXPECT_EQ(text.size(), 36);
        EXPECT_EQ(text, text.toUpper());
        EXPECT_EQ(text.toStdString(), plan.id.uuidString());
    });
}

TEST_F(WorkspaceSidebarViewTests, TheNameSheetSavesOrClosesWithoutACall) {
    onMain([&] {
        view->show();
        QTest::mouseClick(view->newNotebookButton(), Qt::LeftButton);
        SidebarNameSheet* sheet = view->nameSheet();
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
        EXPECT_EQ(sheet->titleLabel()->text(), "New Notebook");
        EXPECT_EQ(sheet->nameField()->placeholderText(), "Notebook or folder name");
        EXPECT_FALSE(sheet->saveButton()->isEnabled());
        // A name of spaces alone counts as no name, so Save stays disabled.
        QTest::keyClicks(sheet->nameField(), "   ");
        EXPECT_FALSE(sheet->saveButton()->isEnabled());
        sheet->nameField()->clear();
        // Spaces around a real name do not block saving, and they are trimmed on the way: the
        // Notebook is stored as "Ideas".
        QTest::keyClicks(sheet->nameField(), "  Ideas  ");
        EXPECT_TRUE(sheet->saveButton()->isEnabled());
        EXPECT_TRUE(sheet->saveButton()->isDefault());
        test::saveGrab(*sheet, "sidebar-name-sheet");
        // Return is pressed in the field and reaches Save because Save is the default button.
        QTest::keyClick(sheet->nameField(), Qt::Key_Return);
        settle();
        // The view lets go of the sheet once it has closed, so the old pointer must not be used
        // again; it is fetched anew for the next sheet.
        EXPECT_EQ(view->nameSheet(), nullptr);
        // Fatal on a mismatch, because front() is read next and needs at least one Notebook.
        ASSERT_EQ(model->projects().size(), 1u);
        EXPECT_EQ(model->projects().front().name, "Ideas");

        // Rename Folder, then Escape: nothing renamed, the sheet state reset.
        const UUID ideas = model->projects().front().id;
        const UUID drafts = folder(ideas, std::nullopt, "Drafts");
        settle();
        // This menu is built once and its Rename entry is triggered twice, the second time after
        // the first sheet was dismissed. It must still open a new sheet then.
        const auto menu = view->makeMenu(view->menuData(at("folder/" + drafts.uuidString())));
        action(*menu, "Rename Folder")->trigger();
        settle();
        sheet = view->nameSheet();
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->titleLabel()->text(), "Rename Folder");
        EXPECT_EQ(sheet->nameField()->text(), "Drafts");
        QTest::keyClicks(sheet->nameField(), " renamed");
        QTest::keyClick(sheet, Qt::Key_Escape);
        settle();
        EXPECT_EQ(view->nameSheet(), nullptr);
        EXPECT_EQ(folderRecord(drafts).name, "Drafts");
        // The fixture's sidebar model and the view's own are two objects, so both are checked.
        EXPECT_FALSE(sidebar->isNameSheetPresented());
        EXPECT_FALSE(view->sidebarModel().isNameSheetPresented());

        // "Cancel", then "New Notebook" opens its own sheet.
        action(*menu, "Rename Folder")->trigger();
        settle();
        QTest::mouseClick(view->nameSheet()->cancelButton(), Qt::LeftButton);
        settle();
        QTest::mouseClick(view->newNotebookButton(), Qt::LeftButton);
        ASSERT_NE(view->nameSheet(), nullptr);
        EXPECT_EQ(view->nameSheet()->titleLabel()->text(), "New Notebook");
        QTest::keyClicks(view->nameSheet()->nameField(), "Second");
        QTest::mouseClick(view->nameSheet()->saveButton(), Qt::LeftButton);
        settle();
        EXPECT_EQ(model->projects().size(), 2u);
    });
}

TEST_F(WorkspaceSidebarViewTests, DeleteConfirmationsGoThroughTheAlertPresenter) {
    onMain([&] {
        const KORVELSession plan = session("Plan");
        model->sessions.set({plan});
        settle();
        const auto menu = view->makeMenu(view->menuData(sessionLine("history", plan.id)));
        // Set before the trigger, since the presenter reads the answer when the alert arrives.
        alerts.answer = WorkspaceSidebarModel::deleteCancelButton;
        action(*menu, "Delete Session")->trigger();
        settle();
        ASSERT_EQ(alerts.shown.size(), 1u);
        EXPECT_EQ(alerts.shown[0].messageText, "Delete Session?");
        // The request is put away whatever the answer was. If it stayed pending after Cancel, the
        // view would still hold a delete that nobody confirmed.
        EXPECT_FALSE(view->sidebarModel().state.pendingDeleteID);
        EXPECT_TRUE(row(plan.id));

        // Confirmed while a request runs: the alert closes, the model refuses, the Session stays.
        model->generationRequestIDsBySession.set({{plan.id, UUID::random()}});
        alerts.answer = WorkspaceSidebarModel::deleteConfirmButton;
        action(*menu, "Delete Session")->trigger();
        settle();
        EXPECT_EQ(alerts.shown.size(), 2u);
        EXPECT_FALSE(view->sidebarModel().state.pendingDeleteID);
        EXPECT_TRUE(row(plan.id));

        // The answer is still the confirming button from the step above, so this Notebook is
        // deleted. Its alert is the third, after the cancelled and the refused Session delete,
        // hence index 2.
        const UUID work = notebook("Plan");
        settle();
        const auto notebookMenu = view->makeMenu(view->menuData(at("notebook/" + work.uuidString())));
        action(*notebookMenu, "Delete Notebook")->trigger();
        settle();
        ASSERT_EQ(alerts.shown.size(), 3u);
        // The menu entry says Notebook while the alert and its button say Project; both wordings
        // are checked as they stand.
        EXPECT_EQ(alerts.shown[2].messageText, "Delete Project?");
        EXPECT_EQ(alerts.shown[2].buttons[WorkspaceSidebarModel::deleteConfirmButton], "Delete Project");
        EXPECT_TRUE(model->projects().empty());
    });
}

// The real message box: "Cancel" answers Return, Escape and closing the box; only a click on the
// destructive button, or Space on it, deletes the Session or the Notebook.
TEST_F(WorkspaceSidebarViewTests, DeleteConfirmationsDeleteOnlyThroughTheDestructiveButton) {
    enum class Answer { returnKey, escapeKey, closeBox, clickDestructive, spaceOnDestructive };
    struct Case {
        const char* name;
        Answer answer;
        bool deletes;
    };
    const std::vector<Case> cases{
        {"Return", Answer::returnKey, false},
        {"Escape", Answer::escapeKey, false},
        {"closing the box", Answer::closeBox, false},
        {"a click on the destructive button", Answer::clickDestructive, true},
        {"Space on the destructive button", Answer::spaceOnDestructive, true},
    };
    // The script below captures this by reference and reads it when a box opens, so one script
    // serves all five cases. Each case sets its answer before it triggers a delete.
    Answer answer = Answer::returnKey;
    QString destructiveTitle;
    AlertPresenter presenter;
    presenter.setScript([&](const KORVELAlert&, QMessageBox& box) {
        // The script shows the box itself: key presses and clicks need a window that is really on
        // screen.
        box.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&box));
        EXPECT_EQ(box.defaultButton()->text(), "Cancel");
        EXPECT_EQ(box.escapeButton()->text(), "Cancel");
        QAbstractButton* destructive = nullptr;
        for (QAbstractButton* button : box.buttons()) {
            // Found by its role and not by its text, because the text differs between the two
            // boxes: "Delete" for a Session, "Delete Project" for a Notebook.
            if (box.buttonRole(button) == QMessageBox::DestructiveRole) destructive = button;
        }
        EXPECT_NE(destructive, nullptr);
        // The lambda must return a response, so a fatal assertion, which returns nothing, cannot
        // be used here. An empty response ends this alert instead.
        if (destructive == nullptr) return KORVELAlertResponse{};
        destructiveTitle = destructive->text();
        switch (answer) {
            case Answer::returnKey: QTest::keyClick(&box, Qt::Key_Return); break;
            case Answer::escapeKey: QTest::keyClick(&box, Qt::Key_Escape); break;
            case Answer::closeBox: box.close(); break;
            case Answer::clickDestructive: QTest::mouseClick(destructive, Qt::LeftButton); break;
            case Answer::spaceOnDestructive:
                // Space presses the button that has the focus, and the box opens with Cancel as
                // its default, so the focus is moved first.
                destructive->setFocus(Qt::TabFocusReason);
                QTest::keyClick(destructive, Qt::Key_Space);
                break;
        }
        // After Escape or closing the box, Qt reports the escape button as the clicked one, which
        // is Cancel here. buttonIndex turns that button back into the index the alert's sender
        // expects.
        return KORVELAlertResponse{AlertPresenter::buttonIndex(box, box.clickedButton()), false};
    });
    alerts.real = &presenter;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer = c.answer;
        // Each case starts with a Session of its own. Setting the list replaces the one that a
        // cancelled case left behind.
        const KORVELSession plan = session("Plan");
        onMain([&] {
            model->sessions.set({plan});
            settle();
            const auto menu = view->makeMenu(view->menuData(sessionLine("history", plan.id)));
            action(*menu, "Delete Session")->trigger();
            settle();
            EXPECT_EQ(destructiveTitle, "Delete");
            EXPECT_FALSE(view->sidebarModel().state.pendingDeleteID);
        });
        // A confirmed delete is written first and leaves the list once the store has it.
        executor.runUntilIdle();
        // Declared outside the blocks because it is filled in one and needed for cleaning up in
        // the next, with the executor run in between.
        std::optional<UUID> work;
        onMain([&] {
            EXPECT_EQ(model->sessions().size(), c.deletes ? 0u : 1u);
            work = notebook("Plan");
            settle();
            const auto notebookMenu = view->makeMenu(view->menuData(at("notebook/" + work->uuidString())));
            action(*notebookMenu, "Delete Notebook")->trigger();
            settle();
            // The second box has overwritten the title, which also shows that a second box really
            // opened.
            EXPECT_EQ(destructiveTitle, "Delete Project");
        });
        executor.runUntilIdle();
        onMain([&] {
            EXPECT_EQ(model->projects().empty(), c.deletes);
            // In the three cases that keep the Notebook it is removed here, so the next case again
            // starts without one. The removal is finished by the executor run that follows.
            if (!model->projects().empty()) model->deleteProject(*work);
        });
        executor.runUntilIdle();
    }
    alerts.real = nullptr;
}

// Every alert with a destructive button: its default (Return, a transcript) is another button,
// and the real box gives the destructive one its role and never the default.
TEST_F(WorkspaceSidebarViewTests, NoDestructiveAlertDefaultsToItsDestructiveButton) {
    onMain([&] {
        const KORVELSession plan = session("Plan");
        model->sessions.set({plan});
        const UUID work = notebook("Work");
        settle();
        // The fixture's own sidebar model: no view presents (and so answers) its requests.
        WorkspaceSidebarModel& sidebarModel = *sidebar;
        // Running the entry's action makes the model hold a delete request, from which
        // sessionDeleteAlert() builds its alert. The request is then left unanswered until the end
        // of the test.
        test::findEntry(sidebarModel.sessionMenu(*row(plan.id)), "Delete Session")->action();
        // The third entry of a Notebook's menu is its delete entry, taken by position, so a change
        // in the menu's order shows up here.
        sidebarModel.notebookMenu(model->projects().front())[2].action();
        // Hides the fixture's member of the same name inside this lambda. The text in each pair
        // serves both as the trace and as the message the alert must carry.
        const std::vector<std::pair<std::string, std::optional<KORVELAlert>>> alerts{
            {"Delete Session?", sidebarModel.sessionDeleteAlert()},
            {"Delete Project?", sidebarModel.projectDeleteAlert()},
            {"Delete managed model?", LocalModelsFeedback::removalConfirmation(test::catalogueTestModel("CM-a", "Alpha"), "en_US")},
            {"Reload saved data?", WorkspaceViewModel::reloadConfirmation()},
        };
        for (const auto& [name, alert] : alerts) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(alert);
            EXPECT_EQ(alert->messageText, name);
            ASSERT_FALSE(alert->destructiveButtons.empty());
            // An alert that names no default counts as defaulting to button 0, so such an alert
            // must have "Cancel" first.
            const std::size_t defaultButton = alert->defaultButton.value_or(0);
            EXPECT_EQ(alert->buttons.at(defaultButton), "Cancel");
            // destructiveButtons holds indexes into buttons, so the default's index must not occur
            // among them.
            EXPECT_EQ(std::count(alert->destructiveButtons.begin(), alert->destructiveButtons.end(), defaultButton), 0);
            const auto box = AlertPresenter::makeMessageBox(*alert);
            ASSERT_NE(box->defaultButton(), nullptr);
            EXPECT_NE(box->buttonRole(box->defaultButton()), QMessageBox::DestructiveRole);
            // With both on one button, Return and Escape have the same harmless result in the real
            // box.
            EXPECT_EQ(box->escapeButton(), box->defaultButton());
        }
        // Withdraws the two requests made above, so the fixture's model ends without a pending
        // delete.
        sidebarModel.cancelSessionDelete();
        sidebarModel.cancelProjectDelete();
        (void)work;
    });
}

TEST_F(WorkspaceSidebarViewTests, DragsCarryPayloadsAndHeadersTakeDrops) {
    onMain([&] {
        const UUID work = notebook("Work");
        const UUID drafts = folder(work, std::nullopt, "Drafts");
        const KORVELSession plan = session("Plan", false, false, work, drafts);
        model->sessions.set({plan});
        settle();
        const QModelIndex line = sessionLine("history", plan.id);
        const QModelIndex folderHeader = at("folder/" + drafts.uuidString());
        // mimeData hands a new object to its caller, which has to delete it.
        std::unique_ptr<QMimeData> dragged(items().mimeData({line, folderHeader}));
        ASSERT_TRUE(dragged);
        // One line of text for each dragged index, in the order given, with the kind in front of
        // the id. This plain text is all that a drop gets to work with.
        EXPECT_EQ(dragged->text(), qs("session:" + plan.id.uuidString() + "\nfolder:" + drafts.uuidString()));
        EXPECT_TRUE(items().flags(folderHeader) & Qt::ItemIsDragEnabled);
        EXPECT_FALSE(items().flags(at("notebook/" + work.uuidString())) & Qt::ItemIsDragEnabled);

        QMimeData drop;
        drop.setText(qs("session:" + plan.id.uuidString()));
        const QModelIndex history = at("section/history");
        // In Qt's drop calls, row -1 means onto the parent itself, while row 0 means between its
        // children, before the first. The same History header therefore refuses this call and
        // accepts the later one with -1.
        EXPECT_FALSE(items().canDropMimeData(&drop, Qt::CopyAction, 0, 0, history)) << "between lines";
        EXPECT_FALSE(items().canDropMimeData(&drop, Qt::CopyAction, -1, 0, line)) << "on a Session";
        // Being a section header is not enough: Pinned refuses the Session that History accepts.
        EXPECT_FALSE(items().canDropMimeData(&drop, Qt::CopyAction, -1, 0, at("section/pinned")));
        // Dropping on History takes the Session out of its Notebook, so its projectID goes from
        // Work to none.
        EXPECT_TRUE(items().dropMimeData(&drop, Qt::CopyAction, -1, 0, history));
        EXPECT_EQ(row(plan.id)->projectID, std::nullopt);
        settle();
        // The payload holds only the Session's id, so the same drop object can be used again. This
        // time the Folder's header files the Session under Drafts.
        EXPECT_TRUE(items().dropMimeData(&drop, Qt::CopyAction, -1, 0, at("folder/" + drafts.uuidString())));
        EXPECT_EQ(row(plan.id)->folderID, drafts);
    });
}

TEST_F(WorkspaceSidebarViewTests, CutAndPasteMoveWhatADragWouldWithoutAMouse) {
    onMain([&] {
        const UUID work = notebook("Work");
        const UUID home = notebook("Home");
        const UUID drafts = folder(work, std::nullopt, "Drafts");
        // Nested as Work, Drafts, Old, so a later move of Old to the top of Work is a visible
        // change of its parent.
        const UUID old = folder(work, drafts, "Old");
        const KORVELSession plan = session("Plan", false, false, work, std::nullopt);
        model->sessions.set({plan});
        settle();
        auto* list = view->list();
        view->show();
        list->setFocus();
        // Opens all groups so that each line used below can become the current one.
        list->expandAll();
        // Uses the first key combination the platform has for the command instead of fixed keys.
        // The line is made current first, because cut and paste act on the current line.
        const auto press = [&](const QModelIndex& line, QKeySequence::StandardKey key) {
            list->setCurrentIndex(line);
            const QKeySequence sequence(key);
            QTest::keyClick(list, static_cast<Qt::Key>(sequence[0].key()), sequence[0].keyboardModifiers());
            settle();
        };

        // A Session into a Folder, from its History line onto the Folder's header.
        press(sessionLine("history", plan.id), QKeySequence::Cut);
        EXPECT_EQ(list->pickedUp(), qs("session:" + plan.id.uuidString()));
        // The Session was in Work but in no Folder. The paste sets its folderID, and a paste that
        // succeeds also empties the hand.
        press(at("folder/" + old.uuidString()), QKeySequence::Paste);
        EXPECT_EQ(row(plan.id)->projectID, work);
        EXPECT_EQ(row(plan.id)->folderID, old);
        EXPECT_TRUE(list->pickedUp().isEmpty());

        // A line that takes no drop leaves what was picked up in hand; Escape puts it down.
        press(sessionLine("history", plan.id), QKeySequence::Cut);
        // The target is the Session's own History line, and a Session's line takes no drop.
        press(sessionLine("history", plan.id), QKeySequence::Paste);
        EXPECT_FALSE(list->pickedUp().isEmpty());
        QTest::keyClick(list, Qt::Key_Escape);
        // Home would accept a Session, so its staying in Work shows that Escape really emptied the
        // hand.
        press(at("notebook/" + home.uuidString()), QKeySequence::Paste);
        EXPECT_EQ(row(plan.id)->projectID, work);

        // A Folder goes where its drop would: onto another Notebook it is refused and stays in
        // hand, onto its Notebook it moves to the top.
        press(at("folder/" + old.uuidString()), QKeySequence::Cut);
        EXPECT_EQ(list->pickedUp(), qs("folder:" + old.uuidString()));
        press(at("notebook/" + home.uuidString()), QKeySequence::Paste);
        EXPECT_FALSE(list->pickedUp().isEmpty());
        const auto parentOf = [&](const UUID& id) {
            for (const auto& each : model->notebookFolders()) {
                if (each.id == id) return each.parentFolderID;
            }
            // An unknown Folder gives a random id, not an empty one. Empty means the top of a
            // Notebook, and a Folder that had vanished would otherwise pass the last check.
            return std::optional<UUID>(UUID::random());
        };
        EXPECT_EQ(parentOf(old), drafts);
        press(at("notebook/" + work.uuidString()), QKeySequence::Paste);
        EXPECT_EQ(parentOf(old), std::nullopt);
        // Lines that never drag pick up nothing.
        press(at("notebook/" + work.uuidString()), QKeySequence::Cut);
        EXPECT_TRUE(list->pickedUp().isEmpty());
    });
}

TEST_F(WorkspaceSidebarViewTests, TheBrandHeaderFitsItsWordmark) {
    onMain([&] {
        WorkspaceSidebarBrandHeader header(preferences, [this] { ++companionOpened; }, [this] { ++settingsOpened; });
        EXPECT_EQ(header.height(), 136);
        auto* wordmark = header.wordmarkButton();
        EXPECT_EQ(wordmark->objectName(), "workspace-app-icon");
        EXPECT_EQ(wordmark->toolTip(), "Open Settings");
        EXPECT_EQ(wordmark->accessibleName(), "KORVEL \u2014 Open Settings");
        EXPECT_EQ(header.wordmarkLabel()->objectName(), "korvel-official-product-title");
        EXPECT_EQ(header.wordmarkLabel()->text(), "KORVEL");
        // At a width of 344 the wordmark gets what the rest leaves over: 344 - 2 x 12 padding -
        // 136 launcher - 14.4 gap = 169.6.
        header.resize(344, 136);
        header.show();  // a hidden widget hears of its size only when shown
        const auto metrics = header.metrics();
        EXPECT_DOUBLE_EQ(metrics.artworkSize, 128);
        EXPECT_NEAR(metrics.wordmarkWidth, 169.6, 1e-9);
        EXPECT_EQ(header.launcher()->artworkSize(), 128);
        EXPECT_EQ(header.launcher()->width(), 128 + 2 * DefaultCompanionLauncher::margin);
        // The exact place is 12 + 136 + 14.4 = 162.4; widgets sit on whole pixels, so it becomes
        // 162.
        EXPECT_EQ(header.wordmarkButton()->x(), 12 + 136 + 14);  // padding, launcher, gap 14.4
        QTest::mouseClick(wordmark, Qt::LeftButton);
        EXPECT_EQ(settingsOpened, 1);
        header.launcher()->click();
        EXPECT_EQ(companionOpened, 1);
        header.setCompanionAnimation(CompanionAnimation::working);
        EXPECT_EQ(header.launcher()->animation(), CompanionAnimation::working);

        const KORVELTypography standard;
        const double start = WorkspaceSidebarBrandHeader::wordmarkStartSize(standard);
        EXPECT_DOUBLE_EQ(start, 2 * standard.scaledPointSize(KORVELTextStyle::title2));
        KORVELTypography extraLarge;
        extraLarge.size = KORVELFontSize::extraLarge;
        // The starting size is twice the scaled title size, so 2.6 times the base size stands for
        // a text scale of 1.3 at extraLarge.
        EXPECT_NEAR(WorkspaceSidebarBrandHeader::wordmarkStartSize(extraLarge), 2.6 * KORVELTypography::basePointSize(KORVELTextStyle::title2),
                    1e-9);
        // A limit of 10000 never forces the wordmark to shrink, so this is its width at the
        // starting size.
        const double natural = WorkspaceSidebarBrandHeader::measuredWordmarkWidth(WorkspaceSidebarBrandHeader::wordmarkFont(10000, standard));
        // The font is fitted to the given width less 2. Room for natural + 2 therefore keeps the
        // full size, and natural / 2 + 2 gives exactly half of it.
        EXPECT_DOUBLE_EQ(WorkspaceSidebarBrandHeader::wordmarkFont(natural + 2, standard).pointSizeF(), start);
        EXPECT_NEAR(WorkspaceSidebarBrandHeader::wordmarkFont(natural / 2 + 2, standard).pointSizeF(), start / 2, 1e-6);
        // Even a header without any width gives a usable font: the size does not fall below 1
        // point, and weight and spacing stay as they are at full size.
        const QFont tiny = WorkspaceSidebarBrandHeader::wordmarkFont(WorkspaceSidebarHeaderMetrics::forWidth(0).wordmarkWidth, standard);
        EXPECT_GE(tiny.pointSizeF(), 1);
        EXPECT_EQ(tiny.weight(), QFont::DemiBold);
        EXPECT_NEAR(tiny.letterSpacing(), 0.04 * tiny.pointSizeF(), 1.0 / 64);  // kept in 1/64 units

        const QPalette palette = QApplication::palette();
        const auto skin = [](KORVELInterfaceSkin s) { return KORVELTheme::resolve(s, KORVELColorScheme::light); };
        // The standard skin follows the palette's text colour, while the two tech skins use their
        // own accent.
        EXPECT_EQ(WorkspaceSidebarBrandHeader::wordmarkColour(skin(KORVELInterfaceSkin::standard), palette),
                  palette.color(QPalette::Active, QPalette::WindowText));
        for (auto tech : {KORVELInterfaceSkin::techDark, KORVELInterfaceSkin::techLight}) {
            EXPECT_EQ(WorkspaceSidebarBrandHeader::wordmarkColour(skin(tech), palette), skin(tech).accent);
        }
    });
}

TEST_F(WorkspaceSidebarViewTests, TheCursorTrackerReportsSectorsOnlyWhenTheyChange) {
    onMain([&] {
        QWidget window;
        window.resize(400, 400);
        auto* reference = new QWidget(&window);
        reference->setGeometry(150, 150, 100, 100);  // centre at (200, 200)
        std::vector<std::optional<int>> reports;
        SidebarCursorTracker tracker(*reference, [&](std::optional<int> sector) { reports.push_back(sector); });
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // Whatever the platform reported while showing the window is not part of this test.
        QCoreApplication::processEvents();
        // Brings the tracker to a known state, with no sector remembered. The report this makes is
        // cleared along with the earlier ones.
        tracker.pointerLeft();
        reports.clear();

        tracker.pointerMoved({205, 200});
        EXPECT_TRUE(reports.empty()) << "within 10 points: none, as before";
        // Right of the centre is sector 16, below it 32 and left of it 48, so sectors run
        // clockwise from the top and a quarter turn is 16 of them. That makes 64 to a full turn,
        // about 5.6 degrees each; moving from (250, 200) to (250, 202) turns only about 2.3
        // degrees and is not reported.
        tracker.pointerMoved({250, 200});
        tracker.pointerMoved({250, 202});  // the same sector
        // Through the window's own events.
        QMouseEvent below(QEvent::MouseMove, QPointF(200, 250), QPointF(200, 250), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        // Sent to the native window handle and not to the reference widget, so this covers the
        // path by which the tracker hears of a pointer anywhere in the window.
        QCoreApplication::sendEvent(window.windowHandle(), &below);
        tracker.pointerMoved({150, 200});
        EXPECT_EQ(reports, (std::vector<std::optional<int>>{16, 32, 48}));
        tracker.pointerLeft();
        tracker.pointerLeft();
        // Leaving is reported each time, even twice in a row, unlike a repeated sector: three
        // sectors and two empty reports make five.
        EXPECT_EQ(reports.size(), 5u);
        EXPECT_EQ(reports[3], std::nullopt);
        EXPECT_EQ(reports[4], std::nullopt);

        window.hide();
        QCoreApplication::processEvents();
        tracker.pointerMoved({250, 200});
        EXPECT_EQ(reports.size(), 5u) << "an unexposed window reports nothing";
    });
}

TEST_F(WorkspaceSidebarViewTests, TheLauncherLooksWhereTheTrackerPointsWhileTheCompanionShows) {
    onMain([&] {
        WorkspaceSidebarBrandHeader header(preferences, {}, {});
        header.resize(344, 136);
        // Replaces the system's setting, so the result does not depend on how the machine running
        // the test is set up.
        header.launcher()->setReduceMotionSource([] { return false; });
        header.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&header));
        QCoreApplication::processEvents();
        auto* tracker = header.cursorTracker();
        // The tracker takes points in window coordinates. The header is the window here, so the
        // launcher's geometry can be used without mapping.
        const QPoint centre = header.launcher()->geometry().center();
        tracker->pointerLeft();
        tracker->pointerMoved(centre + QPoint(60, 0));
        EXPECT_EQ(header.cursorDirection(), std::nullopt) << "the sidebar companion is off";
        preferences.setShowsSidebarCompanion(true);
        // The same point follows as before, and an unchanged sector is not reported again. Leaving
        // first makes the tracker forget it, so the move counts as new.
        tracker->pointerLeft();
        tracker->pointerMoved(centre + QPoint(60, 0));
        EXPECT_EQ(header.cursorDirection(), 16);
        tracker->pointerLeft();
        EXPECT_EQ(header.cursorDirection(), std::nullopt);
        header.launcher()->setReduceMotionSource([] { return true; });
        // Straight below would be sector 32 if motion were allowed, so an empty direction can only
        // come from the reduced motion setting.
        tracker->pointerMoved(centre + QPoint(0, 60));
        EXPECT_EQ(header.cursorDirection(), std::nullopt) << "motion reduced";
    });
}

TEST_F(WorkspaceSidebarViewTests, TheAnimationFollowsTheCompanionPreference) {
    onMain([&] {
        const KORVELSession plan = session("Plan");
        model->sessions.set({plan});
        // A running request for the selected Session is what counts as working. With the companion
        // switched off, the header still reports idle.
        model->generationRequestIDsBySession.set({{plan.id, UUID::random()}});
        window->selectedSessionID.set(plan.id);
        settle();
        EXPECT_EQ(view->brandHeader()->companionAnimation(), CompanionAnimation::idle) << "companion off";
        preferences.setShowsSidebarCompanion(true);
        // Checked without settle(): the preference takes effect at once, whereas the model's
        // changes around it need the event loop.
        EXPECT_EQ(view->brandHeader()->companionAnimation(), CompanionAnimation::working);
        model->generationRequestIDsBySession.set({});
        settle();
        EXPECT_EQ(view->brandHeader()->companionAnimation(), CompanionAnimation::idle);
    });
}

TEST_F(WorkspaceSidebarViewTests, SidebarPicture) {
    onMain([&] {
        // Without a build profile the brand header stays hidden and would be missing from the
        // picture.
        model->buildProfile.set(TessaryDevelopmentBuildProfile{});
        const UUID empty = notebook("Someday");
        const UUID home = notebook("Home");
        const UUID work = notebook("Client work");
        const UUID launch = folder(work, std::nullopt, "Launch");
        const UUID press = folder(work, launch, "Press kit");
        const KORVELSession plan = session("Plan the spring launch with the whole team", true, false, work, launch);
        // Between them these Sessions fill each section and both levels of Folder, with a title
        // too long for its line and titles in Cyrillic and Japanese.
        model->sessions.set({session("Старое письмо", false, true), session("Recipes", false, false, home), session("会議のメモ"),
                             session("Press release draft", false, false, work, press), session("Weekly review", true), plan});
        window->selectedSessionID.set(plan.id);
        settle();
        auto* list = view->list();
        list->expand(at("notebook/" + work.uuidString()));
        list->expand(at("folder/" + launch.uuidString()));
        list->expand(at("folder/" + press.uuidString()));
        // Someday holds nothing; opening it shows how a Notebook without Sessions looks.
        // Notebooks, Folders and Archive start closed, so each one wanted in the picture is opened
        // by hand.
        list->expand(at("notebook/" + empty.uuidString()));
        list->expand(at("section/archive"));
        view->show();
        view->activateWindow();
        // The selection takes its focused colour only in an active window, so the picture waits
        // for that.
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
        list->setFocus();
        // Chosen in the list, as a click does: the list's own selection holds the Folder's line.
        list->setCurrentIndex(sessionLine("folder/" + launch.uuidString(), plan.id));
        settle();
        // Nothing about the picture is compared here; the test fails only if the window does not
        // become active or a step before it breaks.
        test::saveGrab(*view, "sidebar");
    });
}

}  // namespace
}  // namespace korvel
