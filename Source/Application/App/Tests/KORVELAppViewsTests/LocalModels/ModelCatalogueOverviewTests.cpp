/*
 * Drives the model catalogue overview widget with simulated clicks, keys and resizes, and checks
 * its texts, visibility, focus order and reported frames. A host object stands in for the pane: a
 * user action calls back into it, and it records the write, changes its inputs, filters the full
 * row list again and pushes the result back through update. Tests therefore check a full round
 * trip, not only the widget's own reaction. The callbacks are handed over when the overview is
 * built, so the host must be configured before that, and many checks hold only after the event
 * loop has run.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Application/LocalModelsPresentation/ModelCataloguePresentation.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Artifacts.h"
#include "Support/CatalogueModelFixture.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/LocalModels/ModelCatalogueOverview.h"
#include "Views/LocalModels/ModelCatalogueOverviewRow.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {
namespace {

using namespace test;
using Overview = ModelCatalogueOverview;

// Eight catalogue rows in several states, built as the pane builds them.
std::vector<ModelCatalogueRow> catalogueRows() {
    const char* names[] = {"Gemma 3 4B", "Qwen 3 8B", "Llama 3.2 3B", "Granite 8B", "Mistral Small", "Phi 4 Mini", "Nemotron Nano", "Olmo 2"};
    std::vector<ModelCatalogueRow> rows;
    // The tests refer to these rows by index: 0 is installed, default and selected, 1 is
    // downloading at 0.42, 2 is queued, 3 has failed, 5 has no files and 6 has another
    // eligibility. Row 7 keeps the starting values. Changing a state here can change the expected
    // counts and texts further down.
    for (int i = 0; i < 8; ++i) {
        CuratedModel model = test::catalogueTestModel("CM-" + std::to_string(i), names[i]);
        LocalModelState state = LocalModelState::notInstalled();
        ModelCataloguePresentation::RowFlags flags;
        std::optional<std::int64_t> queue;
        if (i == 0) {
            state = LocalModelState::installed();
            flags.isDefault = true;
            flags.isSelected = true;
        }
        if (i == 1) state = LocalModelState::downloading(0.42);
        if (i == 2) queue = 1;
        if (i == 3) state = LocalModelState::failed("x");
        if (i == 5) model.files.clear();
        if (i == 6) model.eligibility = CuratedModel::Eligibility::installableNonCommercialInternalCandidate;
        // Row 4 differs from the rest only in this argument, 8 where the others get 16. The queue
        // position is empty for every row but 2.
        rows.push_back(ModelCataloguePresentation::row(model, i, state, queue, std::nullopt, i == 4 ? 8 : 16, flags, "en_US"));
    }
    return rows;
}

// The pane's side: the state the bindings write, and the rows shown from it.
class CatalogueHost {
public:
    std::vector<ModelCatalogueRow> all = catalogueRows();
    Overview::Inputs inputs;
    // Holds the writes in call order, so a test can check their sequence as well as their content.
    std::vector<std::string> writes;
    std::vector<std::string> opened;
    std::vector<std::map<std::string, QRectF>> observed;
    // Read only inside actions(), so setting it after the overview has been built has no effect.
    bool observes = false;
    Overview* overview = nullptr;

    // The callbacks capture this, so the host must stay at the same address and outlive any
    // overview that holds them.
    Overview::Actions actions() {
        Overview::Actions a;
        a.setQuery = [this](const std::string& query) {
            // The quotes make blank queries readable: a single space is logged as query ' ' and an
            // emptied field as query ''.
            writes.push_back("query '" + query + "'");
            inputs.query = query;
            refresh();
        };
        a.setFilter = [this](ModelCatalogueFilter filter) {
            writes.push_back("filter " + std::string(rawValue(filter)));
            inputs.filter = filter;
            refresh();
        };
        a.setSort = [this](ModelCatalogueSort sort) {
            writes.push_back("sort " + std::string(rawValue(sort)));
            inputs.sort = sort;
            refresh();
        };
        // Opening a model is only recorded. Inputs stay as they are and no refresh follows.
        a.openDetails = [this](const std::string& id) { opened.push_back(id); };
        if (observes) a.layoutObserver = [this](const std::map<std::string, QRectF>& frames) { observed.push_back(frames); };
        return a;
    }
    // Filters from the full list each time, so successive queries never narrow an already narrowed
    // result. The total stays the unfiltered size, which gives the 8 in "Showing 3 of 8 models".
    // Without an overview attached, only the inputs change.
    void refresh() {
        inputs.rows = ModelCataloguePresentation::visibleRows(all, inputs.query, inputs.filter, inputs.sort);
        inputs.totalCount = static_cast<std::int64_t>(all.size());
        if (overview) overview->update(inputs);
    }
};

// Members are destroyed in reverse order, so root goes before the host its callbacks point to and
// before the coordinator it was built with. The defaults file lives in a temporary folder, and
// each test gets a new fixture, so no settings carry over.
class ModelCatalogueOverviewTests : public ::testing::Test {
public:
    TemporaryFolder folder;
    std::shared_ptr<JSONFileUserDefaults> defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    KORVELAppearanceCoordinator coordinator{defaults};
    CatalogueHost host;
    std::unique_ptr<KORVELThemedRoot> root;

    // The order matters: observes is set before actions() reads it, and the overview is attached
    // to the host before refresh, so that the first update reaches it with the selection already
    // in place.
    Overview& make(int width, bool observes = false) {
        host.observes = observes;
        auto* overview = new Overview(host.actions());
        host.overview = overview;
        host.inputs.selectedModelID = "CM-0";
        host.refresh();
        root = std::make_unique<KORVELThemedRoot>(coordinator, true, overview);
        resize(width);
        return *overview;
    }
    // Lays the root out at `width` and lets queued work run.
    void resize(int width) {
        root->resize(width, 900);
        root->show();
        // Delivers events already posted, then runs the event loop briefly so that timers and
        // follow-up layout work finish before a test reads the widgets.
        QCoreApplication::sendPostedEvents();
        QTest::qWait(5);
    }
    template <class W>
    W* find(const char* name) const {
        // Returns null when no descendant has that object name and type.
        return root->findChild<W*>(name);
    }
};

TEST_F(ModelCatalogueOverviewTests, ClearResetsAllThreeAndTheSummaryCounts) {
    Overview& overview = make(1000);
    auto* clear = find<QPushButton>("catalogue-clear");
    auto* summary = find<QLabel>("local-model-all-curated-summary");
    ASSERT_TRUE(clear && summary);
    EXPECT_EQ(clear->accessibleName(), "Clear catalogue search, filter and sort");
    EXPECT_FALSE(clear->isEnabled());
    EXPECT_EQ(summary->text(), "Showing 8 of 8 models");

    auto* search = find<QLineEdit>("catalogue-search");
    search->setFocus();
    // One space is enough to enable Clear, so the query counts as set even when it is blank.
    QTest::keyClicks(search, " ");
    EXPECT_EQ(host.writes, (std::vector<std::string>{"query ' '"}));
    EXPECT_TRUE(clear->isEnabled());

    auto* filter = find<QComboBox>("catalogue-filter");
    ASSERT_EQ(filter->count(), 4);
    EXPECT_EQ(filter->itemText(2), "Can install");
    EXPECT_EQ(find<QComboBox>("catalogue-sort")->itemText(3), "Context: high to low");
    // QComboBox emits activated for a user's choice, not for setCurrentIndex, so the signal is
    // raised by hand. The next line makes sure the box itself stands at 2, which gives the later
    // check for index 0 something to prove.
    filter->activated(2);
    filter->setCurrentIndex(2);
    EXPECT_EQ(host.inputs.filter, ModelCatalogueFilter::canInstall);
    // The 3 follows from the row states set up in catalogueRows.
    EXPECT_EQ(summary->text(), "Showing 3 of 8 models");

    // Drops the earlier writes so that the comparison below sees only what Clear causes.
    host.writes.clear();
    clear->click();
    // Clear writes all three values in this order, including the sort, which this test never
    // changed.
    EXPECT_EQ(host.writes, (std::vector<std::string>{"query ''", "filter all", "sort catalogue"}));
    EXPECT_EQ(summary->text(), "Showing 8 of 8 models");
    EXPECT_FALSE(clear->isEnabled());
    EXPECT_EQ(search->text(), "");
    EXPECT_EQ(filter->currentIndex(), 0);
    (void)overview;
}

TEST_F(ModelCatalogueOverviewTests, NoVisibleRowsShowTheEmptyStateInsteadOfTheTable) {
    make(1000);
    saveGrab(*root, "model-catalogue-wide");
    // Sets the query on the host directly, so this also shows that the view follows its inputs
    // without any typing.
    host.inputs.query = "no such model";
    host.refresh();
    auto* empty = find<QWidget>("catalogue-no-results");
    ASSERT_TRUE(empty);
    // isVisibleTo asks whether the widget would show if root did, so the answer does not depend on
    // the window being on screen.
    EXPECT_TRUE(empty->isVisibleTo(root.get()));
    EXPECT_FALSE(find<QWidget>("model-catalogue-table")->isVisibleTo(root.get()));
    EXPECT_EQ(find<QLabel>("catalogue-no-results-title")->text(), "No matching models");
    EXPECT_EQ(find<QLabel>("catalogue-no-results-description")->text(),
              "Change your search or filter, or choose Clear to show the complete catalogue.");
    bool hasSymbol = false;
    for (QLabel* label : empty->findChildren<QLabel*>()) hasSymbol = hasSymbol || SymbolIcon::symbolOf(*label) == "magnifyingglass";
    EXPECT_TRUE(hasSymbol);
    // The hint is searched for by its text across the whole root, and must stay visible while the
    // table is hidden.
    bool hint = false;
    for (QLabel* label : root->findChildren<QLabel*>()) {
        hint = hint || (label->isVisibleTo(root.get()) &&
                        label->text() == "Open a model to review its licence, requirements and download or manage it.");
    }
    EXPECT_TRUE(hint);
    saveGrab(*root, "model-catalogue-no-results");
}

TEST_F(ModelCatalogueOverviewTests, RowsCarryTheirTextsInBothLayouts) {
    Overview& overview = make(700);
    EXPECT_FALSE(overview.availableWidth() >= 900);
    ModelCatalogueOverviewRow* installed = overview.rowWidget("CM-0");
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->objectName(), "catalogue-row-CM-0");
    EXPECT_EQ(installed->toolTip(), "Open Gemma 3 4B details");
    // The full stop before the comma is expected: the status detail keeps its own when the parts
    // are joined.
    EXPECT_EQ(installed->accessibleName().toStdString(),
              "Gemma 3 4B, Korvel Labs. Text, Images. Context 131,072 tokens. Storage 4.0 GiB. Minimum Local budget 9 GiB. Installed, "
              "Manifest-checked installation., Default, Selected");
    EXPECT_EQ(installed->accessibleDescription(), "Open model details and management actions");
    // Skips hidden and empty labels, so a text counts only if the current layout really shows it.
    const auto visibleTexts = [&](QWidget* row) {
        std::vector<std::string> texts;
        for (QLabel* label : row->findChildren<QLabel*>()) {
            if (label->isVisibleTo(row) && !label->text().isEmpty()) texts.push_back(label->text().toStdString());
        }
        return texts;
    };
    // Compares whole texts, so "131.1K" does not match "Context: 131.1K". The wide layout check
    // depends on this.
    const auto has = [](const std::vector<std::string>& texts, const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    };
    auto narrow = visibleTexts(installed);
    EXPECT_TRUE(has(narrow, "Default \u00b7 Selected"));
    EXPECT_TRUE(has(narrow, "Text, Images"));
    // The short form divides by 1000, not 1024: 131,072 becomes 131.072 and is shown as 131.1K.
    // The tooltip keeps the exact number.
    EXPECT_TRUE(has(narrow, "Context: 131.1K"));
    EXPECT_TRUE(has(narrow, "Storage: 4.0 GiB"));
    EXPECT_TRUE(has(narrow, "Min. Local: 9 GiB"));
    // The check above has already shown that such a label exists, so this loop cannot pass by
    // finding nothing.
    for (QLabel* label : installed->findChildren<QLabel*>()) {
        if (label->text() == "Context: 131.1K") {
            EXPECT_EQ(label->toolTip(), "131,072 tokens");
        }
    }
    // The installed row has a progress bar too, but hidden, so visibility is tested and not
    // existence.
    EXPECT_FALSE(installed->findChild<QProgressBar*>()->isVisibleTo(installed));
    EXPECT_TRUE(overview.rowWidget("CM-1")->findChild<QProgressBar*>()->isVisibleTo(overview.rowWidget("CM-1")));
    // No indicator line without indicators.
    for (const std::string& text : visibleTexts(overview.rowWidget("CM-3"))) EXPECT_EQ(text.find("\u00b7"), std::string::npos) << text;
    // The selected row stays highlighted after the pointer leaves; another row does not.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(installed, &leave);
    EXPECT_TRUE(installed->isHighlighted());
    EXPECT_FALSE(overview.rowWidget("CM-3")->isHighlighted());
    // Status tones: activity in the theme's accent, success green, error red.
    const auto statusColour = [&](const char* id, const char* label) {
        for (QLabel* candidate : overview.rowWidget(id)->findChildren<QLabel*>()) {
            if (candidate->text() == label) return candidate->palette().color(QPalette::WindowText);
        }
        // An invalid colour has zero in each channel, so a missing label makes the greater-than
        // checks below fail instead of passing.
        return QColor();
    };
    EXPECT_EQ(statusColour("CM-1", "Downloading"), root->theme().accent);
    const QColor success = statusColour("CM-0", "Installed");
    // Comparing channels leaves the exact shade free to change with the theme.
    EXPECT_GT(success.green(), success.red());
    const QColor error = statusColour("CM-3", "Installation failed");
    EXPECT_GT(error.red(), error.green());
    saveGrab(*root, "model-catalogue-narrow");

    resize(1000);
    ASSERT_EQ(overview.availableWidth(), 1000);
    EXPECT_EQ(overview.rowWidget("CM-0"), installed);  // kept across the layout change
    auto wide = visibleTexts(installed);
    EXPECT_TRUE(has(wide, "131.1K"));
    EXPECT_FALSE(has(wide, "Context: 131.1K"));
    for (QLabel* label : installed->findChildren<QLabel*>()) {
        if (label->text() == "131.1K") {
            EXPECT_EQ(label->toolTip(), "131,072 tokens");
        }
    }
    std::vector<std::string> headers;
    for (QLabel* label : find<QWidget>("model-catalogue-header")->findChildren<QLabel*>()) {
        if (label->isVisibleTo(root.get())) headers.push_back(label->text().toStdString());
    }
    // The comparison also fixes the order, which comes from findChildren, and fails if another
    // visible label is added to the header.
    EXPECT_EQ(headers, (std::vector<std::string>{"Model", "Input", "Context", "Storage", "Min. Local budget", "Status"}));
}

TEST_F(ModelCatalogueOverviewTests, KeyboardReachesTheControlsAndMovesBetweenRows) {
    Overview& overview = make(1000);
    root->show();
    root->activateWindow();
    // Without an active window there is no reliable focus widget, and the key events below are
    // sent to whatever has focus.
    ASSERT_TRUE(QTest::qWaitForWindowActive(root.get()));
    auto* search = find<QLineEdit>("catalogue-search");
    EXPECT_EQ(search->placeholderText(), "Search models\u2026");
    EXPECT_EQ(search->accessibleName(), "Search model catalogue");
    search->setFocus();
    QTest::keyClicks(search, " ");  // enables Clear
    // Tab skips disabled widgets, so Clear appears in this order only because of the space typed
    // above.
    std::vector<QString> order;
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        order.push_back(QApplication::focusWidget()->objectName());
    }
    EXPECT_EQ(order, (std::vector<QString>{"catalogue-filter", "catalogue-sort", "catalogue-clear", "catalogue-row-CM-0"}));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    EXPECT_EQ(QApplication::focusWidget(), overview.rowWidget("CM-1"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(host.opened, (std::vector<std::string>{"CM-1"}));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    // Return and Space each open the focused row. The list accumulates, hence the second CM-1.
    EXPECT_EQ(host.opened, (std::vector<std::string>{"CM-1", "CM-1"}));

    // Fifty library updates in one turn rebuild nothing: focus stays on the same row widget.
    ModelCatalogueOverviewRow* focused = overview.rowWidget("CM-1");
    for (int i = 0; i < 50; ++i) {
        host.all[1].statusDetail = std::to_string(i) + "%";
        host.all[1].progress = i / 100.0;
        // The event loop does not run between these updates. Progress goes from 0.00 to 0.49, so
        // the row's content really changes each time.
        host.refresh();
    }
    // Gives deferred work, such as delayed deletion, a chance to run before the row's identity and
    // focus are compared.
    QTest::qWait(10);
    EXPECT_EQ(overview.rowWidget("CM-1"), focused);
    EXPECT_EQ(QApplication::focusWidget(), focused);
}

TEST_F(ModelCatalogueOverviewTests, TheObserverHearsTheNamedFramesOncePerChange) {
    // Set by hand because make() runs the event loop, which would let the first report through
    // before the check that none has arrived yet.
    host.observes = true;
    auto* overview = new Overview(host.actions());
    host.overview = overview;
    host.refresh();
    root = std::make_unique<KORVELThemedRoot>(coordinator, true, overview);
    root->resize(1000, 900);
    root->show();
    EXPECT_TRUE(host.observed.empty());  // never during layout
    QTest::qWait(20);
    // Building, resizing and showing are reported together as a single call.
    ASSERT_EQ(host.observed.size(), 1u);
    // Refers to an element of observed, so it must not be used once another report may have been
    // added, as that can move the elements.
    const auto& frames = host.observed.back();
    // Cells are named by model ID and column index. With six columns the last index is 5.
    for (const char* name : {"overview", "controls", "filter-control", "sort-control", "header", "header-0", "header-5", "row-CM-0",
                             "cell-CM-0-0", "cell-CM-0-5", "row-CM-7"}) {
        EXPECT_TRUE(frames.contains(name)) << name;
    }
    EXPECT_EQ(frames.at("overview").width(), 1000);
    EXPECT_NEAR(frames.at("cell-CM-0-0").width(), 256, 1);
    // Pushes the same inputs again. The frames come out equal, so no second report is expected.
    host.refresh();
    QTest::qWait(20);
    EXPECT_EQ(host.observed.size(), 1u);  // nothing changed
    root->resize(700, 900);
    QTest::qWait(20);
    EXPECT_EQ(host.observed.size(), 2u);
    // At 700 wide the narrow layout applies, and the last column's cell is no longer reported.
    EXPECT_FALSE(host.observed.back().contains("cell-CM-0-5"));

    // With observes left false the layoutObserver stays empty, so this covers an overview that
    // runs without one. The host is declared first so that it outlives the overview using its
    // callbacks.
    CatalogueHost silent;
    Overview quiet(silent.actions());
    quiet.resize(1000, 600);
    QTest::qWait(20);
    EXPECT_TRUE(silent.observed.empty());
}

}  // namespace
}  // namespace korvel
