/*
 * Checks that an item model fed with successive sidebar renders ends up with the same lines as a
 * fresh build, and tells attached views the truth about each change. A test edits the Sessions,
 * notebooks, Folders or search text, passes `sectionsForUpdate()` to `setNodes()`, then compares
 * `nodes()` with `sections()`. Beside the model run a real tree view, signal spies and a mirror
 * built from signals alone, so a right final list reached through wrong signals still fails. The
 * order within a step matters: the update is taken and applied before the fresh build is made for
 * comparison. Persistent indexes, the current line, selection and expansion are checked by key,
 * because rows shift.
 */
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QItemSelectionModel>
#include <QSignalSpy>
#include <QTreeView>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "Views/Workspace/Sidebar/SidebarItemModel.h"
#include "Workspace/Sidebar/SidebarTestSupport.h"

namespace korvel {
namespace {

// Every warning Qt reports while a test runs (the model tester reports through them).
class QtWarnings {
public:
    // The message list is shared by all instances, so it is emptied here; otherwise a warning from
    // an earlier run would fail the next one.
    QtWarnings() {
        messages().clear();
        // Qt takes a plain function pointer as handler, which a lambda can become only without
        // captures. That is why the text goes to a static list and not to a member. Debug and info
        // messages are dropped.
        previous_ = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg) messages().push_back(text.toStdString());
        });
    }
    // Puts back the handler that was installed before, so messages after this scope go where they
    // went earlier. Nested instances would have to end in reverse order of creation, as scopes do.
    ~QtWarnings() { qInstallMessageHandler(previous_); }
    // A function-local static is created on first use, so the handler can reach the list without
    // depending on any instance.
    static std::vector<std::string>& messages() {
        static std::vector<std::string> list;
        return list;
    }

private:
    QtMessageHandler previous_;
};

// A copy of the list kept only from the item model's signals: inserted rows are read when they
// arrive, removed and moved rows are removed and moved here, a changed line is read again and a
// layout change reads everything. Equal to the model afterwards only if every signal told the
// truth.
class SignalMirror {
public:
    // With `leavesTradePlaces` a line without children may stand for another one after it changed
    // (lines trading places in place).
    explicit SignalMirror(SidebarItemModel& model, bool leavesTradePlaces = false) : model_(model) {
        // Rows are read one at a time in rising order, each placed at its final position: for
        // first 2 and last 4, row 2 goes in before 3, and 3 before 4. The lambdas hold `this` and
        // stay connected, so the model must not signal after the mirror is gone; the tests declare
        // the mirror after the model in the same scope.
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, [this](const QModelIndex& parent, int first, int last) {
            auto& lines = childrenOf(parent);
            for (int row = first; row <= last; ++row) {
                lines.insert(lines.begin() + row, read(model_.index(row, 0, parent)));
            }
        });
        // Only the range is needed, not the rows' content, so acting before the model drops them
        // is enough. `last` is inclusive in Qt while `erase` takes an exclusive end, hence the +
        // 1.
        QObject::connect(&model, &QAbstractItemModel::rowsAboutToBeRemoved, [this](const QModelIndex& parent, int first, int last) {
            auto& lines = childrenOf(parent);
            lines.erase(lines.begin() + first, lines.begin() + last + 1);
        });
        QObject::connect(&model, &QAbstractItemModel::rowsMoved,
                         [this](const QModelIndex& from, int first, int last, const QModelIndex& to, int destination) {
                             auto& source = childrenOf(from);
                             std::vector<SidebarNode> moving(source.begin() + first, source.begin() + last + 1);
                             // Erased before the target list is looked up. Erasing shifts the
                             // lines behind the range, so a reference to the children of one of
                             // those lines, taken earlier, would no longer point at the right
                             // list.
                             source.erase(source.begin() + first, source.begin() + last + 1);
                             auto& target = childrenOf(to);
                             // Qt gives the destination as a row counted before the moved rows are
                             // taken out. Within one parent, moving row 1 to destination 4 lands
                             // at 4 - 1 = 3 once row 1 is erased. Moving up, or to another parent,
                             // needs no correction.
                             const int at = (from == to && destination > last) ? destination - (last - first + 1) : destination;
                             target.insert(target.begin() + at, moving.begin(), moving.end());
                         });
        QObject::connect(&model, &QAbstractItemModel::dataChanged, [this, leavesTradePlaces](const QModelIndex& topLeft, const QModelIndex& bottomRight) {
            auto& lines = childrenOf(topLeft.parent());
            for (int row = topLeft.row(); row <= bottomRight.row(); ++row) {
                // The mirror's own children are set aside and put back after the line is read
                // again. Taking the model's children here would hide a missing insert, remove or
                // move signal below this line.
                std::vector<SidebarNode> children = std::move(lines[static_cast<std::size_t>(row)].children);
                const SidebarNode& now = *model_.node(model_.index(row, 0, topLeft.parent()));
                // A line keeps what it stands for; only how it reads may change.
                const bool mayTrade = leavesTradePlaces && children.empty() && model_.rowCount(model_.index(row, 0, topLeft.parent())) == 0;
                // The key check allows a trade only if the line has no children in the mirror and
                // none in the model. A parent that swapped its key in place would leave its old
                // children under the new line.
                EXPECT_TRUE(mayTrade || now.key == lines[static_cast<std::size_t>(row)].key) << "a line changed its key in place";
                lines[static_cast<std::size_t>(row)] = now;
                lines[static_cast<std::size_t>(row)].children = std::move(children);
            }
        });
        // A layout change does not say which lines went where, so the mirror can only copy the
        // whole list. Afterwards it equals the model by construction, and the single signals are
        // tested again from the next update on.
        QObject::connect(&model, &QAbstractItemModel::layoutChanged, [this] { root_ = model_.nodes(); });
        QObject::connect(&model, &QAbstractItemModel::modelReset, [this] { root_ = model_.nodes(); });
        // Starts from whatever the model holds now. A mirror made before the first `setNodes()`
        // therefore has to follow the initial fill through signals too, while one made afterwards
        // starts as a copy.
        root_ = model_.nodes();
    }

    const std::vector<SidebarNode>& lines() const { return root_; }

