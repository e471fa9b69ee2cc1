/*
 * Drives the installed-models tab through real Qt widgets and checks both what it displays and
 * what it asks of the library and the workspace. The base fixture builds a workspace model over a
 * scripted library and can open the whole Settings window; the derived one puts the page alone in
 * a themed window and records its calls as strings. A typical test sets observable values on the
 * library, pumps the event loop with `settle`, then reads or clicks widgets. Widgets hold
 * references into the model and state, so both fixtures tear the widgets down first.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Application/Settings/SettingsViewState.h"
#include "Application/Setup/KORVELSetupAssistantCoordinator.h"
#include "Maintenance/MaintenancePageFixture.h"
#include "Support/Artifacts.h"
#include "Support/ScriptedLocalModelLibrary.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Settings/InstalledModelSummaryView.h"
#include "Views/Settings/InstalledModelsTab.h"
#include "Views/Settings/ModelsSettingsPage.h"
#include "Views/Settings/SettingsPageParts.h"
#include "Views/Settings/SettingsView.h"
#include "Views/Settings/SettingsWindowChrome.h"
#include "Views/Setup/KORVELSetupAssistantView.h"
#include "Views/Shell/SettingsAndSetupWindows.h"
#include "Views/Workspace/ComposerPopUpButton.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// Signed, because the file sizes below include a negative one; the machine memory, which is
// unsigned, casts it.
constexpr std::int64_t GiB = 1073741824;

// A loaded workspace over a scripted library with "Alpha" (CM-a), "Beta" (CM-b) and "Gamma"
// (CM-c) in its catalogue, installed when asked; the Settings window over it on demand.
struct Host {
    // Members die in reverse order of declaration, so the executor, declared first, outlives the
    // members that were built from it. `folder` likewise has to stand before `defaults`, whose
    // initialiser reads it.
    QtMainExecutor executor;
    TemporaryFolder folder;
    std::shared_ptr<MemoryRecoverableStore> store = std::make_shared<MemoryRecoverableStore>();
    std::shared_ptr<ScriptedLocalModelLibrary> library = std::make_shared<ScriptedLocalModelLibrary>(executor);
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

    // With `installed` false the three models are still in the catalogue but are given no
    // installed state, which is what the empty-library tests start from.
    explicit Host(bool installed) {
        CuratedModel alpha = catalogueTestModel("CM-a", "Alpha");
        // 1 GiB plus half a GiB gives the 1.5 GiB that the summary row and the removal question
        // are checked for. The third size, -5 bytes, is far too small to move a figure rounded to
        // one decimal.
        alpha.files = {{"a", GiB, ""}, {"b", GiB / 2, ""}, {"c", -5, ""}};
        library->setCatalogue({alpha, catalogueTestModel("CM-b", "Beta"), catalogueTestModel("CM-c", "Gamma")});
        if (installed) {
            for (const char* id : {"CM-a", "CM-b", "CM-c"}) library->setState(id, LocalModelState::installed());
        }
        WorkspaceModel::Collaborators c;
        c.reasoningDefaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
        c.repository = store;
        c.localModels = library;
        c.providers = connections;
        c.privateModePreferences = privateMode;
        // The model gets the same executor for background work as for its main work, so tests have
        // one executor to wait on.
        c.background = &executor;
        c.startsUp = false;
        c.machineMemoryBytes = 16 * static_cast<std::uint64_t>(GiB);
        model = std::make_unique<WorkspaceModel>(executor, std::move(c));
        // With `startsUp` off, the fixture sets both session store flags itself. While
        // `isSessionStoreLoaded` is false the page keeps its model actions disabled, so without
        // this the action tests could click nothing.
        model->isSessionStoreLoaded.set(true);
        model->didLoadSessionStoreSuccessfully.set(true);
    }
    ~Host() {
        // The windows go while the model they show still exists, and `settle` then runs events
        // left behind by their teardown. Resetting the model earlier would leave widgets and
        // queued work pointing at a destroyed object.
        windows.reset();
        settle();
        model.reset();
    }
    static void settle() {
        // Several passes, since handling one event can schedule another for a later pass. It does
        // not wait for time to elapse, so a delayed timer or slow work is not covered.
        for (int i = 0; i < 4; ++i) QApplication::processEvents();
    }
    CuratedModel catalogueModel(const std::string& id) const {
        for (const auto& m : library->catalogue()->models) {
            if (m.id == id) return m;
        }
        return {};
    }

    // The Settings window on the Models page's Models tab.
    ModelsSettingsPage& openWindow() {
        // The callbacks capture `this`, so the host must stay at one address and outlive
        // `windows`, which the destructor ensures by resetting the windows itself.
        SettingsAndSetupWindows::Callbacks callbacks;
        callbacks.mainExecutor = &executor;
        callbacks.primaryWindow = [] { return nullptr; };
        // A fixed 1600 by 1000 screen is reported, whatever display the test runs on.
        callbacks.visibleScreenFrame = [](QWidget&) { return std::optional<QRect>(QRect(0, 0, 1600, 1000)); };
        callbacks.workspace = [this]() -> WorkspaceModel* { return model.get(); };
        callbacks.maintenanceCoordinator = [this]() -> KORVELMaintenanceCoordinator* { return &coordinator; };
        callbacks.folderChooser = [this]() -> FolderChooser* { return &folderChooser; };
        callbacks.providerConnections = [this]() -> ProviderConnectionStore* { return connections.get(); };
        callbacks.defaults = defaults;
        windows = std::make_unique<SettingsAndSetupWindows>(appearance, setup, chrome, alerts, std::move(callbacks));
        windows->openSettings("models");
        // A non-fatal EXPECT, because GoogleTest's ASSERT macros return void and cannot be used in
        // a function that returns a reference.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(windows->settingsWindow()));
        ModelsSettingsPage& page = *windows->settingsView()->modelsPage();
        // `openSettings` selects the page, not the tab. Button 1 is the installed models tab;
        // button 2 is the catalogue. The returned reference is valid only until `windows` is reset
        // or replaced.
        page.tabPicker()->button(1)->click();
        settle();
        return page;
    }
};

// The page alone in a themed window, its own alert presenter asking, the workspace calls and
// the verification action recorded.
struct PageHost : Host {
    // Kept apart from the base's `windows`, which stays null in this fixture unless `openWindow`
    // is called.
    std::unique_ptr<SettingsViewState> state;
    std::unique_ptr<KORVELThemedRoot> root;
    // Not deleted here: the page is handed to `root`, so this pointer must not be used once `root`
    // is reset.
    ModelsSettingsPage* page = nullptr;
    // Holds workspace actions and the verification action in the order they came. Requests to the
    // library are recorded separately, in the library's own `calls`.
    std::vector<std::string> calls;

    explicit PageHost(bool installed, bool withVerification = true) : Host(installed) {
        // The memory figures are constants here and in `sampleMemory` below, so the page does not
        // depend on the memory of the machine running the test.
        state = std::make_unique<SettingsViewState>(executor, SettingsViewState::Sources{{}, [] { return SystemMemorySnapshot{16 * GiB, 6 * GiB}; }});
        // Set before the page is built, so it comes up on the installed models tab without a click
        // on the picker.
        state->selectedModelsTab.set(ModelsTab::models);
        ModelsSettingsPage::Options options;
        // Budget changes are accepted and dropped, so that they do not turn up in `calls` and
        // upset the exact comparisons.
        options.calls.configureMemoryBudget = [](std::int64_t) {};
        options.sampleMemory = [] { return SystemMemorySnapshot{16 * GiB, 6 * GiB}; };
        options.setupAssistant = &setup;
        // Left empty when `withVerification` is false; the page then creates no verification card
        // at all.
        if (withVerification) options.openLocalModelVerification = [this] { calls.push_back("openLocalModelVerification"); };
        // Recording is all that happens: the library is not changed, so a click on Disable leaves
        // the model enabled unless the test sets the library itself. Enabling Beta, for example,
        // records "setManagedLocalModelEnabled on CM-b".
        options.installedModelsCalls.setModelEnabled = [this](bool enabled, const CuratedModel& m) {
            calls.push_back(std::string("setManagedLocalModelEnabled ") + (enabled ? "on " : "off ") + m.id);
        };
        options.installedModelsCalls.removeModel = [this](const CuratedModel& m) { calls.push_back("removeManagedLocalModel " + m.id); };
        page = new ModelsSettingsPage(*model, defaults, *state, std::move(options));
        root = std::make_unique<KORVELThemedRoot>(appearance, true, page);
        root->resize(980, 1400);
        root->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(root.get()));
        settle();
    }
    ~PageHost() {
        // The page refers to `*state` and `*model`, so the root that carries it goes first, then
        // the state. The model follows in the base destructor, which runs after this body.
        root.reset();
        state.reset();
    }
    InstalledModelsTab& tab() const { return *page->installedModelsTab(); }
    template <class T = QWidget>
    T* find(const QString& name) const {
        return page->findChild<T*>(name);
    }
    bool shows(const QString& name) const {
        // `isVisibleTo` tells whether the widget would be seen if the page were, so a hidden
        // parent in between counts as hidden. A widget that does not exist counts as not shown, so
        // an EXPECT_FALSE on this cannot tell hidden from absent.
        QWidget* widget = find(name);
        return widget != nullptr && widget->isVisibleTo(page);
    }
    // The cast is unchecked but keeps null as null, so a test can still assert on a summary that
    // is missing.
    InstalledModelSummaryView* summary(const std::string& id) const { return static_cast<InstalledModelSummaryView*>(tab().summary(id)); }
    // Chooses the pop-up's option with this id as a user would, through its activation.
    static void choose(ComposerPopUpButton& picker, const std::string& id) {
        // Looks the option up by its stored id, not its label. The empty id is the choice that
        // names no model: no default, or the automatic fallback.
        const int index = picker.findData(QString::fromStdString(id), ComposerPopUpCoordinator::idRole);
        // A fatal failure leaves only this helper; the calling test goes on with the picker
        // unchanged.
        ASSERT_GE(index, 0) << id;
        picker.setCurrentIndex(index);
        // Qt emits `activated` only for a choice made by the user, not for `setCurrentIndex`, so
        // the signal is sent by hand. Without it the new index would show but no request would go
        // out.
        emit picker.activated(index);
        settle();
    }
    static std::string shownID(const ComposerPopUpButton& picker) {
        // With no current option the data is invalid and this gives an empty string, the same as
        // for the option with the empty id.
        return picker.currentData(ComposerPopUpCoordinator::idRole).toString().toStdString();
    }
};

// Answers the next message box with a key, after saving its picture when asked.
void answerNextAlert(int key, std::string picture = {}) {
    // Call this before the click that opens the box. The box blocks in its own event loop, where
    // the zero timer fires; armed afterwards, nothing would answer it. The captures are copies
    // because this function has returned by then.
    QTimer::singleShot(0, [key, picture] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // Finding no box is not reported as a failure, so callers have to check the outcome
        // themselves.
        if (box == nullptr) return;
        if (!picture.empty()) saveGrab(*box, picture);
        QTest::keyClick(box, static_cast<Qt::Key>(key));
    });
}

// Nothing installed means the three cards that need a model give way to a notice, while the
// verification card stays. Both buttons are then followed to where they lead.
TEST(InstalledModelsTabTests, AnEmptyLibraryShowsTheVerificationCardAndTheWayToTheCatalogue) {
    PageHost host(false);
    EXPECT_TRUE(host.shows("local-model-verification"));
    EXPECT_TRUE(host.shows("installed-models-empty"));
    for (const char* hidden : {"session-default-model", "fallback-model", "installed-models-summary"}) EXPECT_FALSE(host.shows(hidden)) << hidden;
    // The lambda is called on the spot, so `texts` is the finished list of label texts and not a
    // function.
    const auto texts = [&] {
        QStringList all;
        for (QLabel* label : host.find<QWidget>("installed-models-empty")->findChildren<QLabel*>()) all << label->text();
        return all;
    }();
    EXPECT_TRUE(texts.contains("No Installed Models"));
    EXPECT_TRUE(texts.contains("Install a validated model from Model Catalogue before choosing a Session Default."));
    EXPECT_FALSE(host.shows("local-model-verification-pending"));
    host.setup.recordModelVerification(KORVELSetupModelVerification::deferred(std::nullopt));
    // Checked without `settle`: the pending line has to follow the coordinator's record directly.
    EXPECT_TRUE(host.shows("local-model-verification-pending"));
    saveGrab(*host.root, "settings-models-empty");

    host.find<QPushButton>("settings-verify-local-model")->click();
    EXPECT_EQ(host.calls, (std::vector<std::string>{"openLocalModelVerification"}));
    host.find<QPushButton>("open-model-catalogue-from-models")->click();
    host.settle();
    // The state, the picker's button and the visible content are checked separately, since each
    // could fall out of step with the others.
    EXPECT_EQ(host.state->selectedModelsTab(), ModelsTab::catalogue);
    EXPECT_TRUE(host.page->tabPicker()->button(2)->isChecked());
    EXPECT_TRUE(host.page->tabContent(2)->isVisible());

    PageHost without(false, false);
    // Compared with null rather than through `shows`, to prove that the card was never created and
    // is not merely hidden.
    EXPECT_EQ(without.find("local-model-verification"), nullptr);
    EXPECT_TRUE(without.shows("installed-models-empty"));
}

// Uses the full Settings window, so the button goes through the real wiring to the setup assistant
// instead of the recorded action.
TEST(InstalledModelsTabTests, TheWindowsVerificationButtonOpensTheAssistantOnModelRoles) {
    Host host(false);
    ModelsSettingsPage& page = host.openWindow();
    auto* verify = page.findChild<QPushButton*>("settings-verify-local-model");
    ASSERT_NE(verify, nullptr);
    verify->click();
    host.settle();
    KORVELSetupAssistantView* assistant = host.windows->setupAssistantView();
    ASSERT_NE(assistant, nullptr);
    EXPECT_EQ(assistant->selectedStep(), KORVELSetupStep::modelRoles);
    const auto labels = assistant->findChildren<QLabel*>();
    // Text alone would also match a label that exists but is hidden, so the label has to be
    // visible as well.
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) { return l->text() == "Verify Your Local Model" && l->isVisible(); }));
}

TEST(InstalledModelsTabTests, RolesShowAsBadgesAndFollowTheLibraryInPlace) {
    PageHost host(true);
    // Alpha is the default and Beta the smallest enabled model. No explicit fallback id is set, so
    // the fallback is automatic and falls to Beta.
    host.library->preferredSessionModelIDValue.set("CM-a");
    host.library->smallestEnabledModelIDValue.set("CM-b");
    host.library->selectableFallbackModelIDsValue.set({"CM-b", "CM-c"});
    host.library->protectionsValue.set({{"CM-a", ModelManagementProtection::sessionDefault}, {"CM-b", ModelManagementProtection::fallback}});
    host.settle();
    for (const char* card : {"session-default-model", "fallback-model", "installed-models-summary"}) EXPECT_TRUE(host.shows(card)) << card;
    EXPECT_FALSE(host.shows("installed-models-empty"));
    ComposerPopUpButton& defaults = *host.tab().defaultPicker();
    ComposerPopUpButton& fallback = *host.tab().fallbackPicker();
    EXPECT_EQ(defaults.objectName(), "default-model-picker");
    EXPECT_EQ(fallback.objectName(), "fallback-model-picker");
    EXPECT_LE(defaults.maximumWidth(), 520);
    // Option 0 is the automatic choice and names the model it currently resolves to, here CM-b.
    EXPECT_EQ(fallback.itemText(0), "Automatic \u2014 Beta");
    EXPECT_EQ(PageHost::shownID(defaults), "CM-a");

    InstalledModelSummaryView* a = host.summary("CM-a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->objectName(), "installed-model-summary-CM-a");
    EXPECT_TRUE(host.shows("default-model-badge-CM-a"));
    // The current default offers no button to make it the default. Its protection also disables
    // Disable and Remove, and the note gives the reason.
    EXPECT_FALSE(a->setAsDefaultButton()->isVisibleTo(host.page));
    EXPECT_FALSE(a->availabilityButton()->isEnabled());
    EXPECT_FALSE(a->removeButton()->isEnabled());
    auto* note = a->findChild<QLabel*>("installed-model-protection-note");
    EXPECT_EQ(note->text(), "Choose another Default model before disabling or removing this model.");
    EXPECT_TRUE(host.shows("automatic-fallback-model-badge-CM-b"));
    EXPECT_EQ(host.summary("CM-b")->findChild<QLabel*>("installed-model-protection-note")->text(),
              "Choose another Fallback model before disabling or removing this model.");
    EXPECT_EQ(a->rowValue("Context window"), "131,072 tokens");
    EXPECT_EQ(a->rowValue("Installed model files"), "1.5 GiB exact manifest");
    // Two lines in the list, between the three summaries.
    saveGrab(*host.root, "settings-models-installed");

    // Unprotected, Gamma's actions keep their own widths at the leading edge; Alpha's note keeps
    // to the trailing edge.
    InstalledModelSummaryView* c = host.summary("CM-c");
    // Fatal, because the layout checks that follow describe a row without a note.
    ASSERT_FALSE(c->findChild<QLabel*>("installed-model-protection-note")->isVisibleTo(c));
    QPushButton* disable = c->availabilityButton();
    QPushButton* remove = c->removeButton();
    EXPECT_EQ(disable->text(), "Disable");
    // A width no greater than the size hint shows that the layout has not stretched the button to
    // fill the row.
    EXPECT_LE(disable->width(), disable->sizeHint().width());
    EXPECT_LE(remove->width(), remove->sizeHint().width());
    // `mapTo` turns positions into the summary's own coordinates, so the comparison holds even if
    // the buttons sit in a nested container.
    EXPECT_EQ(disable->mapTo(c, QPoint(0, 0)).x(), c->contentsRect().left());
    EXPECT_EQ(remove->mapTo(c, QPoint(0, 0)).x(), disable->mapTo(c, QPoint(disable->width(), 0)).x() + InstalledModelSummaryView::actionSpacing);
    EXPECT_LT(remove->mapTo(c, QPoint(remove->width(), 0)).x(), c->width() / 2);
    EXPECT_LE(a->availabilityButton()->width(), a->availabilityButton()->sizeHint().width());
    EXPECT_TRUE(note->alignment() & Qt::AlignRight);
    // `QRect::right()` is the last column inside the rectangle, while the mapped point is one past
    // the note. For a rectangle starting at 0 and 100 wide, those are 99 and 100, hence the + 1.
    EXPECT_EQ(note->mapTo(a, QPoint(note->width(), 0)).x(), a->contentsRect().right() + 1);
    EXPECT_GE(note->x(), a->removeButton()->mapTo(a, QPoint(a->removeButton()->width(), 0)).x());

    // An explicit Fallback, a disabled model: the same widgets show it.
    QPushButton* cDisable = host.summary("CM-c")->availabilityButton();
    host.library->protectedFallbackModelIDValue.set("CM-c");
    host.library->protectionsValue.set({{"CM-a", ModelManagementProtection::sessionDefault}, {"CM-c", ModelManagementProtection::fallback}});
    // CM-b is disabled here but is still listed as smallest enabled and as a selectable fallback,
    // so the page itself has to leave it out.
    host.library->disabledModelIDsValue.set({"CM-b"});
    host.settle();
    EXPECT_TRUE(host.shows("fallback-model-badge-CM-c"));
    EXPECT_FALSE(host.shows("automatic-fallback-model-badge-CM-b"));
    EXPECT_EQ(host.summary("CM-c")->availabilityButton(), cDisable);
    InstalledModelSummaryView* b = host.summary("CM-b");
    EXPECT_EQ(b->availabilityButton()->text(), "Enable");
    EXPECT_EQ(b->availabilityButton()->objectName(), "enable-installed-model-CM-b");
    EXPECT_TRUE(b->availabilityButton()->isEnabled());
    EXPECT_EQ(b->availabilityButton()->toolTip(), "Make Beta available in Sessions without downloading it again.");
    EXPECT_FALSE(b->setAsDefaultButton()->isEnabled());
    // -1 is what `findData` returns when no option matches: a disabled model is offered in neither
    // pop-up.
    EXPECT_EQ(defaults.findData(QString("CM-b"), ComposerPopUpCoordinator::idRole), -1);
    EXPECT_EQ(fallback.findData(QString("CM-b"), ComposerPopUpCoordinator::idRole), -1);
    // The automatic choice would still resolve to CM-b, which is now disabled, so it names no
    // model.
    EXPECT_EQ(fallback.itemText(0), "Automatic \u2014 unavailable");
    // The button asks for the opposite of the current state, so the click on a disabled model is
    // recorded as "on".
    b->availabilityButton()->click();
    EXPECT_EQ(host.calls, (std::vector<std::string>{"setManagedLocalModelEnabled on CM-b"}));
}

TEST(InstalledModelsTabTests, PopUpChoicesReachTheLibraryAndARefusedFallbackSnapsBack) {
    PageHost host(true);
    host.library->selectableFallbackModelIDsValue.set({"CM-b", "CM-c"});
    host.library->protectedFallbackModelIDValue.set("CM-b");
    host.settle();
    ComposerPopUpButton& defaults = *host.tab().defaultPicker();
    ComposerPopUpButton& fallback = *host.tab().fallbackPicker();
    PageHost::choose(defaults, "CM-c");
    PageHost::choose(defaults, "");
    PageHost::choose(fallback, "");
    // An exact list, so one choice must cause one request; a second signal from the same choice
    // would fail here.
    EXPECT_EQ(host.library->calls,
              (std::vector<std::string>{"selectPreferredSessionModel CM-c", "clearPreferredSessionModel", "useAutomaticFallbackModel"}));
    host.library->calls.clear();
    host.library->acceptsFallback = false;
    // The automatic choice made above may have cleared the explicit fallback, so CM-b is set again
    // to give the refused choice a known id to return to.
    host.library->protectedFallbackModelIDValue.set("CM-b");
    host.settle();
    PageHost::choose(fallback, "CM-c");
    EXPECT_EQ(host.library->calls, (std::vector<std::string>{"selectFallbackModel CM-c"}));
    EXPECT_EQ(host.model->errorMessage(),
              "This model is no longer available as a fallback. Check that it is installed, enabled and its current model terms have been "
              "accepted.");
    // `choose` had already moved the pop-up to CM-c. After the refusal it must show what the
    // library holds, not what was picked.
    EXPECT_EQ(PageHost::shownID(fallback), "CM-b");
    host.summary("CM-c")->setAsDefaultButton()->click();
    EXPECT_EQ(host.library->calls.back(), "selectPreferredSessionModel CM-c");
}

TEST(InstalledModelsTabTests, ActionsWaitForMaintenanceAndRemovalAsksFirst) {
    PageHost host(true);
    InstalledModelSummaryView* a = host.summary("CM-a");
    ASSERT_TRUE(a->removeButton()->isEnabled());
    // Looks at two buttons on each of three models, so a false result means that all six are
    // disabled.
    const auto anyEnabled = [&] {
        for (const char* id : {"CM-a", "CM-b", "CM-c"}) {
            if (host.summary(id)->availabilityButton()->isEnabled() || host.summary(id)->removeButton()->isEnabled()) return true;
        }
        return false;
    };
    // An operation on Beta alone blocks the actions of the other models too.
    host.library->operationModelIDValue.set("CM-b");
    host.settle();
    EXPECT_FALSE(anyEnabled());
    host.library->operationModelIDValue.set(std::nullopt);
    host.model->isSessionStoreLoaded.set(false);
    host.settle();
    EXPECT_FALSE(anyEnabled());
    host.model->isSessionStoreLoaded.set(true);
    host.settle();
    ASSERT_TRUE(anyEnabled());

    // Escape, then Return (Cancel is the default), remove nothing; the remove button does.
    answerNextAlert(Qt::Key_Escape, "settings-models-remove-confirm");
    // The click returns only after the box has closed, so the pending removal can be read at once.
    // It must be cleared on a cancel, too.
    a->removeButton()->click();
    EXPECT_FALSE(host.state->pendingModelRemoval());
    answerNextAlert(Qt::Key_Return);
    a->removeButton()->click();
    EXPECT_TRUE(host.calls.empty());
    EXPECT_FALSE(host.state->pendingModelRemoval());
    // Presses the destructive button by its label, since Return would cancel. The ASSERT inside
    // leaves only this lambda, not the test.
    QTimer::singleShot(0, [] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), "Remove this installed model?");
        EXPECT_EQ(box->informativeText(),
                  "KORVEL will delete only its managed 1.5 GiB exact installation. Sessions and model licence acknowledgements are preserved.");
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == "Remove Alpha") button->click();
        }
    });
    a->removeButton()->click();
    host.settle();
    // One entry after three attempts confirms that neither cancelled box let a removal through.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"removeManagedLocalModel CM-a"}));
    EXPECT_FALSE(host.state->pendingModelRemoval());
    host.summary("CM-c")->availabilityButton()->click();
    EXPECT_EQ(host.calls.back(), "setManagedLocalModelEnabled off CM-c");
}

TEST(InstalledModelsTabTests, TabReachesBothPopUpsAndEveryModelAction) {
    PageHost host(true);
    // Only the preference is set, with no protection. Alpha therefore loses its set-as-default
    // button but keeps Disable and Remove enabled; protected, those would be disabled and Tab
    // would skip them.
    host.library->preferredSessionModelIDValue.set("CM-a");
    host.settle();
    host.tab().defaultPicker()->setFocus();
    std::vector<QWidget*> reached{QApplication::focusWidget()};
    // Ten widgets are looked for: two pop-ups, two buttons on Alpha and three each on Beta and
    // Gamma. Starting on the first, nine presses would reach the rest; sixteen leave room for
    // seven other stops on the way.
    for (int i = 0; i < 16; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        reached.push_back(QApplication::focusWidget());
    }
    const auto contains = [&](QWidget* w) { return std::find(reached.begin(), reached.end(), w) != reached.end(); };
    EXPECT_TRUE(contains(host.tab().defaultPicker()));
    EXPECT_TRUE(contains(host.tab().fallbackPicker()));
    for (const char* id : {"CM-a", "CM-b", "CM-c"}) {
        InstalledModelSummaryView* s = host.summary(id);
        if (std::string(id) != "CM-a") {
            EXPECT_TRUE(contains(s->setAsDefaultButton())) << id;
        }
        EXPECT_TRUE(contains(s->availabilityButton())) << id;
        EXPECT_TRUE(contains(s->removeButton())) << id;
    }
    // Space presses a focused button.
    QPushButton* disable = host.summary("CM-b")->availabilityButton();
    disable->setFocus();
    // `keyClick` sends both press and release; a Qt button fires on the release.
    QTest::keyClick(disable, Qt::Key_Space);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"setManagedLocalModelEnabled off CM-b"}));
}

}  // namespace
