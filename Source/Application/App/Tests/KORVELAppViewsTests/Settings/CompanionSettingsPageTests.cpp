/*
 * Runs the Companion page inside the full Settings window and checks that page, configuration
 * sheet and stored settings stay in step. CompanionSettingsHost supplies the model, the reader,
 * the shortcuts and one shared defaults object, and its open() must come before configure(), which
 * clicks a row's button and waits for the sheet. Tests change state either through the widgets or
 * behind their back in the model, companion or shortcut store, let events run with settle(), and
 * then compare texts, enabled states and recorded calls. Keyboard tests collect the widgets that
 * Tab visits and ask whether each expected control is among them.
 */
#include <gtest/gtest.h>

// Before any Qt header: the scripted driver has a member named like a Qt keyword.
#include "Support/RecordingReader.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStandardItemModel>
#include <QTest>
#include <QVBoxLayout>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Application/Setup/KORVELSetupAssistantCoordinator.h"
#include "Companion/CompanionShortcutManager.h"
#include "Support/Artifacts.h"
#include "Support/SettingsCompanion.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Companion/CompanionShortcutSettings.h"
#include "Views/Companion/OskaSpriteView.h"
#include "Views/Settings/CompanionAppearancePreview.h"
#include "Views/Settings/CompanionConfigurationSheet.h"
#include "Views/Settings/CompanionSettingsPage.h"
#include "Views/Settings/CompanionVoiceSettings.h"
#include "Views/Settings/ReaderSettingsPage.h"
#include "Views/Settings/SettingsPageParts.h"
#include "Views/Settings/SettingsView.h"
#include "Views/Settings/SettingsWindowChrome.h"
#include "Views/Shell/ThemedDivider.h"
#include "Workspace/TranscriptTestSupport.h"
#include "Workspace/WorkspaceViewSupport.h"

using namespace korvel;
using namespace korvel::test;

namespace {

using C = KORVELCompanionCharacter;

// The Settings window content on the Companion page over a loaded workspace whose companion is a
// settings companion (its preferences over the host's defaults), a recording Reader with Zoe
// installed, the host's shortcut manager and Reduce Motion, and an atlas that fails only for the
// looks in `failingLooks`.
struct CompanionSettingsHost {
    // Declared first because the model, the setup coordinator and the reader are built with it,
    // and it must outlive them.
    QtMainExecutor executor;
    TemporaryFolder folder;
    std::shared_ptr<MemoryRecoverableStore> store = std::make_shared<MemoryRecoverableStore>();
    std::shared_ptr<FakePrivateMode> privateMode = std::make_shared<FakePrivateMode>();
    // One defaults object shared by the companion, the model, the appearance, the setup and the
    // shortcuts, so a value written through one of them can be read back through the raw store.
    std::shared_ptr<JSONFileUserDefaults> defaults = std::make_shared<JSONFileUserDefaults>(folder / "settings.json");
    std::shared_ptr<SettingsCompanion> companion = std::make_shared<SettingsCompanion>(defaults);
    std::unique_ptr<WorkspaceModel> model;
    KORVELAppearanceCoordinator appearance{defaults};
    KORVELSetupAssistantCoordinator setup{executor, defaults};
    SettingsSidebarState sidebar;
    std::shared_ptr<ScriptedReaderSpeechDriver> driver = std::make_shared<ScriptedReaderSpeechDriver>();
    std::unique_ptr<RecordingReader> reader;
    CompanionShortcutManager shortcuts{std::make_shared<CompanionShortcutStore>(defaults)};
    // Read through a callback on `this`, so a test sets it on the host; the tests here do so
    // before open().
    bool reduceMotion = false;
    std::set<C> failingLooks;
    std::unique_ptr<KORVELThemedRoot> root;
    // Null until open(). The widget is handed to `root` and is not deleted here.
    SettingsView* view = nullptr;