private:
    // The mirror's children of the line `parent` stands for, found by the keys on its path.
    std::vector<SidebarNode>& childrenOf(const QModelIndex& parent) {
        // The invalid index stands for the invisible root and ends the recursion. Any other parent
        // is resolved from the top down, one level of keys at a time. Rows are not used, since
        // during a signal the mirror's rows may differ from the model's.
        if (!parent.isValid()) return root_;
        auto& above = childrenOf(parent.parent());
        const SidebarNodeKey key = model_.node(parent)->key;
        const auto found = std::find_if(above.begin(), above.end(), [&](const SidebarNode& node) { return node.key == key; });
        EXPECT_NE(found, above.end()) << "a signal names a parent the mirror does not have";
        // The failure is already recorded above; returning the list one level up merely avoids
        // reading past the end and lets the test run on to its own comparison.
        if (found == above.end()) return above;
        return found->children;
    }

    // Copies a line with everything below it. The children are collected through `rowCount()` and
    // `index()`, the calls a view makes, so the mirror holds what a view would be shown.
    SidebarNode read(const QModelIndex& index) const {
        SidebarNode node = *model_.node(index);
        node.children.clear();
        for (int row = 0; row < model_.rowCount(index); ++row) node.children.push_back(read(model_.index(row, 0, index)));
        return node;
    }

    SidebarItemModel& model_;
    std::vector<SidebarNode> root_;
};

// Joins GoogleTest's lifecycle with the shared sidebar fixture, whose model, window and sidebar
// the tests edit and render. Each test gets a fresh fixture, but the loops inside one test share
// it.
class SidebarItemModelTests : public ::testing::Test, public test::SidebarFixture {
public:
    void SetUp() override { makeSidebar(); }
};

// The line an index stands for, by key.
SidebarNodeKey keyOf(const SidebarItemModel& items, const QModelIndex& index) { return items.node(index)->key; }

