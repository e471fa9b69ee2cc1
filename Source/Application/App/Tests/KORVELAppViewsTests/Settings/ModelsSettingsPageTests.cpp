/*
 * Exercises the memory budget controls, live status rows, caching switch and embedded catalogue of
 * the models page with keystrokes and clicks. One fixture opens the full Settings window; the
 * derived one shows the page alone and records what it asks of the workspace. A valid budget goes
 * from the field or stepper to the stored defaults and on to a configure call, so tests compare
 * the text, the stored number and the recorded list. The page follows outside writes only between
 * `pageAppeared` and `pageDisappeared`, which the window sends itself and the page-only fixture
 * must send by hand.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "Application/KORVELLaunchPreferences.h"
#include "Application/Setup/KORVELSetupAssistantCoordinator.h"
#include "KORVELCore/Memory/LocalMemoryBudgetPolicy.h"
#include "Maintenance/MaintenancePageFixture.h"
#include "Support/Artifacts.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Shell/SymbolIcon.h"
#include "Application/Settings/SettingsViewState.h"
#include <algorithm>
#include "Views/LocalModels/LocalModelsView.h"
#include "Views/Settings/ModelsSettingsPage.h"
#include "Views/Settings/SettingsPageParts.h"
#include "Views/Settings/SettingsView.h"
#include "Views/Settings/SettingsWindowChrome.h"
#include "Views/Shell/SettingsAndSetupWindows.h"

using namespace korvel;
using namespace korvel::test;

namespace {

constexpr std::uint64_t GiB = 1073741824ULL;
// Taken from the policy, so the tests read and write the same defaults entry as the code under
// test.
constexpr std::string_view budgetKey = LocalMemoryBudgetPolicy::storageKey;

// The Settings window over a loaded workspace of `machineGiB`, the budget in the standard
// defaults; the page's budget and caching calls recorded unless `recordsCalls` is false.
struct ModelsHost {
    // Declared first and so destroyed last, after the members that were built from it.
    QtMainExecutor executor;
    TemporaryFolder folder;
    std::shared_ptr<MemoryRecoverableStore> store = std::make_shared<MemoryRecoverableStore>();
    // Tests write this fake's fields directly; such a write reaches the page only after
    // `changes().notifyChanged()`.
    std::shared_ptr<FakeLocalModels> library = std::make_shared<FakeLocalModels>();
    std::shared_ptr<ListedConnections> connections = std::make_shared<ListedConnections>();
    std::shared_ptr<FakePrivateMode> privateMode = std::make_shared<FakePrivateMode>();
    std::shared_ptr<JSONFileUserDefaults> defaults = std::make_shared<JSONFileUserDefaults>(folder / "settings.json");
    KORVELAppearanceCoordinator appearance{defaults};
    KORVELSetupAssistantCoordinator setup{executor, defaults};
    KORVELMaintenanceCoordinator coordinator{executor};
    FolderChooser folderChooser;
    RecordingAlerts alerts;
    SettingsWindowChrome chrome;
    std::unique_ptr<WorkspaceModel> model;
    std::unique_ptr<SettingsAndSetupWindows> windows;

    explicit ModelsHost(std::uint64_t machineGiB, std::optional<std::int64_t> stored = std::nullopt) {
        // Written before the model and the page exist, so their first reading already finds it.
        // With no value given, the key stays unset.
        if (stored) defaults->setInteger(budgetKey, *stored);
        CuratedModelCatalogue catalogue;
        catalogue.models = {catalogueTestModel("model-a", "Model A"), catalogueTestModel("model-b", "Model B")};
        library->catalogueValue = catalogue;
        WorkspaceModel::Collaborators c;
        c.reasoningDefaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
        c.repository = store;
        c.localModels = library;
        c.providers = connections;
        c.privateModePreferences = privateMode;
        c.background = &executor;
        c.startsUp = false;
        // Sets the upper end of the budget range: machine memory less the 4 GiB reserve, but never
        // under the 4 GiB minimum. So 64 gives 60 and 16 gives 12, while 6 would give 2 and is
        // raised to 4.
        c.machineMemoryBytes = machineGiB * GiB;
        model = std::make_unique<WorkspaceModel>(executor, std::move(c));
        // Nothing starts up by itself here, so the session store is marked as loaded by hand.
        model->isSessionStoreLoaded.set(true);
        model->didLoadSessionStoreSuccessfully.set(true);

        SettingsAndSetupWindows::Callbacks callbacks;
        callbacks.mainExecutor = &executor;
        callbacks.primaryWindow = [] { return nullptr; };
        callbacks.visibleScreenFrame = [](QWidget&) { return std::optional<QRect>(QRect(0, 0, 1600, 1000)); };
        callbacks.workspace = [this]() -> WorkspaceModel* { return model.get(); };
        callbacks.maintenanceCoordinator = [this]() -> KORVELMaintenanceCoordinator* { return &coordinator; };
        callbacks.folderChooser = [this]() -> FolderChooser* { return &folderChooser; };
        callbacks.providerConnections = [this]() -> ProviderConnectionStore* { return connections.get(); };
        callbacks.defaults = defaults;
        // Builds the window controller but opens nothing; the Settings window appears only through
        // `open`.
        windows = std::make_unique<SettingsAndSetupWindows>(appearance, setup, chrome, alerts, std::move(callbacks));
    }
    ~ModelsHost() {
        // The windows show the model, so they go first, and the events they leave behind run while
        // the model still exists.
        windows.reset();
        settle();
        model.reset();
    }
    static void settle() {
        // Repeated because an event handled in one pass may queue another. For work that takes
        // real time, use `eventually`.
        for (int i = 0; i < 4; ++i) QApplication::processEvents();
    }
    ModelsSettingsPage& open() {
        windows->openSettings("models");
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(windows->settingsWindow()));
        settle();
        return *windows->settingsView()->modelsPage();
    }
    SettingsView& view() const { return *windows->settingsView(); }
    QMainWindow& window() const { return *windows->settingsWindow(); }
    // -1 means that nothing is stored; it cannot be mistaken for a budget, as the smallest valid
    // one is 4.
    std::int64_t stored() const { return defaults->integer(budgetKey).value_or(-1); }
};

// The page alone in a themed window over the host's workspace, its workspace calls recorded.
struct PageHost : ModelsHost {
    std::unique_ptr<SettingsViewState> state;
    std::unique_ptr<KORVELThemedRoot> root;
    // Handed to `root` and not deleted here; invalid once `root` is reset.
    ModelsSettingsPage* page = nullptr;
    // Each budget the page applies, in order. The first entry comes from the constructor's
    // `pageAppeared`, before a test has done anything.
    std::vector<std::int64_t> configured;
    std::vector<bool> caching;

    explicit PageHost(std::uint64_t machineGiB, std::optional<std::int64_t> stored = std::nullopt) : ModelsHost(machineGiB, stored) {
        // Constant memory figures keep the page independent of the machine that runs the test.
        state = std::make_unique<SettingsViewState>(executor, SettingsViewState::Sources{{}, [] { return SystemMemorySnapshot{16 * GiB, 6 * GiB}; }});
        ModelsSettingsPage::Options options;
        // Both calls are only recorded. The workspace and the library do not change, so a test can
        // see what the page shows when a request has no effect.
        options.calls.configureMemoryBudget = [this](std::int64_t value) { configured.push_back(value); };
        options.calls.setAutomaticModelCaching = [this](bool value) { caching.push_back(value); };
        options.sampleMemory = [] { return SystemMemorySnapshot{16 * GiB, 6 * GiB}; };
        page = new ModelsSettingsPage(*model, defaults, *state, std::move(options));
        root = std::make_unique<KORVELThemedRoot>(appearance, true, page);
        root->resize(980, 1180);
        root->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(root.get()));
        // No Settings window is there to announce the page, so the fixture does it. This applies
        // the stored budget once and starts the following of outside writes.
        page->pageAppeared();
        settle();
    }
    ~PageHost() {
        // The page refers to `*state`, so it has to be gone before the state is reset; the base
        // destructor then drops the model.
        root.reset();
        state.reset();
    }
    QLineEdit& field() const { return *page->budgetField(); }
    QString value(const char* label) const {
        QLabel* shown = page->statusValue(label);
        // A row that does not exist gives a readable mismatch instead of a crash on null.
        return shown != nullptr ? shown->text() : QString("<missing>");
    }
};

template <class Condition>
bool eventually(Condition condition) {
    // Polls up to 200 times, 10 ms apart, so it gives up after about two seconds and returns early
    // on success. The condition is evaluated once more at the end, so it must have no side
    // effects.
    for (int i = 0; i < 200 && !condition(); ++i) QTest::qWait(10);
    return condition();
}

TEST(ModelsSettingsPageTests, TypingAndTheStepperStoreOnlyValidBudgetsAndEachShowingAppliesOnce) {
    PageHost host(64, 12);
    EXPECT_EQ(host.field().text(), "12");
    EXPECT_EQ(host.field().placeholderText(), "4");
    EXPECT_EQ(host.field().width(), ModelsSettingsPage::budgetFieldWidth);
    EXPECT_TRUE(host.field().alignment() & Qt::AlignRight);
    EXPECT_EQ(host.page->rangeLabel()->text(), "Allowed range: 4\u201360 GiB. The protected 4 GiB system reserve is never included.");
    EXPECT_FALSE(host.page->warningLabel()->isVisible());

    host.field().setFocus();
    // Selecting everything makes the first digit replace the 12 instead of adding to it.
    host.field().selectAll();
    QTest::keyClicks(&host.field(), "4");
    QTest::keyClicks(&host.field(), "0");
    // 12 comes from the first showing. Each keystroke is then judged by itself: "4" is valid and
    // applied, and so is "40".
    EXPECT_EQ(host.configured, (std::vector<std::int64_t>{12, 4, 40}));
    EXPECT_EQ(host.stored(), 40);

    // A rejected draft shows the warning in place of the range and stores nothing.
    QTest::keyClick(&host.field(), Qt::Key_Backspace);
    EXPECT_EQ(host.field().text(), "4");
    // Backspace turned 40 into 4, which is valid and was stored. With the caret at the front, 9
    // makes it 94, above the maximum of 60, so the stored 4 stays.
    QTest::keyClick(&host.field(), Qt::Key_Home);
    QTest::keyClick(&host.field(), Qt::Key_9);
    EXPECT_EQ(host.field().text(), "94");
    EXPECT_EQ(host.stored(), 4);
    EXPECT_TRUE(host.page->warningLabel()->isVisible());
    EXPECT_FALSE(host.page->rangeLabel()->isVisible());
    EXPECT_EQ(host.page->warningLabel()->text(), "This computer supports at most 60 GiB of Local model memory after KORVEL's protected 4 GiB system "
                                                 "reserve. A computer with more system memory is required for larger models.");
    // Goes through all the labels on the page, hidden ones included, not just the warning.
    for (QLabel* label : host.page->findChildren<QLabel*>()) {
        EXPECT_FALSE(label->text().contains("unified memory", Qt::CaseInsensitive)) << label->text().toStdString();
    }
    QLabel* symbol = host.page->findChild<QLabel*>("local-memory-budget-warning-symbol");
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(symbol->property(SymbolIcon::symbolProperty).toString(), "exclamationmark.triangle.fill");
    host.settle();
    saveGrab(*host.root, "settings-models-memory-warning");

    // The stepper starts from the stored 4, not from the field's 94.
    host.page->incrementButton()->click();
    EXPECT_EQ(host.field().text(), "5");
    EXPECT_EQ(host.stored(), 5);
    host.page->decrementButton()->click();
    // The first step goes from 5 to 4; the second is already at the minimum and changes nothing.
    host.page->decrementButton()->click();
    EXPECT_EQ(host.field().text(), "4");
    // In order: the first showing, the two typed values, the Backspace, one step up and one step
    // down. The rejected 94 and the step below the minimum added no entry.
    EXPECT_EQ(host.configured, (std::vector<std::int64_t>{12, 4, 40, 4, 5, 4}));

    // Switching tabs applies nothing; another showing applies once; an outside write is followed.
    host.page->tabPicker()->button(2)->click();
    host.page->tabPicker()->button(0)->click();
    // Still six: hiding the budget behind another tab does not count as the page disappearing.
    EXPECT_EQ(host.configured.size(), 6u);
    host.page->pageDisappeared();
    host.page->pageAppeared();
    EXPECT_EQ(host.configured.size(), 7u);
    host.defaults->setInteger(budgetKey, 10);
    // Read with no `settle` in between, so the page has to follow the write at once. This is the
    // eighth recorded entry.
    EXPECT_EQ(host.field().text(), "10");
    EXPECT_EQ(host.configured.back(), 10);
    host.page->pageDisappeared();
    host.defaults->setInteger(budgetKey, 20);
    // Still eight: once the page has disappeared, the written 20 is not applied.
    EXPECT_EQ(host.configured.size(), 8u);
}

TEST(ModelsSettingsPageTests, StatusRowsWorkersAndRuntimeUpdateInPlaceWithoutMovingTheCaret) {
    PageHost host(16, 8);
    // No memory snapshot has been published yet. The machine and limit rows already have figures,
    // while the pressure row has to wait for the runtime.
    EXPECT_EQ(host.value("Machine RAM"), "16 GiB");
    EXPECT_EQ(host.value("Configured Local limit"), "8.0 GiB");
    EXPECT_EQ(host.value("Memory pressure"), "Awaiting runtime");
    EXPECT_TRUE(host.page->findChild<QWidget*>("local-memory-workers")->isHidden());
    EXPECT_EQ(host.page->runtimeStatus()->text(), "Checking isolated runtime service\u2026");
    EXPECT_EQ(host.page->runtimeStatus()->property("accessibilityValue").toString(), "checking");

    host.field().setFocus();
    host.field().setText("8");
    // `setText` leaves the caret at the end. Moving it to the front makes a later rewrite of the
    // text detectable, as that would push it back.
    host.field().setCursorPosition(0);
    LocalMemorySafetySnapshot ledger;
    ledger.configuredMaxBytes = 8 * GiB;
    ledger.protectedSystemReserveBytes = 4 * GiB;
    // The figures agree with each other: 8 GiB of budget less 6 GiB committed leaves the 2 GiB
    // unreserved.
    ledger.effectiveBudgetBytes = 8 * GiB;
    ledger.committedModelBytes = 6 * GiB;
    ledger.unreservedBytes = 2 * GiB;
    ledger.pressure = LocalMemoryPressure::high;
    KORVELLocalWorkerMemoryObservation worker;
    worker.role.kind = KORVELLocalWorkerMemoryObservation::Role::Kind::session;
    worker.processID = 4242;
    worker.modelIDs = {"model-a", "model-b"};
    // Multiplying before dividing keeps the integer arithmetic exact: 3 GiB / 2 is the 1.5 GiB
    // shown as current, and 5 GiB / 2 the 2.5 GiB shown as peak.
    worker.physicalFootprintBytes = 3 * GiB / 2;
    worker.lifetimeMaximumPhysicalFootprintBytes = 5 * GiB / 2;
    // Setting the observables must update the rows directly, as nothing pumps events before the
    // checks.
    host.model->localMemoryStatus.set(KORVELLocalMemoryStatusSnapshot::make(ledger, {worker}));
    host.model->runtimeStatus.set(RuntimeStatus::generating);
    EXPECT_EQ(host.value("Memory pressure"), "High");
    EXPECT_EQ(host.value("Model envelopes reserved"), "6.0 GiB");
    EXPECT_EQ(host.value("Live MLX physical footprint"), "1.5 GiB across 1 worker");
    // The worker carries model ids; the row shows the names that the catalogue gives for them.
    EXPECT_EQ(host.page->workerRows(), (std::vector<std::pair<QString, QString>>{
                                           {"Session worker \u00b7 Model A, Model B \u00b7 PID 4242", "1.5 GiB current \u00b7 2.5 GiB peak"}}));
    EXPECT_TRUE(host.page->noWorkerNotice()->isHidden());
    EXPECT_EQ(host.page->runtimeStatus()->text(), "Isolated Local runtime is available.");
    EXPECT_EQ(host.page->runtimeStatus()->property("accessibilityValue").toString(), "available");
    // The field kept its focus and caret through the redraws.
    EXPECT_TRUE(host.field().hasFocus());
    EXPECT_EQ(host.field().cursorPosition(), 0);
    QTest::keyClick(&host.field(), Qt::Key_1);
    // With the caret still in front, the 1 gives "18". Had the redraws moved it to the end, the
    // text would be "81".
    EXPECT_EQ(host.field().text(), "18");

    // The same ledger without a worker: the rows go and the notice takes their place, although the
    // totals still report committed memory.
    host.model->localMemoryStatus.set(KORVELLocalMemoryStatusSnapshot::make(ledger, {}));
    EXPECT_TRUE(host.page->workerRows().empty());
    EXPECT_FALSE(host.page->noWorkerNotice()->isHidden());
    host.model->runtimeStatus.set(RuntimeStatus::unavailable);
    EXPECT_EQ(host.page->runtimeStatus()->text(), "Isolated runtime service is unavailable.");
    host.model->localMemoryStatus.set(KORVELLocalMemoryStatusSnapshot::make(ledger, {worker}));
    host.model->runtimeStatus.set(RuntimeStatus::ready);
    host.field().clearFocus();
    // The field still holds 18, above the maximum of 12 on a 16 GiB machine. Putting the draft
    // back to 8 clears the warning before the picture is taken.
    host.page->model().setDraft("8");
    host.settle();
    saveGrab(*host.root, "settings-models-memory");
}

TEST(ModelsSettingsPageTests, TheCachingSwitchShowsWhatTheLibraryHolds) {
    PageHost host(16);
    host.library->caching = true;
    // The field above was written directly, which tells nobody, so the change has to be announced
    // before the switch can follow.
    host.library->changes().notifyChanged();
    ASSERT_TRUE(host.page->cachingSwitch()->isChecked());
    host.page->cachingSwitch()->click();
    // The click asks for the opposite of what is shown. Qt flips a checkable button by itself on a
    // click, so the page has to set it back from the library.
    EXPECT_EQ(host.caching, (std::vector<bool>{false}));
    // The recording workspace left the library on.
    EXPECT_TRUE(host.page->cachingSwitch()->isChecked());
}

TEST(ModelsSettingsPageTests, KeyboardReachesTheFieldTheStepperAndTheSwitch) {
    PageHost host(16, 8);
    QWidget* picker = host.page->tabPicker()->button(0);
    picker->setFocus();
    std::vector<QWidget*> reached;
    // Four widgets are looked for, so eight presses leave room for other stops between them.
    for (int i = 0; i < 8; ++i) {
        // The focus is read anew each time, because the key has to go to whichever widget the last
        // Tab reached.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        reached.push_back(QApplication::focusWidget());
    }
    const auto contains = [&](QWidget* w) { return std::find(reached.begin(), reached.end(), w) != reached.end(); };
    EXPECT_TRUE(contains(&host.field()));
    EXPECT_TRUE(contains(host.page->decrementButton()));
    EXPECT_TRUE(contains(host.page->incrementButton()));
    EXPECT_TRUE(contains(host.page->cachingSwitch()));
    // Space on the increment button steps; Return in the field commits.
    host.page->incrementButton()->setFocus();
    QTest::keyClick(host.page->incrementButton(), Qt::Key_Space);
    EXPECT_EQ(host.stored(), 9);
    host.field().setFocus();
    QTest::keyClick(&host.field(), Qt::Key_Return);
    // 8 from the first showing and 9 from the step. Return commits a value that is already in
    // force, so it adds no further entry.
    EXPECT_EQ(host.configured, (std::vector<std::int64_t>{8, 9}));
    // Right on the picker moves to the next tab.
    host.page->tabPicker()->button(0)->setFocus();
    QTest::keyClick(host.page->tabPicker()->button(0), Qt::Key_Right);
    EXPECT_EQ(host.state->selectedModelsTab(), ModelsTab::models);
}

TEST(ModelsSettingsPageTests, TheCatalogueTabEmbedsThePaneOverTheWorkspace) {
    PageHost host(16, 8);
    host.library->installed = {"model-a"};
    host.page->tabPicker()->button(2)->click();
    host.settle();
    LocalModelsView* pane = host.page->catalogueView();
    ASSERT_NE(pane, nullptr);
    EXPECT_TRUE(pane->isVisible());
    // Embedded in a tab the pane has nothing to dismiss, so it has neither a Done button nor a
    // close action.
    EXPECT_EQ(pane->doneButton(), nullptr);
    EXPECT_FALSE(pane->inputs().close);
    auto* budget = pane->findChild<QLabel*>("local-model-capacity-summary");
    ASSERT_NE(budget, nullptr);
    EXPECT_TRUE(budget->text().startsWith("Configured Local budget: 8 GiB")) << budget->text().toStdString();
    // The budget is the workspace's reading of the standard defaults.
    host.defaults->setInteger(budgetKey, 200);
    // 200 is held to this machine's maximum: 16 GiB less the 4 GiB reserve is 12.
    EXPECT_EQ(pane->inputs().localMemoryBudgetGiB(), 12);
    host.defaults->setInteger(budgetKey, 8);
    saveGrab(*host.root, "settings-models-catalogue");

    // A copy, so the two calls below do not depend on the catalogue staying unchanged while they
    // run.
    const CuratedModel model = host.library->catalogueValue->models.at(0);
    pane->inputs().designateFallback(model);
    // The request reaches the library asynchronously, so it is polled for and not checked straight
    // after the call.
    EXPECT_TRUE(eventually([&] {
        const auto& calls = host.library->managementCalls;
        return std::find(calls.begin(), calls.end(), "designateProtectedFallback model-a") != calls.end();
    }));
    pane->inputs().removeManaged(model);
    EXPECT_TRUE(eventually([&] {
        const auto& calls = host.library->managementCalls;
        // Only the start is compared, so whatever the fake records after the model id does not
        // matter.
        return std::find_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("removeManaged model-a"); }) != calls.end();
    }));
}

TEST(ModelsSettingsPageTests, TheSettingsWindowShowsThePageAndTellsItWhenItAppears) {
    // 6 GiB less the reserve would leave 2, below the minimum, so the range shrinks to the single
    // value 4 and the stored 12 lies outside it.
    ModelsHost host(6, 12);
    ModelsSettingsPage& page = host.open();
    // Showing normalised the stored 12 to the 6 GiB machine's 4.
    EXPECT_EQ(host.stored(), 4);
    EXPECT_EQ(page.budgetField()->text(), "4");
    EXPECT_EQ(page.rangeLabel()->text(), "Allowed range: 4\u20134 GiB. The protected 4 GiB system reserve is never included.");
    page.incrementButton()->click();
    // A step above the maximum shows the rejected 5 with the warning but stores nothing.
    EXPECT_EQ(page.budgetField()->text(), "5");
    EXPECT_EQ(host.stored(), 4);
    EXPECT_FALSE(page.warningLabel()->isHidden());

    // Away from the page an outside write is not followed; back on it, the page shows it anew.
    host.view().selectCategory(SettingsCategory::general);
    host.defaults->setInteger(budgetKey, 9);
    // The field keeps the rejected draft, since the page stopped following the defaults when the
    // category changed.
    EXPECT_EQ(page.budgetField()->text(), "5");
    host.view().selectCategory(SettingsCategory::models);
    // The 9 written meanwhile is over the maximum of 4, so showing the page again brings the
    // stored value down to 4 and replaces the old draft of 5.
    EXPECT_EQ(host.stored(), 4);
    EXPECT_EQ(page.budgetField()->text(), "4");
}

}  // namespace