    explicit CompanionSettingsHost(bool readerOn = true) {
        // Sets the default locale so that locale-dependent text does not vary with the machine;
        // the tests compare against English strings.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        WorkspaceModel::Collaborators c;
        c.reasoningDefaults = defaults;
        c.repository = store;
        c.privateModePreferences = privateMode;
        c.companionDesktopState = companion;
        // Background work goes to the same executor as main-thread work, so no second thread is
        // involved in these tests.
        c.background = &executor;
        c.startsUp = false;
        model = std::make_unique<WorkspaceModel>(executor, std::move(c));
        // The model does not start up by itself here, so both flags are set by hand to imitate a
        // successful load. Without the first one the Show buttons would stay disabled.
        model->isSessionStoreLoaded.set(true);
        model->didLoadSessionStoreSuccessfully.set(true);
        if (readerOn) enableReader(*model);
        driver->installedVoices = {readerscript::zoe};
        // The reader keeps its settings in a file of its own, apart from the shared defaults.
        reader = std::make_unique<RecordingReader>(executor, driver, std::make_shared<RecordingUserDefaults>(folder / "reader.json"));
    }
    ~CompanionSettingsHost() {
        // The window goes first because its callbacks reach into the model and the reader.
        // settle() then lets pending events run while both still exist, and only after that are
        // they released.
        root.reset();
        settle();
        reader.reset();
        model.reset();
    }

    // Builds and shows the window, then waits for it to be exposed and active, since the keyboard
    // tests need real focus. The callbacks capture `this` and look up the model, reader and flags
    // when they are called, so the host must stay at one address and outlive the window.
    CompanionSettingsPage& open() {
        SettingsView::Callbacks callbacks;
        callbacks.mainExecutor = &executor;
        callbacks.workspace = [this]() -> WorkspaceModel* { return model.get(); };
        callbacks.reader = [this]() -> ReaderService* { return reader.get(); };
        callbacks.sampleMemory = [] { return SystemMemorySnapshot{}; };
        callbacks.companion.reduceMotion = [this] { return reduceMotion; };
        callbacks.companion.shortcuts = &shortcuts;
        callbacks.companion.atlas = [this](C character, CompanionDressColour, CompanionTarinOutfit) {
            // Only the character decides the outcome; colour and outfit are ignored. Success hands
            // out a default-constructed atlas, which is enough for tests that do not look at
            // artwork.
            if (failingLooks.contains(character)) return OskaSpriteAtlas::Outcome::failure(OskaSpriteError(OskaSpriteError::Code::missingResource));
            return OskaSpriteAtlas::Outcome::success(std::make_shared<const OskaSpriteAtlas>());
        };
        view = new SettingsView(appearance, setup, sidebar, std::move(callbacks), "companion");
        root = std::make_unique<KORVELThemedRoot>(appearance, true, view);
        root->resize(980, 1100);
        root->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(root.get()));
        root->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(root.get()));
        settle();
        return *view->companionPage();
    }

    // Opens the sheet of `character` with its configure button.
    CompanionConfigurationSheet& configure(C character) {
        CompanionSettingsPage& page = *view->companionPage();
        QTest::mouseClick(page.row(character).configure, Qt::LeftButton);
        // The sheet may appear only after the click has returned, so this polls until it both
        // exists and is visible, for at most 50 × 10 ms, about half a second.
        for (int i = 0; i < 50 && (page.sheet() == nullptr || !page.sheet()->isVisible()); ++i) QTest::qWait(10);
        EXPECT_NE(page.sheet(), nullptr);
        return *page.sheet();
    }

    // Runs the event loop for 30 ms, which also gives short timers a chance to fire, unlike a
    // single pass over the queue.
    static void settle() { QTest::qWait(30); }
};