// Two ways of moving leaves times four seeds give eight runs of 300 random edits. After every edit
// the updated model, the mirror and a fresh build must agree, so the first wrong step is reported
// by its number.
TEST_F(SidebarItemModelTests, RandomEditsLeaveTheSameListAsAFreshBuild) {
    for (const auto leafMoves : {SidebarItemModel::LeafMoves::moved, SidebarItemModel::LeafMoves::rewritten})
    for (const unsigned seed : {1u, 2u, 3u, 4u}) {
        // Each run is its own lambda, and a failing ASSERT returns from that lambda only. One
        // broken seed ends its run, and the loop goes on to the next seed.
        onMain([&] {
            const bool rewritten = leafMoves == SidebarItemModel::LeafMoves::rewritten;
            SCOPED_TRACE("seed " + std::to_string(seed) + (rewritten ? ", leaves rewritten" : ", leaves moved"));
            std::mt19937 random(seed);
            // Draws an index from 0 to count - 1. The count must not be zero, since it is the
            // divisor; callers check for an empty list first.
            const auto pick = [&](std::size_t count) { return static_cast<std::size_t>(random() % count); };
            model->sessions.set({});
            // The eight runs share one fixture, so what the last run left is cleared first. The
            // loop walks a copy because each deletion changes the list of projects itself.
            for (const auto& notebook : std::vector<KORVELProject>(model->projects())) model->deleteProject(notebook.id);
            std::vector<UUID> notebooks{notebook("Work"), notebook("Home")};
            std::vector<UUID> folders{folder(notebooks[0], std::nullopt, "Drafts")};
            folders.push_back(folder(notebooks[0], folders[0], "Old"));
            folders.push_back(folder(notebooks[1], std::nullopt, "Trips"));
            // The words differ in case alone ("plan", "Plan"), carry an accent or use other
            // scripts, and are few enough that equal titles turn up often. Lines must be told
            // apart by key, not by what they read.
            const std::vector<std::string> words{"plan", "Plan", "café", "notes", "marble", "письмо", "会議", "review"};
            std::vector<KORVELSession> start;
            for (int i = 0; i < 40; ++i) {
                // 0 and 1 choose a notebook and 2 chooses none. A Folder is drawn only with
                // notebook 0, from the first two Folders, which were both created there.
                const std::size_t n = pick(3);
                start.push_back(session(words[pick(words.size())] + " " + words[pick(words.size())], pick(4) == 0, pick(5) == 0,
                                        n < 2 ? std::optional(notebooks[n]) : std::nullopt,
                                        n == 0 && pick(2) == 0 ? std::optional(folders[pick(2)]) : std::nullopt));
            }
            model->sessions.set(start);

            // Declared ahead of the model, the view and the tester, so it listens from their first
            // signal until after they are destroyed.
            QtWarnings warnings;
            // Few enough lines that a broad change happens now and then.
            SidebarItemModel items(nullptr, 12, leafMoves);
            QTreeView tree;  // a real view hears every signal too
            tree.setModel(&items);
            // Qt's tester checks the model's structure and signals on its own as they arrive. In
            // Warning mode it logs what it finds instead of aborting, and the captured warnings
            // are checked once at the end of the run.
            QAbstractItemModelTester tester(&items, QAbstractItemModelTester::FailureReportingMode::Warning);
            items.setNodes(sidebar->sectionsForUpdate());
            tree.expandAll();
            // Created after the first fill, as are the spies below, so the initial `setNodes()` is
            // neither mirrored nor counted.
            SignalMirror mirror(items, rewritten);
            // The current line, wherever it is, stays on the line with its key.
            std::optional<SidebarNodeKey> currentKey;
            QSignalSpy resets(&items, &QAbstractItemModel::modelReset);
            QSignalSpy moves(&items, &QAbstractItemModel::rowsMoved);
            QSignalSpy inserts(&items, &QAbstractItemModel::rowsInserted);
            QSignalSpy removals(&items, &QAbstractItemModel::rowsRemoved);
            int layoutChanges = 0;
            const int steps = 300;
            for (int step = 0; step < steps; ++step) {
                auto& sessions = model->sessions();
                const std::size_t which = sessions.empty() ? 0 : pick(sessions.size());
                // Copied, because the edits below can change the list the reference points into.
                // With no Sessions left the id is a random one that names none, so pinning,
                // archiving and assigning are also called for a Session that does not exist.
                const UUID id = sessions.empty() ? UUID::random() : sessions[which].id;
                // One edit in fifteen kinds per step. Three of the numbers share the case that
                // dates turns, so about a fifth of the steps reorder lines, which is the path with
                // the most to get wrong.
                switch (pick(15)) {
                    case 0: model->sessions.modify([&](auto& list) { list.push_back(session(words[pick(words.size())])); }); break;
                    case 1:
                        if (!sessions.empty()) model->sessions.modify([&](auto& list) { list.erase(list.begin() + static_cast<std::ptrdiff_t>(which)); });
                        break;
                    case 2:
                        if (!sessions.empty()) model->sessions.modify([&](auto& list) { list[which].title = words[pick(words.size())]; });
                        break;
                    case 3: model->togglePin(id); break;
                    case 4:
                        if (!sessions.empty() && sessions[which].isArchived) {
                            model->unarchive(id);
                        } else {
                            model->archive(id);
                        }
                        break;
                    case 5: {
                        const std::size_t n = pick(3);
                        model->assignSession(id, n < 2 ? std::optional(notebooks[n]) : std::nullopt,
                                             n == 0 && pick(2) == 0 ? std::optional(folders[pick(2)]) : std::nullopt);
                        break;
                    }
                    case 6:
                        // A new user turn moves the Session to the top.
                        if (!sessions.empty()) {
                            model->sessions.modify([&](auto& list) {
                                list[which].turns.push_back(test::sampleTurn(KORVELTurnRole::user, Date{5000.0 + step}));
                            });
                        }
                        break;
                    case 7:
                    case 13:
                    case 14:
                        // Its last user turn dated anywhere moves it up or down; two at once cross.
                        if (!sessions.empty()) {
                            model->sessions.modify([&](auto& list) {
                                for (int moved = 0; moved < 2; ++moved) {
                                    // The dates run from 0 to 5999, while the case above uses 5000
                                    // to 5299, so a new turn can land before or after those. Both
                                    // picks may hit the same Session, which then gets two turns in
                                    // one update.
                                    list[pick(list.size())].turns.push_back(
                                        test::sampleTurn(KORVELTurnRole::user, Date{static_cast<double>(pick(6000))}));
                                }
                            });
                        }
                        break;
                    case 8: {
                        // The query grows, shrinks or is replaced.
                        std::string text = window->sessionSearchText();
                        const std::size_t choice = pick(3);
                        // Appends one of the five characters a, e, l, n or space; `pick(5)` stops
                        // short of the literal's terminating null.
                        if (choice == 0) text += std::string(1, "aeln "[pick(5)]);
                        if (choice == 1 && !text.empty()) text.pop_back();
                        // Two times in three the query is cleared, otherwise it becomes the first
                        // two bytes of a word, so "marble" gives "ma". The frequent clearing
                        // brings hidden lines back often enough to test their return.
                        if (choice == 2) text = pick(3) != 0 ? std::string() : words[pick(words.size())].substr(0, 2);
                        window->sessionSearchText.set(text);
                        break;
                    }
                    case 9: model->renameProject(notebooks[pick(2)], words[pick(words.size())]); break;
                    case 10: folders.push_back(folder(notebooks[pick(2)], std::nullopt, words[pick(words.size())])); break;
                    case 11: (void)model->moveNotebookFolder(folders[pick(folders.size())], notebooks[pick(2)], std::nullopt); break;
                    case 12: model->renameNotebookFolder(folders[pick(folders.size())], words[pick(words.size())]); break;
                }
                // Called exactly once per step and applied at once, so that each update describes
                // the change from the list the model really holds.
                items.setNodes(sidebar->sectionsForUpdate());
                layoutChanges += items.lastUpdateWasLayoutChange() ? 1 : 0;
                const std::vector<SidebarNode> fresh = sidebar->sections();
                // The described text is compared first because a mismatch prints both lists. The
                // node comparison after it is stricter to read: it reports just true or false.
                ASSERT_EQ(test::describe(items.nodes()), test::describe(fresh)) << "step " << step;
                ASSERT_TRUE(items.nodes() == fresh) << "step " << step;
                ASSERT_TRUE(mirror.lines() == fresh) << "the signals of step " << step << " do not tell what changed";
                // The top level keeps its four lines whatever the edits and the query do, even
                // when nothing below them is left.
                ASSERT_EQ(tree.model()->rowCount(), 4);
                if (currentKey) {
                    // If the followed line was removed or filtered out, its key has no index and
                    // nothing is asserted, as the view then picks its own current line.
                    const QModelIndex stays = items.indexForKey(*currentKey);
                    if (stays.isValid()) {
                        EXPECT_EQ(QModelIndex(tree.currentIndex()), stays) << "step " << step;
                    }
                }
                // A new line is chosen at the start, when the view has lost its current line, and
                // at every twentieth step, so that different lines of History get followed. An
                // empty History leaves things as they are.
                if (!currentKey || !tree.currentIndex().isValid() || step % 20 == 0) {
                    // Another Session line to follow.
                    const QModelIndex history = items.indexForKey(SidebarNodeKey::section(WorkspaceSidebarSection::history));
                    const int count = items.rowCount(history);
                    if (count > 0) tree.setCurrentIndex(items.index(static_cast<int>(pick(static_cast<std::size_t>(count))), 0, history));
                }
                // Read back from the view after each step. If the line went away and the view
                // settled on a neighbour, that neighbour is the one followed from here.
                currentKey = tree.currentIndex().isValid() ? std::optional(keyOf(items, tree.currentIndex())) : std::nullopt;
            }
            // A reset would make views drop expansion, selection and the current line, so no
            // update may use one, however broad.
            EXPECT_EQ(resets.count(), 0);
            // The sequence took every path: moves (or, with leaves rewritten, lines trading
            // places), insertions and removals signalled one by one, and layout changes for the
            // broad ones.
            if (!rewritten) {
                EXPECT_GT(moves.count(), 20);
            }
            EXPECT_GT(inserts.count(), 20);
            EXPECT_GT(removals.count(), 20);
            EXPECT_GT(layoutChanges, 0);
            // 300 / 4 allows at most 74 layout changes. The bound keeps the model from passing by
            // falling back to the coarse path, where the mirror would prove nothing.
            EXPECT_LT(layoutChanges, steps / 4);
            // GoogleTest evaluates the streamed message only on failure, when the list has at
            // least one entry, so `front()` is not reached on an empty list.
            EXPECT_TRUE(warnings.messages().empty()) << warnings.messages().front();
        });
    }
}

// One Session dated anew must be reported as moves alone, with the view's state intact. Session 1
// is odd, so it lies in Drafts and shows as two lines, one there and one in History.
TEST_F(SidebarItemModelTests, AMovedSessionMovesAndEveryLineKeepsItsState) {
    onMain([&] {
        const UUID work = notebook("Work");
        const UUID drafts = folder(work, std::nullopt, "Drafts");
        std::vector<KORVELSession> list;
        for (int i = 0; i < 30; ++i) list.push_back(session("Session " + std::to_string(i), i % 10 == 0, false, work, i % 2 ? std::optional(drafts) : std::nullopt));
        model->sessions.set(list);
        SidebarItemModel items;
        QTreeView tree;
        tree.setModel(&items);
        items.setNodes(sidebar->sectionsForUpdate());
        tree.expandAll();
        const QModelIndex folderLine = items.indexForKey(SidebarNodeKey::folder(drafts));
        const UUID oldest = list[1].id;  // at the bottom of History and of Drafts
        // A Session has one line per place it is shown in, so its key pairs a location with the
        // id. The id alone could not tell its History line from its Folder line.
        const auto historyKey = SidebarNodeKey::session({SidebarOccurrenceID::Location::history(), oldest});
        tree.setCurrentIndex(items.indexForKey(historyKey));
        const QPersistentModelIndex remembered(folderLine);

        QSignalSpy moves(&items, &QAbstractItemModel::rowsMoved);
        QSignalSpy inserts(&items, &QAbstractItemModel::rowsInserted);
        QSignalSpy removals(&items, &QAbstractItemModel::rowsRemoved);
        QSignalSpy layouts(&items, &QAbstractItemModel::layoutChanged);
        model->sessions.modify([&](auto& all) { all[1].turns.push_back(test::sampleTurn(KORVELTurnRole::user, Date{9000})); });
        items.setNodes(sidebar->sectionsForUpdate());

        // To the top of History and of its Folder; nothing else is touched.
        EXPECT_EQ(moves.count(), 2);
        EXPECT_EQ(inserts.count() + removals.count() + layouts.count(), 0);
        EXPECT_EQ(items.indexForKey(historyKey).row(), 0);
        EXPECT_EQ(items.indexForKey(SidebarNodeKey::session({SidebarOccurrenceID::Location::folder(drafts), oldest})).row(), 0);
        EXPECT_EQ(keyOf(items, tree.currentIndex()), historyKey) << "the current line follows its Session";
        EXPECT_EQ(QModelIndex(remembered), items.indexForKey(SidebarNodeKey::folder(drafts)));
        EXPECT_TRUE(tree.isExpanded(items.indexForKey(SidebarNodeKey::folder(drafts))));
    });
}