std::vector<std::string> rowNames(const CompanionSettingsPage& page) {
    // Pairs each name with its vertical position in the window and sorts by that. The result is
    // the order a user sees from top to bottom, so a layout that differs from the catalog order
    // would be noticed.
    std::vector<std::pair<int, std::string>> placed;
    for (const C character : CompanionPageModel::catalog) {
        const QLabel* name = page.row(character).name;
        placed.emplace_back(name->mapTo(page.window(), QPoint(0, 0)).y(), name->text().toStdString());
    }
    std::sort(placed.begin(), placed.end());
    std::vector<std::string> names;
    for (const auto& entry : placed) names.push_back(entry.second);
    return names;
}

// The widget of the first item of a card.
QWidget* firstItem(const SettingsSectionCard& card) {
    // Null for an empty card, and also when the first item is a nested layout or a spacer, because
    // such items have no widget.
    QLayoutItem* item = card.items()->itemAt(0);
    return item != nullptr ? item->widget() : nullptr;
}

// The widgets that hold focus, in order, while Tab is pressed `count` times from `start`.
std::vector<QWidget*> tabWalk(QWidget* start, int count) {
    // The result has `count` + 1 entries, with the widget focused at the start in front. Each Tab
    // goes to whichever widget holds the focus at that moment, so the walk follows the real chain
    // and may pass the same widget twice.
    start->setFocus(Qt::TabFocusReason);
    std::vector<QWidget*> walk{QApplication::focusWidget()};
    for (int i = 0; i < count; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        walk.push_back(QApplication::focusWidget());
    }
    return walk;
}

bool reaches(const std::vector<QWidget*>& walk, const QWidget* widget) { return std::find(walk.begin(), walk.end(), widget) != walk.end(); }

}  // namespace

TEST(CompanionSettingsPageTests, TheCatalogListsTheCompanionsAndTheDefaultFollowsThePicker) {
    CompanionSettingsHost host;
    host.reduceMotion = true;
    CompanionSettingsPage& page = host.open();
    // The names are display names: the row for `C::oska` reads "NYLA". Three rows need two
    // dividers, one between each pair.
    EXPECT_EQ(rowNames(page), (std::vector<std::string>{"KORVEL", "NYLA", "TARIN"}));
    EXPECT_EQ(page.dividers().size(), 2U);
    EXPECT_EQ(page.row(C::oska).description->text(), "A thoughtful, kind companion with a warm voice.");
    EXPECT_EQ(page.row(C::oska).model->text(), "Model: Choose a model");
    EXPECT_EQ(page.row(C::oska).shortcut->text(), "Shortcut: Ctrl+Alt+1");
    EXPECT_EQ(page.row(C::korvel).configure->text(), "Configure KORVEL");
    EXPECT_EQ(page.row(C::oska).preview->accessibleName(), "NYLA appearance preview");
    EXPECT_EQ(page.row(C::oska).preview->size(), QSize(130, 138));
    for (const C character : {C::korvel, C::oska, C::tarin}) {
        const OskaSpriteView* sprite = page.row(character).preview->sprite();
        ASSERT_NE(sprite, nullptr) << "the preview shows the live sprite";
        EXPECT_EQ(sprite->inputs().character, character);
    }
    EXPECT_TRUE(page.reduceMotionNote()->isVisible());
    EXPECT_EQ(page.reduceMotionNote()->text(), "Reduce Motion is enabled on this computer. The Companion uses a still pose.");
    EXPECT_TRUE(page.sidebarToggle()->isEnabled());
    EXPECT_FALSE(page.storeNotice()->isVisible());
    EXPECT_TRUE(page.row(C::oska).badge->isVisible());
    EXPECT_FALSE(page.row(C::tarin).badge->isVisible());
    saveGrab(*host.root, "settings-companion");

    // The segments run in catalog order, so index 2 is `C::tarin`. The badge must move with the
    // click, and the raw defaults are read as well to show that the choice was stored and not just
    // displayed.
    QTest::mouseClick(page.defaultCharacterPicker()->button(2), Qt::LeftButton);
    EXPECT_TRUE(page.row(C::tarin).badge->isVisible());
    EXPECT_FALSE(page.row(C::oska).badge->isVisible());
    EXPECT_EQ(host.defaults->text("korvel.tessary.companion.defaultCharacter"), "tarin");

    QTest::mouseClick(page.sidebarToggle(), Qt::LeftButton);
    EXPECT_TRUE(host.companion->settings.showsSidebarCompanion());

    // A shortcut cleared elsewhere shows at once.
    host.shortcuts.store().set(std::nullopt, CompanionShortcutTarget::character(C::korvel));
    CompanionSettingsHost::settle();
    EXPECT_EQ(page.row(C::korvel).shortcut->text(), "Shortcut: Not set");
}