// Counts the times it lays out every line.
class CountingTree final : public QTreeView {
public:
    int layouts = 0;
    void doItemsLayout() override {
        ++layouts;
        QTreeView::doItemsLayout();
    }
};

// Runs the same move in both modes. Moved leaves give two `rowsMoved` signals and a new layout;
// rewritten leaves change in place, and the model carries persistent indexes to the new rows
// itself.
TEST_F(SidebarItemModelTests, LinesTradingPlacesInPlaceKeepTheViewsStateWithoutALayout) {
    for (const auto leafMoves : {SidebarItemModel::LeafMoves::moved, SidebarItemModel::LeafMoves::rewritten}) {
        onMain([&] {
            const bool rewritten = leafMoves == SidebarItemModel::LeafMoves::rewritten;
            SCOPED_TRACE(rewritten ? "leaves rewritten" : "leaves moved");
            // The second mode would otherwise start with the first mode's Sessions and notebook
            // still in the shared fixture.
            model->sessions.set({});
            for (const auto& notebook : std::vector<KORVELProject>(model->projects())) model->deleteProject(notebook.id);
            const UUID work = notebook("Work");
            const UUID drafts = folder(work, std::nullopt, "Drafts");
            std::vector<KORVELSession> list;
            for (int i = 0; i < 30; ++i) list.push_back(session("Session " + std::to_string(i), i % 10 == 0, false, work, i % 2 ? std::optional(drafts) : std::nullopt));
            model->sessions.set(list);
            SidebarItemModel items(nullptr, SidebarItemModel::defaultMaximumSignalledChanges, leafMoves);
            CountingTree tree;
            tree.setModel(&items);
            items.setNodes(sidebar->sectionsForUpdate());
            tree.expandAll();
            SignalMirror mirror(items, rewritten);
            const UUID oldest = list[1].id;  // at the bottom of History and of Drafts
            const auto historyKey = SidebarNodeKey::session({SidebarOccurrenceID::Location::history(), oldest});
            const auto passedKey = SidebarNodeKey::session({SidebarOccurrenceID::Location::history(), list[5].id});
            tree.setCurrentIndex(items.indexForKey(historyKey));
            // Selects another line than the current one, so the two are checked apart. This must
            // follow `setCurrentIndex()`, which selects the line it makes current; ClearAndSelect
            // then leaves one selected line, as the size check below expects.
            tree.selectionModel()->select(items.indexForKey(passedKey), QItemSelectionModel::ClearAndSelect);
            const QPersistentModelIndex passed(items.indexForKey(passedKey));
            const QPersistentModelIndex folderLine(items.indexForKey(SidebarNodeKey::folder(drafts)));
            const int passedRow = passed.row();
            // Qt puts view layouts off until events are processed. The one owed for the fill and
            // the expansion has to run before the counter is zeroed, or it would be counted
            // against the update.
            QCoreApplication::processEvents();
            tree.layouts = 0;

            QSignalSpy moves(&items, &QAbstractItemModel::rowsMoved);
            QSignalSpy structure(&items, &QAbstractItemModel::rowsInserted);
            QSignalSpy layouts(&items, &QAbstractItemModel::layoutChanged);
            model->sessions.modify([&](auto& all) { all[1].turns.push_back(test::sampleTurn(KORVELTurnRole::user, Date{9000})); });
            items.setNodes(sidebar->sectionsForUpdate());
            // A layout the update asked for may still be pending. Processing events and then
            // asking for a line's rectangle makes it run before the counter is read.
            QCoreApplication::processEvents();
            (void)tree.visualRect(items.indexForKey(historyKey));

            EXPECT_TRUE(items.nodes() == sidebar->sections());
            EXPECT_TRUE(mirror.lines() == sidebar->sections()) << "the signals do not tell what changed";
            EXPECT_EQ(structure.count() + layouts.count(), 0);
            EXPECT_EQ(moves.count(), rewritten ? 0 : 2);
            // Rewritten, the view lays out nothing again; moved, it lays out every line.
            EXPECT_EQ(tree.layouts == 0, rewritten);
            EXPECT_EQ(items.indexForKey(historyKey).row(), 0);
            // The current line, the selection and every persistent index go with what they stood for.
            EXPECT_EQ(keyOf(items, tree.currentIndex()), historyKey);
            EXPECT_EQ(QModelIndex(passed), items.indexForKey(passedKey));
            // The Session that went from below this line to the top pushed it down by one row, and
            // its persistent index had to go along.
            EXPECT_EQ(passed.row(), passedRow + 1);
            EXPECT_TRUE(tree.selectionModel()->isSelected(items.indexForKey(passedKey)));
            EXPECT_EQ(tree.selectionModel()->selectedIndexes().size(), 1);
            EXPECT_EQ(QModelIndex(folderLine), items.indexForKey(SidebarNodeKey::folder(drafts)));
            EXPECT_TRUE(tree.isExpanded(items.indexForKey(SidebarNodeKey::folder(drafts))));
            // What the view shows at each row is what the model has there.
            const QModelIndex history = items.indexForKey(SidebarNodeKey::section(WorkspaceSidebarSection::history));
            for (int row = 0; row < items.rowCount(history); ++row) {
                const QModelIndex line = items.index(row, 0, history);
                // Goes from index to screen position and back. A view that kept stale positions
                // after lines traded places would return another line here.
                EXPECT_EQ(tree.indexAt(tree.visualRect(line).center()), line) << "row " << row;
            }
        });
    }
}

// Lines trading places in one list after lines were removed from another in the same update: the
// rows Qt renumbered for the removal are the ones whose persistent indexes move with the trade.
TEST_F(SidebarItemModelTests, LinesTradingPlacesAfterARemovalInTheSameUpdateKeepTheCurrentLine) {
    // Session i starts at row 11 - i of History, so Session 3 is at row 8. Removing Session 7
    // lifts it to row 7, then Session 0 passing to the top pushes it back to 8. Applying just one
    // of the two shifts would leave the current line on a neighbour.
    onMain([&] {
        model->sessions.set({});
        for (const auto& notebook : std::vector<KORVELProject>(model->projects())) model->deleteProject(notebook.id);
        const UUID work = notebook("Work");
        const UUID drafts = folder(work, std::nullopt, "Drafts");
        std::vector<KORVELSession> list;
        // Newest last: 0 and 1 at the bottom of History, 0 in Drafts, 1 in Work.
        for (int i = 0; i < 12; ++i) {
            list.push_back(session("Session " + std::to_string(i), false, false, work, i % 2 == 0 ? std::optional(drafts) : std::nullopt));
        }
        model->sessions.set(list);
        SidebarItemModel items(nullptr, SidebarItemModel::defaultMaximumSignalledChanges, SidebarItemModel::LeafMoves::rewritten);
        QTreeView tree;
        tree.setModel(&items);
        items.setNodes(sidebar->sectionsForUpdate());
        tree.expandAll();
        SignalMirror mirror(items, true);
        const auto inHistory = [](const UUID& id) { return SidebarNodeKey::session({SidebarOccurrenceID::Location::history(), id}); };
        // The current line sits below the one that goes and is passed by the one that moves up.
        const UUID current = list[3].id;
        tree.setCurrentIndex(items.indexForKey(inHistory(current)));
        // In Drafts the order goes from 10, 8, 6, 4, 2, 0 to 0, 10, 8, 6, 4, 2, so this index must
        // follow Session 2 from row 4 to row 5, in a list without a removal.
        const QPersistentModelIndex inDrafts(items.indexForKey(SidebarNodeKey::session({SidebarOccurrenceID::Location::folder(drafts), list[2].id})));
        ASSERT_TRUE(inDrafts.isValid());

        QSignalSpy layouts(&items, &QAbstractItemModel::layoutChanged);
        // Both edits go into one `modify()` and one update, since the case under test is a removal
        // and a trade handled together. Erasing position 7 does not disturb position 0.
        model->sessions.modify([&](auto& all) {
            all[0].turns.push_back(test::sampleTurn(KORVELTurnRole::user, Date{9000}));  // to the top of Drafts, Work and History
            all.erase(all.begin() + 7);                                                  // out of Work and History, above the current line
        });
        items.setNodes(sidebar->sectionsForUpdate());

        EXPECT_EQ(layouts.count(), 0);
        EXPECT_TRUE(items.nodes() == sidebar->sections());
        EXPECT_TRUE(mirror.lines() == sidebar->sections()) << "the signals do not tell what changed";
        EXPECT_EQ(keyOf(items, tree.currentIndex()), inHistory(current));
        EXPECT_EQ(QModelIndex(inDrafts), items.indexForKey(SidebarNodeKey::session({SidebarOccurrenceID::Location::folder(drafts), list[2].id})));
    });
}

// An update may name just the lines that changed since the render before it. If the model trusted
// that after skipping a render, the skipped rename would stay unseen and the bottom line would
// still read "Session 0".
TEST_F(SidebarItemModelTests, ARenderTheListNeverTookIsNotWhatTheNextOneChangesFrom) {
    onMain([&] {
        std::vector<KORVELSession> list;
        for (int i = 0; i < 40; ++i) list.push_back(session("Session " + std::to_string(i)));
        model->sessions.set(list);
        SidebarItemModel items(nullptr, SidebarItemModel::defaultMaximumSignalledChanges, SidebarItemModel::LeafMoves::rewritten);
        items.setNodes(sidebar->sectionsForUpdate());
        // The oldest Session, at the bottom of History, is renamed in a render the list never
        // takes; the next one moves a Session near the top, and says so of its lines.
        model->sessions.modify([&](auto& all) { all[0].title = "Renamed"; });
        (void)sidebar->sectionsForUpdate();
        // Position 35 of 40 is near the top, far from the renamed line, so rereading the lines
        // around this move would not pick up the rename by chance.
        model->sessions.modify([&](auto& all) { all[35].turns.push_back(test::sampleTurn(KORVELTurnRole::user, Date{9000})); });
        items.setNodes(sidebar->sectionsForUpdate());
        EXPECT_EQ(test::describe(items.nodes()), test::describe(sidebar->sections()));
    });
}