TEST(CompanionSettingsPageTests, ShowButtonsFollowTheStoreTheShownCompanionAndItsAttachments) {
    CompanionSettingsHost host;
    CompanionSettingsPage& page = host.open();
    EXPECT_FALSE(page.reduceMotionNote()->isVisible());
    for (const C character : CompanionPageModel::catalog) {
        EXPECT_TRUE(page.row(character).show->text().startsWith("Show ")) << rawValue(character);
        EXPECT_TRUE(page.row(character).show->isEnabled());
    }

    // Showing KORVEL asks once; its refusal changes nothing and says nothing.
    QTest::mouseClick(page.row(C::korvel).show, Qt::LeftButton);
    // The fake companion records each request. One entry shows that a click asks exactly once, and
    // the unchanged button text shows that the page waits for the companion's real state instead
    // of assuming success.
    EXPECT_EQ(host.companion->calls, std::vector<std::string>{"show korvel"});
    EXPECT_EQ(page.row(C::korvel).show->text(), "Show KORVEL");

    // From here the page treats this character as the shown one: its button turns into Hide while
    // the other two are disabled. The object name keeps its "companion-show-" prefix, so lookups
    // by name work in both states.
    host.companion->prepareAttachments(C::oska);
    CompanionSettingsHost::settle();
    EXPECT_EQ(page.row(C::oska).show->text(), "Hide NYLA");
    EXPECT_EQ(page.row(C::oska).show->objectName(), "companion-show-oska");
    EXPECT_TRUE(page.row(C::oska).show->isEnabled());
    EXPECT_FALSE(page.row(C::korvel).show->isEnabled());
    EXPECT_FALSE(page.row(C::tarin).show->isEnabled());

    // An unloaded store outranks the shown companion: even the Hide button is disabled, and the
    // notice gives the reason.
    host.model->isSessionStoreLoaded.set(false);
    CompanionSettingsHost::settle();
    for (const C character : CompanionPageModel::catalog) EXPECT_FALSE(page.row(character).show->isEnabled()) << rawValue(character);
    EXPECT_TRUE(page.storeNotice()->isVisible());
    EXPECT_EQ(page.storeNotice()->text(), "Wait for Session history to finish loading before opening a companion.");

    host.model->isSessionStoreLoaded.set(true);
    CompanionSettingsHost::settle();
    EXPECT_FALSE(page.storeNotice()->isVisible());
    QTest::mouseClick(page.row(C::oska).show, Qt::LeftButton);
    // The list has grown by one entry since the first click. The same button now sends "hide"
    // because its character was the one shown.
    EXPECT_EQ(host.companion->calls, (std::vector<std::string>{"show korvel", "hide"}));
    CompanionSettingsHost::settle();
    EXPECT_EQ(page.row(C::oska).show->text(), "Show NYLA");
}