// Titles alternate so that "p" finds each "plan" and no "notes". Going back to an unchanged search
// should reuse its items, while any edit in between must show in the result.
TEST_F(SidebarItemModelTests, ASearchTypedAgainGetsItsLinesBack) {
    onMain([&] {
        const UUID work = notebook("Work");
        std::vector<KORVELSession> list;
        for (int i = 0; i < 200; ++i) list.push_back(session((i % 3 ? "notes " : "plan ") + std::to_string(i), i % 20 == 0, false, work));
        model->sessions.set(list);
        SidebarItemModel items;
        QTreeView tree;
        tree.setModel(&items);
        // Made before the first `setNodes()`, so it follows the fill as well as each search.
        SignalMirror mirror(items);
        items.setNodes(sidebar->sectionsForUpdate());
        tree.expandAll();
        // Looks the index up anew on each call, because a plain QModelIndex is not kept up to date
        // across model changes.
        const auto historyLine = [&](const UUID& id) { return items.indexForKey(SidebarNodeKey::session({SidebarOccurrenceID::Location::history(), id})); };
        window->sessionSearchText.set("p");
        items.setNodes(sidebar->sectionsForUpdate());
        // The internal pointer is kept for comparison and is not dereferenced. Equal pointers
        // later mean the same item came back, and not an equal copy.
        const void* searchedItem = historyLine(list[3].id).internalPointer();
        window->sessionSearchText.set("");
        items.setNodes(sidebar->sectionsForUpdate());

        // Typed again with nothing changed: the very lines of the last search.
        window->sessionSearchText.set("p");
        items.setNodes(sidebar->sectionsForUpdate());
        EXPECT_TRUE(items.nodes() == sidebar->sections());
        EXPECT_TRUE(mirror.lines() == sidebar->sections());
        EXPECT_EQ(historyLine(list[3].id).internalPointer(), searchedItem);
        EXPECT_TRUE(tree.isExpanded(items.indexForKey(SidebarNodeKey::notebook(work))));

        // Cleared, a Session moved, typed again: what it finds is true again.
        window->sessionSearchText.set("");
        items.setNodes(sidebar->sectionsForUpdate());
        // Edited while the search is cleared, so the lines kept from the last search are out of
        // date. Session 3 must come back at row 0, not where that search had it.
        model->sessions.modify([&](auto& all) { all[3].turns.push_back(test::sampleTurn(KORVELTurnRole::user, Date{9000})); });
        items.setNodes(sidebar->sectionsForUpdate());
        window->sessionSearchText.set("p");
        items.setNodes(sidebar->sectionsForUpdate());
        EXPECT_TRUE(items.nodes() == sidebar->sections());
        EXPECT_TRUE(mirror.lines() == sidebar->sections());
        EXPECT_EQ(historyLine(list[3].id).row(), 0);
    });
}

// The query drops 133 of the 200 Sessions from both History and Drafts, too many to signal one by
// one. The update must be a single layout change that still carries over the lines that stay.
TEST_F(SidebarItemModelTests, ABroadSearchIsOneLayoutChangeThatKeepsWhatStays) {
    onMain([&] {
        const UUID work = notebook("Work");
        const UUID drafts = folder(work, std::nullopt, "Drafts");
        std::vector<KORVELSession> list;
        for (int i = 0; i < 200; ++i) list.push_back(session(i % 3 ? "notes " + std::to_string(i) : "plan " + std::to_string(i), false, false, work, drafts));
        model->sessions.set(list);
        SidebarItemModel items;
        QTreeView tree;
        tree.setModel(&items);
        items.setNodes(sidebar->sectionsForUpdate());
        tree.expandAll();
        const UUID kept = list[3].id;  // a "plan" title
        const auto keptKey = SidebarNodeKey::session({SidebarOccurrenceID::Location::folder(drafts), kept});
        tree.setCurrentIndex(items.indexForKey(keptKey));
        // "notes 1" does not match the query, so its line leaves the list and the persistent index
        // must become invalid instead of pointing at whatever takes its row.
        const QPersistentModelIndex gone(items.indexForKey(SidebarNodeKey::session({SidebarOccurrenceID::Location::history(), list[1].id})));

        QSignalSpy resets(&items, &QAbstractItemModel::modelReset);
        window->sessionSearchText.set("plan");
        items.setNodes(sidebar->sectionsForUpdate());
        EXPECT_TRUE(items.lastUpdateWasLayoutChange());
        EXPECT_EQ(resets.count(), 0);
        // The "plan" titles are the multiples of 3 from 0 to 198, which makes 198 / 3 + 1 = 67.
        EXPECT_EQ(items.rowCount(items.indexForKey(SidebarNodeKey::section(WorkspaceSidebarSection::history))), 67);
        EXPECT_EQ(keyOf(items, tree.currentIndex()), keptKey);
        EXPECT_FALSE(gone.isValid());
        EXPECT_TRUE(tree.isExpanded(items.indexForKey(SidebarNodeKey::folder(drafts))));
        EXPECT_TRUE(items.nodes() == sidebar->sections());

        // Clearing it brings every line back in one layout change as well.
        window->sessionSearchText.set("");
        items.setNodes(sidebar->sectionsForUpdate());
        EXPECT_TRUE(items.lastUpdateWasLayoutChange());
        EXPECT_EQ(items.rowCount(items.indexForKey(SidebarNodeKey::folder(drafts))), 200);
        EXPECT_EQ(keyOf(items, tree.currentIndex()), keptKey);
    });
}

// A search hides lines and clearing it must bring the same items back, with nested Folders,
// archived Sessions and one collapsed group in play. A change made while the lines were hidden
// must still show.
TEST_F(SidebarItemModelTests, AClearedSearchGetsTheLinesItHidBack) {
    onMain([&] {
        const UUID work = notebook("Work");
        const UUID drafts = folder(work, std::nullopt, "Drafts");
        const UUID closed = folder(work, drafts, "Closed");
        std::vector<KORVELSession> list;
        for (int i = 0; i < 200; ++i) {
            // Odd numbers go to Drafts, multiples of 4 to Closed inside Drafts, and the rest, such
            // as 2 and 6, directly into the notebook.
            const std::optional<UUID> place = i % 2 ? std::optional(drafts) : i % 4 == 0 ? std::optional(closed) : std::nullopt;
            list.push_back(session((i % 3 ? "notes " : "plan ") + std::to_string(i), i % 20 == 0, i % 25 == 1, work, place));
        }
        model->sessions.set(list);
        SidebarItemModel items;
        QTreeView tree;
        tree.setModel(&items);
        SignalMirror mirror(items);
        items.setNodes(sidebar->sectionsForUpdate());
        tree.expandAll();
        // One collapsed Folder among expanded ones: expanding or collapsing all groups after an
        // update would fail for one of them.
        tree.collapse(items.indexForKey(SidebarNodeKey::folder(closed)));
        const QModelIndex history = items.indexForKey(SidebarNodeKey::section(WorkspaceSidebarSection::history));
        const auto historyLine = [&](const UUID& id) { return items.indexForKey(SidebarNodeKey::session({SidebarOccurrenceID::Location::history(), id})); };
        const UUID kept = list[3].id;  // a "plan" title
        tree.setCurrentIndex(historyLine(kept));
        const void* keptItem = historyLine(kept).internalPointer();
        const void* hiddenItem = historyLine(list[4].id).internalPointer();  // a "notes" title
        // The Folder headers stay the same items, with what points at them, the nested one too.
        const void* draftsItem = items.indexForKey(SidebarNodeKey::folder(drafts)).internalPointer();
        const QPersistentModelIndex closedLine(items.indexForKey(SidebarNodeKey::folder(closed)));
        // Run after each update that changes the query. Session 3 is a "plan" title and matches
        // it, so it must stay the current line through searching and clearing alike.
        const auto expectConsistent = [&](const char* step) {
            EXPECT_EQ(items.indexForKey(SidebarNodeKey::folder(drafts)).internalPointer(), draftsItem) << step;
            EXPECT_EQ(QModelIndex(closedLine), items.indexForKey(SidebarNodeKey::folder(closed))) << step;
            EXPECT_TRUE(items.nodes() == sidebar->sections()) << step;
            EXPECT_TRUE(mirror.lines() == sidebar->sections()) << step;
            EXPECT_EQ(keyOf(items, tree.currentIndex()), SidebarNodeKey::session({SidebarOccurrenceID::Location::history(), kept})) << step;
            // The Folders keep how the view showed them, though their lines were replaced.
            EXPECT_TRUE(tree.isExpanded(items.indexForKey(SidebarNodeKey::folder(drafts)))) << step;
            EXPECT_FALSE(tree.isExpanded(items.indexForKey(SidebarNodeKey::folder(closed)))) << step;
            EXPECT_TRUE(tree.isExpanded(items.indexForKey(SidebarNodeKey::notebook(work)))) << step;
        };

        window->sessionSearchText.set("plan");
        // The returned indexes are the groups the view should treat as new and give their
        // expansion again.
        const std::vector<QModelIndex> gained = items.setNodes(sidebar->sectionsForUpdate());
        EXPECT_TRUE(items.lastUpdateWasLayoutChange());
        expectConsistent("search");
        // Kept in sight, they are no groups new to the view, whose expansion it would set again.
        for (const QModelIndex& group : gained) EXPECT_NE(items.node(group)->kind, SidebarNode::Kind::folderHeader);
        EXPECT_FALSE(historyLine(list[4].id).isValid());

        // Cleared with nothing changed meanwhile: the very lines from before come back.
        window->sessionSearchText.set("");
        items.setNodes(sidebar->sectionsForUpdate());
        EXPECT_TRUE(items.lastUpdateWasLayoutChange());
        expectConsistent("cleared");
        // Sessions 1, 26, 51 and so on up to 176 are archived, eight in all, and History leaves
        // them out: 200 - 8 = 192.
        EXPECT_EQ(items.rowCount(history), static_cast<int>(list.size()) - 8);
        EXPECT_EQ(historyLine(kept).internalPointer(), keptItem);
        EXPECT_EQ(historyLine(list[4].id).internalPointer(), hiddenItem);
        // Drafts gets the 100 odd Sessions, of which 1, 51, 101 and 151 are archived, leaving 96.
        // The extra line is the nested Folder.
        EXPECT_EQ(items.rowCount(items.indexForKey(SidebarNodeKey::folder(drafts))), 1 + 96) << "Closed and its unarchived Sessions";

        // A Session that moved while the search was typed is where it now belongs after clearing.
        window->sessionSearchText.set("plan");
        items.setNodes(sidebar->sectionsForUpdate());
        expectConsistent("searched again");
        // Session 4 is a "notes" title and hidden just now, so this edit does not show in the
        // search. The lines set aside for clearing are nevertheless outdated, and bringing them
        // back unchanged would put it at its old row instead of 0.
        model->sessions.modify([&](auto& all) { all[4].turns.push_back(test::sampleTurn(KORVELTurnRole::user, Date{9000})); });
        items.setNodes(sidebar->sectionsForUpdate());
        window->sessionSearchText.set("");
        items.setNodes(sidebar->sectionsForUpdate());
        expectConsistent("cleared after a move");
        EXPECT_EQ(historyLine(list[4].id).row(), 0);
    });
}

}  // namespace
}  // namespace korvel