TEST(CompanionSettingsPageTests, TheSheetArrangesTheCharactersCardsAndWritesThrough) {
    CompanionSettingsHost host;
    // Only this character's artwork fails. The sheet for `C::korvel` later in the test must
    // therefore show no asset error, which proves that the error belongs to one character.
    host.failingLooks = {C::oska};
    host.reduceMotion = true;
    host.open();
    CompanionConfigurationSheet& sheet = host.configure(C::oska);
    EXPECT_EQ(sheet.objectName(), "companion-configuration-oska");
    EXPECT_EQ(sheet.windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet.minimumSize(), QSize(570, 610));
    EXPECT_EQ(sheet.size(), QSize(650, 720));
    EXPECT_TRUE(sheet.doneButton()->isDefault());
    for (const char* title : {"Model", "Direct shortcut", "Voice", "Voice input", "Appearance"}) EXPECT_NE(sheet.card(title), nullptr) << title;
    // The first item of the Appearance card differs per character: dress colour here, the size row
    // for `C::korvel`, and the outfit for `C::tarin` at the end of the test.
    EXPECT_EQ(firstItem(*sheet.card("Appearance"))->objectName(), "companion-dress-colour");
    EXPECT_NE(sheet.findChild<QWidget*>("companion-model-picker-oska"), nullptr);
    EXPECT_NE(sheet.findChild<QWidget*>("companion-speech-language-oska"), nullptr);
    EXPECT_EQ(sheet.modelCaption()->text(),
              "Choose an installed Local model or a saved Client model. The selection applies only to NYLA's conversation.");
    EXPECT_TRUE(sheet.footer()->text().startsWith("NYLA's artwork runs locally."));
    EXPECT_TRUE(sheet.assetError()->isVisible());
    EXPECT_EQ(sheet.assetError()->objectName(), "companion-asset-error-oska");
    // Compared with the error's own description, so the sheet has to pass that text on unchanged.
    EXPECT_EQ(sheet.assetErrorText()->text().toStdString(), OskaSpriteError(OskaSpriteError::Code::missingResource).description());
    EXPECT_TRUE(sheet.reduceMotionNote()->isVisible());
    EXPECT_EQ(sheet.reduceMotionNote()->text(), "Reduce Motion is enabled on this computer. NYLA uses a still pose.");
    CompanionSettingsHost::settle();
    saveGrab(sheet, "companion-configuration-oska");

    // Size and animation write through; the toggle works with Reduce Motion on.
    sheet.sizePicker()->setFocus();
    // One Down press moves from standard to large. The next two checks show that the value was
    // written at once and for this character only; the other keeps the standard size.
    QTest::keyClick(sheet.sizePicker(), Qt::Key_Down);
    EXPECT_EQ(host.companion->settings.size(C::oska), CompanionSize::large);
    EXPECT_EQ(host.companion->settings.size(C::korvel), CompanionSize::standard);
    EXPECT_EQ(sheet.animationToggle()->objectName(), "companion-animations-oska");
    EXPECT_EQ(sheet.animationToggle()->text(), "Animate NYLA");
    sheet.animationToggle()->setFocus();
    QTest::keyClick(sheet.animationToggle(), Qt::Key_Space);
    EXPECT_FALSE(host.companion->settings.animationsEnabled(C::oska));

    host.privateMode->enabled = true;
    // Assigning the field notifies nobody, so the change is announced by hand. Without it the open
    // sheet would have no signal to update its caption.
    host.privateMode->changes().notifyChanged();
    CompanionSettingsHost::settle();
    EXPECT_EQ(sheet.modelCaption()->text(), "Private Mode uses an installed Local model. The default is selected automatically when needed.");

    // Return is "Done".
    QTest::keyClick(&sheet, Qt::Key_Return);
    CompanionSettingsHost::settle();
    // Both the state and the widget are checked, since a sheet closed without clearing the state
    // would still count as being configured. The reference `sheet` must not be used past this
    // point.
    EXPECT_EQ(host.view->state().configuringCompanion(), std::nullopt);
    EXPECT_EQ(host.view->companionPage()->sheet(), nullptr);

    CompanionConfigurationSheet& korvel = host.configure(C::korvel);
    EXPECT_EQ(firstItem(*korvel.card("Appearance"))->objectName(), "companion-size-row");
    EXPECT_FALSE(korvel.assetError()->isVisible());
    CompanionSettingsHost::settle();
    saveGrab(korvel, "companion-configuration-korvel");
    // Escape has to clear the state just as Return did, so both ways of leaving the sheet end in
    // the same place.
    QTest::keyClick(&korvel, Qt::Key_Escape);
    CompanionSettingsHost::settle();
    EXPECT_EQ(host.view->state().configuringCompanion(), std::nullopt);

    CompanionConfigurationSheet& tarin = host.configure(C::tarin);
    EXPECT_EQ(firstItem(*tarin.card("Appearance"))->objectName(), "companion-tarin-outfit");
}

TEST(CompanionSettingsPageTests, TheVoiceCardShowsADanglingProfileAndLeadsToTheReaderPage) {
    CompanionSettingsHost host;
    host.open();
    // A random id matches no saved profile, which produces a dangling reference. It is set before
    // the sheet opens, so the sheet has to cope with it from the start.
    host.companion->settings.setVoiceProfileID(UUID::random(), C::oska);
    CompanionConfigurationSheet& sheet = host.configure(C::oska);
    CompanionVoiceSettings& voice = *sheet.voiceSettings();
    QComboBox& picker = *voice.picker();
    EXPECT_EQ(picker.objectName(), "companion-voice-profile-oska");
    // The missing profile is listed at index 1 as the current entry but disabled, so the picker
    // can show what is stored without offering it as a choice.
    ASSERT_EQ(picker.count(), 2);
    EXPECT_EQ(picker.currentText(), "Saved Voice Profile unavailable");
    EXPECT_FALSE(qobject_cast<QStandardItemModel*>(picker.model())->item(1)->isEnabled());
    EXPECT_TRUE(voice.issueRow()->isVisible());
    EXPECT_EQ(voice.issueText()->text(),
              "The selected Voice Profile is unavailable. New readings use your current Reader settings until you choose another profile.");
    EXPECT_TRUE(voice.noProfilesCaption()->isVisible());

    // A profile saved on the Reader page shows up; choosing it drops the dangling entry.
    host.reader->store("Morning", "voice.zoe");
    CompanionSettingsHost::settle();
    ASSERT_EQ(picker.count(), 3);
    EXPECT_FALSE(voice.noProfilesCaption()->isVisible());
    picker.setFocus();
    // Up from the dangling entry lands on the new profile. Once that is chosen nothing refers to
    // the missing one, so the count falls from three back to two and the warning row disappears.
    QTest::keyClick(&picker, Qt::Key_Up);
    CompanionSettingsHost::settle();
    EXPECT_EQ(picker.currentText(), "Morning");
    EXPECT_EQ(picker.count(), 2);
    EXPECT_FALSE(voice.issueRow()->isVisible());
    // The choice belongs to one character; another one still has no profile.
    EXPECT_EQ(host.companion->settings.voiceProfileID(C::korvel), std::nullopt);

    // One click must do two things: close the sheet and switch the window to the Reader category.
    QTest::mouseClick(voice.manageButton(), Qt::LeftButton);
    CompanionSettingsHost::settle();
    EXPECT_EQ(host.view->companionPage()->sheet(), nullptr);
    EXPECT_EQ(host.view->selectedCategory(), SettingsCategory::reader);
    EXPECT_NE(host.view->readerPage(), nullptr);
    // Coming back to the Companion page must not reopen the sheet, which it would if the
    // configuring state had survived the detour.
    host.view->selectCategory(SettingsCategory::companion);
    CompanionSettingsHost::settle();
    EXPECT_EQ(host.view->companionPage()->sheet(), nullptr);
}

TEST(CompanionSettingsPageTests, WithoutTheReaderThePickerIsOffButProfilesCanStillBeManaged) {
    // Passing false only skips enabling the reader in the model. The reader service is still built
    // and reachable through the callback, so the page must go by the model's state and not by
    // whether a service exists.
    CompanionSettingsHost host(false);
    host.open();
    CompanionVoiceSettings& voice = *host.configure(C::tarin).voiceSettings();
    EXPECT_FALSE(voice.picker()->isEnabled());
    EXPECT_TRUE(voice.readerUnavailableCaption()->isVisible());
    EXPECT_EQ(voice.readerUnavailableCaption()->text(), "Reader is unavailable in the current configuration.");
    // Managing profiles stays possible although choosing one is not, so the two controls must not
    // share one enabled state.
    EXPECT_TRUE(voice.manageButton()->isEnabled());
    EXPECT_EQ(voice.manageButton()->objectName(), "companion-manage-voice-profiles");
}

TEST(CompanionSettingsPageTests, EveryControlIsReachedWithTab) {
    CompanionSettingsHost host;
    CompanionSettingsPage& page = host.open();
    // Taken before the keys below move the focus and the selection, so the walk reflects the page
    // as it opened.
    const std::vector<QWidget*> walk = tabWalk(page.sidebarToggle(), 20);
    // Tab reaches the segments (at KORVEL); Right then moves the choice along them.
    QAbstractButton* korvel = page.defaultCharacterPicker()->button(0);
    EXPECT_TRUE(reaches(walk, korvel));
    korvel->setFocus(Qt::TabFocusReason);
    QTest::keyClick(korvel, Qt::Key_Right);
    EXPECT_EQ(host.companion->settings.defaultCharacter(), C::oska);
    // Sent to the focused widget rather than to the first segment, because the focus travels with
    // the choice: the first Right moved it from segment 0 to 1, and this one takes it to 2.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
    EXPECT_EQ(host.companion->settings.defaultCharacter(), C::tarin);
    EXPECT_TRUE(page.row(C::tarin).badge->isVisible());
    EXPECT_TRUE(reaches(walk, page.sidebarToggle()));
    for (const C character : CompanionPageModel::catalog) {
        EXPECT_TRUE(reaches(walk, page.row(character).configure)) << rawValue(character);
        EXPECT_TRUE(reaches(walk, page.row(character).show)) << rawValue(character);
    }
    // Space on a focused Configure button opens the sheet.
    page.row(C::oska).configure->setFocus(Qt::TabFocusReason);
    QTest::keyClick(page.row(C::oska).configure, Qt::Key_Space);
    // The same wait as in configure(), repeated here because this sheet is opened with the
    // keyboard instead of a click.
    for (int i = 0; i < 50 && (page.sheet() == nullptr || !page.sheet()->isVisible()); ++i) QTest::qWait(10);
    ASSERT_NE(page.sheet(), nullptr);
    CompanionConfigurationSheet& sheet = *page.sheet();
    // Keys go to QApplication::focusWidget(), which lies in the active window, so the walk through
    // the sheet may start only once the sheet is active.
    EXPECT_TRUE(QTest::qWaitForWindowActive(&sheet));
    const std::vector<QWidget*> sheetWalk = tabWalk(sheet.doneButton(), 20);
    const auto* shortcut = sheet.findChild<CompanionShortcutSettings*>("companion-shortcut-oska");
    ASSERT_NE(shortcut, nullptr);
    // The casts give the braced list a single element type, which a range-based for loop needs to
    // deduce it.
    for (QWidget* button : {static_cast<QWidget*>(shortcut->recordButton()), static_cast<QWidget*>(shortcut->clearButton()),
                            static_cast<QWidget*>(shortcut->restoreDefaultButton()), sheet.findChild<QWidget*>("companion-dress-pink")})
        EXPECT_TRUE(reaches(sheetWalk, button)) << button->objectName().toStdString();
    EXPECT_TRUE(reaches(sheetWalk, sheet.voiceSettings()->picker()));
    EXPECT_TRUE(reaches(sheetWalk, sheet.voiceSettings()->manageButton()));
    EXPECT_TRUE(reaches(sheetWalk, sheet.sizePicker()));
    EXPECT_TRUE(reaches(sheetWalk, sheet.animationToggle()));
    // Round again to "Done".
    EXPECT_TRUE(reaches(std::vector<QWidget*>(sheetWalk.begin() + 1, sheetWalk.end()), sheet.doneButton()));
}
