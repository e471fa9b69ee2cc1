/*
 * Drives the Reader page of the Settings window and its voice profile editor through real widgets,
 * with simulated clicks and keys, against a recording Reader and a scripted speech driver. A host
 * object builds the workspace, the Reader and the window. A test may seed voices, profiles or
 * stored data before opening the page, and then acts on the widgets or on the Reader directly.
 * Results are read from two sides: the texts and states of the widgets, and the Reader's call log,
 * which is emptied when the page opens. Updates reach the widgets through the event loop, so most
 * steps let it run briefly before checking.
 */
#include <gtest/gtest.h>

// Before any Qt header: the scripted driver has a member named like a Qt keyword.
#include "Support/RecordingReader.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QStandardItemModel>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "Application/Settings/VoiceProfileEditorDraft.h"
#include "Application/Setup/KORVELSetupAssistantCoordinator.h"
#include "Support/Artifacts.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Settings/ReaderPlaybackSettingsSection.h"
#include "Views/Settings/ReaderPlaybackSlider.h"
#include "Views/Settings/ReaderSettingsColours.h"
#include "Views/Settings/ReaderSettingsPage.h"
#include "Views/Settings/ReaderVoicePicker.h"
#include "Views/Settings/ReaderVoiceProfileNameAlert.h"
#include "Views/Settings/ReaderVoiceProfileRow.h"
#include "Views/Settings/SettingsView.h"
#include "Views/Settings/SettingsWindowChrome.h"
#include "Views/Settings/VoiceProfileEditorView.h"
#include "Views/Shell/ContentUnavailableView.h"
#include "Workspace/TranscriptTestSupport.h"
#include "Workspace/WorkspaceViewSupport.h"

using namespace korvel;
using namespace korvel::test;

namespace {

namespace voices = readerscript;

// The sentence that the page's voice test is expected to hand to the Reader. It is compared with
// the recorded call, so it must match the spoken text exactly.
const QString sample = "The quick brown fox jumps over the lazy dog.";

// The Settings window content on the Reader page over a loaded workspace (the Reader feature on
// unless told otherwise) and a recording Reader with Ava (premium), Evan (enhanced), Zoe and
// Karen (standard) installed.
struct ReaderSettingsHost {
    // Must stay the first member: the initialisers below take its folder and executor. Members are
    // destroyed in reverse order, so it also outlives everything built on it.
    BridgedWorkspaceFixture workspace;
    std::shared_ptr<JSONFileUserDefaults> defaults = std::make_shared<JSONFileUserDefaults>(workspace.folder / "settings.json");
    KORVELAppearanceCoordinator appearance{defaults};
    KORVELSetupAssistantCoordinator setup{workspace.executor, defaults};
    SettingsSidebarState sidebar;
    std::shared_ptr<ScriptedReaderSpeechDriver> driver = std::make_shared<ScriptedReaderSpeechDriver>();
    std::shared_ptr<RecordingUserDefaults> readerDefaults = std::make_shared<RecordingUserDefaults>(workspace.folder / "reader.json");
    std::unique_ptr<RecordingReader> reader;
    std::unique_ptr<KORVELThemedRoot> root;
    // Null until open() runs. It is a plain pointer to the view handed to root, so it must not be
    // used once root is reset.
    SettingsView* view = nullptr;

    // The voices go into the driver before the Reader is created on top of it, and the feature is
    // switched on before any page exists. The English (United States) locale is fixed because the
    // tests compare English texts and because the fallback voice depends on language and region;
    // without it results would vary with the machine.
    explicit ReaderSettingsHost(std::vector<ReaderVoice> installed = {voices::ava, voices::evan, voices::zoe, voices::karen},
                                bool featureOn = true) {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        if (featureOn) enableReader(*workspace.model);
        driver->installedVoices = std::move(installed);
        reader = std::make_unique<RecordingReader>(workspace.executor, driver, readerDefaults);
    }
    // The window goes first, while the Reader its callback returns still exists. The event loop
    // then gets a turn to finish pending work, and the Reader is released last. Releasing the
    // Reader before the window would let widgets reach for a Reader that is gone.
    ~ReaderSettingsHost() {
        root.reset();
        settle();
        reader.reset();
    }

    // Builds the view on the Reader category, shows it and waits until it is exposed and active,
    // since the keyboard tests depend on focus. Anything a test wants present when the page opens,
    // such as stored profiles, must be set up before this call. The waits use EXPECT because the
    // ASSERT macros need a function that returns void.
    ReaderSettingsPage& open() {
        SettingsView::Callbacks callbacks;
        callbacks.mainExecutor = &workspace.executor;
        callbacks.workspace = [this]() -> WorkspaceModel* { return workspace.model.get(); };
        // Captures the host and not the Reader pointer, so a test may replace the Reader before
        // the page opens and the page is given the new one.
        callbacks.reader = [this]() -> ReaderService* { return reader.get(); };
        callbacks.sampleMemory = [] { return SystemMemorySnapshot{}; };
        view = new SettingsView(appearance, setup, sidebar, std::move(callbacks), "reader");
        root = std::make_unique<KORVELThemedRoot>(appearance, true, view);
        root->resize(980, 1180);
        root->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(root.get()));
        root->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(root.get()));
        // Drops the calls made while seeding profiles and building the page, so that a test's
        // expected log starts with its own actions.
        reader->calls.clear();
        settle();
        return *view->readerPage();
    }

    // Runs the event loop for about 20 ms so that queued updates, repaints and deferred deletions
    // can happen before the next check.
    static void settle() { QTest::qWait(20); }

    // Searches the whole widget tree below root. It returns null when the name is missing or the
    // widget has another type, so sliders must be asked for as named<QSlider>(...). It needs
    // open() to have run, since root is null before that.
    template <class T = QPushButton>
    T* named(const QString& name) const {
        return root->findChild<T*>(name);
    }
    static QString uuid(const ReaderVoiceProfile& profile) { return QString::fromStdString(profile.id.uuidString()); }
};

// Flattens the picker into strings in display order and marks headings with "# ", so one
// comparison covers grouping, order and labels. A premium group with one voice gives "# Premium",
// "Ava — en-US".
std::vector<std::string> pickerItems(const ReaderVoicePicker& picker) {
    std::vector<std::string> items;
    for (int index = 0; index < picker.count(); ++index) {
        items.push_back((picker.isHeading(index) ? "# " : "") + picker.itemText(index).toStdString());
    }
    return items;
}

QColor textColour(const QLabel& label) { return label.palette().color(QPalette::WindowText); }

// Polls up to 50 times with 10 ms waits, about half a second, and stops as soon as the prompt
// exists. It returns null on a timeout, so callers check the pointer before using it.
ReaderVoiceProfileNameAlert* waitForAlert(ReaderSettingsPage& page) {
    for (int i = 0; i < 50 && page.nameAlert() == nullptr; ++i) QTest::qWait(10);
    return page.nameAlert();
}

// Waits for the editor to be visible as well as to exist. After a timeout the result may be null
// or an editor that is still hidden, so a non-null pointer alone does not prove that it is on
// screen.
VoiceProfileEditorView* waitForEditor(ReaderSettingsPage& page) {
    for (int i = 0; i < 50 && (page.editor() == nullptr || !page.editor()->isVisible()); ++i) QTest::qWait(10);
    return page.editor();
}

}  // namespace

TEST(ReaderSettingsPageTests, TheVoiceCardGroupsVoicesAndDescribesTheVoiceInUse) {
    ReaderSettingsHost host;
    ReaderSettingsPage& page = host.open();
    ASSERT_TRUE(page.isAvailable());
    ReaderVoicePicker& picker = *page.voicePicker();
    // Zoe was installed before Karen, yet Karen is listed first: the order inside a group is not
    // the order of installation.
    EXPECT_EQ(pickerItems(picker), (std::vector<std::string>{"# Premium", "Ava \u2014 en-US", "# Enhanced", "Evan \u2014 en-GB", "# Standard",
                                                             "Karen \u2014 en-AU", "Zoe \u2014 en-US"}));
    auto* items = qobject_cast<QStandardItemModel*>(picker.model());
    // Row 0 is the "Premium" heading. Without the selectable flag it cannot be picked as if it
    // were a voice.
    EXPECT_FALSE(items->item(0)->flags() & Qt::ItemIsSelectable);
    // The test has selected nothing so far, so this is the voice the Reader settles on by itself.
    EXPECT_EQ(picker.currentText(), "Ava \u2014 en-US");
    EXPECT_TRUE(page.voiceDetails()->isVisible());
    EXPECT_EQ(page.voiceDetail(0)->text(), "Ava");
    EXPECT_EQ(page.voiceDetail(1)->text(), "en-US");
    EXPECT_EQ(page.voiceDetail(2)->text(), "Premium");
    EXPECT_EQ(page.voiceDetail(3)->text(), "voice.ava");
    EXPECT_TRUE(page.voiceDetail(3)->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(page.voiceStatus()->text(), "Using Ava (en-US).");
    // Orange marks the case of a missing saved voice, checked further down; the normal status must
    // not use it.
    EXPECT_NE(textColour(*page.voiceStatus()), readerSettingsOrange);
    // These two profiles only give the saved picture some rows, one with an installed voice and
    // one without. No check in this test reads them.
    host.reader->store("Morning", "voice.zoe");
    host.reader->store("Gone", "voice.gone", 0.3F);
    ReaderSettingsHost::settle();
    saveGrab(*host.root, "settings-reader");

    // No premium voice and a stored voice that is not installed.
    host.reader->install({voices::evan, voices::zoe});
    // Ava has just been removed from the installed voices, so this stores an identifier that no
    // longer matches any of them.
    host.reader->setSelectedVoiceIdentifier("voice.ava");
    ReaderSettingsHost::settle();
    EXPECT_EQ(pickerItems(picker), (std::vector<std::string>{"# Enhanced", "Evan \u2014 en-GB", "# Standard", "Zoe \u2014 en-US"}));
    // An index of -1 means that no row is current. The picker does not present the fallback as the
    // user's choice, while the details and the status line do name it. Zoe is expected although
    // Evan has the higher grade: Evan is en-GB and the locale is en-US, so region outweighs
    // quality here.
    EXPECT_EQ(picker.currentIndex(), -1);
    // The fallback is the voice of the locale's own language and region.
    EXPECT_EQ(page.voiceDetail(0)->text(), "Zoe");
    EXPECT_EQ(page.voiceStatus()->text(), "The saved voice is unavailable. KORVEL is using Zoe (en-US).");
    EXPECT_TRUE(page.voiceStatus()->isVisible());
    EXPECT_EQ(textColour(*page.voiceStatus()), readerSettingsOrange);
}

TEST(ReaderSettingsPageTests, WithoutVoicesNothingCanBeTestedOrSaved) {
    // An explicit empty list, because leaving the argument out would install the four default
    // voices.
    ReaderSettingsHost host(std::vector<ReaderVoice>{});
    ReaderSettingsPage& page = host.open();
    EXPECT_EQ(page.voicePicker()->count(), 0);
    EXPECT_FALSE(page.voiceDetails()->isVisible());
    EXPECT_EQ(page.voiceStatus()->text(), "No installed speech voice is available.");
    EXPECT_FALSE(host.named("reader-test-voice")->isEnabled());
    EXPECT_FALSE(host.named("reader-profile-save")->isEnabled());
    EXPECT_EQ(page.emptyProfilesText()->text(), "Save a voice together with its rate, pitch and volume for reuse.");
    EXPECT_EQ(page.profileCount()->text(), "0 saved");
    saveGrab(*host.root, "settings-reader-no-voices");
}

TEST(ReaderSettingsPageTests, WithTheReaderFeatureOffOnlyThePlaceholderShows) {
    ReaderSettingsHost host({voices::zoe}, false);
    ReaderSettingsPage& page = host.open();
    EXPECT_FALSE(page.isAvailable());
    EXPECT_TRUE(page.unavailableView()->isVisible());
    EXPECT_EQ(page.unavailableView()->title()->text(), "Reader Unavailable");
    EXPECT_EQ(page.unavailableView()->description()->text(), "The active build feature policy has disabled the Local Reader.");
    // With the feature off the page has no picker at all, so code that uses this pointer must look
    // at isAvailable() first.
    EXPECT_EQ(page.voicePicker(), nullptr);
    // Leaving the page normally stops a running voice test. With the feature off it must not reach
    // the Reader, and the log emptied by open() shows that.
    host.view->selectCategory(SettingsCategory::general);
    ReaderSettingsHost::settle();
    EXPECT_TRUE(host.reader->calls.empty());
}

TEST(ReaderSettingsPageTests, TheVoiceTestPlaysStopsResetsAndEndsWithThePage) {
    ReaderSettingsHost host;
    ReaderSettingsPage& page = host.open();
    QPushButton* test = host.named("reader-test-voice");
    QPushButton* stop = host.named("reader-stop-test");
    EXPECT_FALSE(stop->isEnabled());
    QTest::mouseClick(test, Qt::LeftButton);
    ReaderSettingsHost::settle();
    EXPECT_TRUE(stop->isEnabled());
    EXPECT_TRUE(page.playbackSection()->progressRow()->isVisible());
    // The page starts its test under the source name "settings-reader-preview", and the label must
    // show the Reader's progress text for that source. If the Reader has no such text, value()
    // throws and the test fails.
    EXPECT_EQ(page.playbackSection()->progressLabel()->text().toStdString(), host.reader->progressLabel("settings-reader-preview").value());
    QTest::mouseClick(stop, Qt::LeftButton);
    ReaderSettingsHost::settle();
    EXPECT_FALSE(stop->isEnabled());
    EXPECT_FALSE(page.playbackSection()->progressRow()->isVisible());
    // Moves the rate away from 0.5 so that the reset has something to undo. The expected log below
    // has no entry for this call.
    host.reader->setRate(0.8F);
    QTest::mouseClick(host.named("reader-reset"), Qt::LeftButton);
    EXPECT_EQ(host.reader->calls, (std::vector<std::string>{"start settings-reader-preview | " + sample.toStdString() + " | preview",
                                                            "stop interrupted", "resetPreferences false"}));
    EXPECT_EQ(host.reader->rate(), 0.5F);

    // Another category: the page's own test stops, another source's reading plays on.
    QTest::mouseClick(test, Qt::LeftButton);
    // Removes the start entry of the second test run, leaving the log to show just what the change
    // of category causes.
    host.reader->calls.clear();
    host.view->selectCategory(SettingsCategory::general);
    // There is no settle() before this check, so the stop has to happen within selectCategory
    // itself and not in a later event.
    EXPECT_EQ(host.reader->calls, (std::vector<std::string>{"stop interrupted"}));
    host.view->selectCategory(SettingsCategory::reader);
    // This reading begins directly on the Reader under another source name, so the page does not
    // own it and must leave it alone.
    host.reader->start("message-1", "Hello there.", false);
    host.reader->calls.clear();
    host.view->selectCategory(SettingsCategory::general);
    EXPECT_TRUE(host.reader->calls.empty());
    // The empty log shows that no call was made; this shows that the reading is in fact still
    // running.
    EXPECT_TRUE(host.reader->activity().isActive("message-1"));
}

TEST(ReaderSettingsPageTests, ProfilesAreSavedRenamedAppliedAndDeletedWithTheirNotices) {
    ReaderSettingsHost host;
    // The lower-case name matters later, when "Morning" is typed to test that names are compared
    // without regard to case.
    const ReaderVoiceProfile lower = host.reader->store("morning", "voice.zoe", 0.7F);
    const ReaderVoiceProfile gone = host.reader->store("Gone", "voice.gone");
    ReaderSettingsPage& page = host.open();
    EXPECT_EQ(page.profileCount()->text(), "2 saved");
    EXPECT_FALSE(page.emptyProfilesText()->isVisible());
    // This row is kept and reused through the steps for applying and for the slider, so the page
    // must not rebuild its rows while the list of profiles stays the same. After the first
    // deletion, rows are looked up again by id.
    ReaderVoiceProfileRow* goneRow = page.row(gone.id);
    ASSERT_NE(goneRow, nullptr);
    EXPECT_EQ(goneRow->objectName(), "reader-profile-" + ReaderSettingsHost::uuid(gone));
    EXPECT_EQ(goneRow->voiceLine()->text(), "Saved voice unavailable on this computer");
    EXPECT_EQ(textColour(*goneRow->voiceLine()), readerSettingsOrange);
    EXPECT_EQ(goneRow->findChild<QLabel*>("reader-profile-values")->text(), "Rate 0.50 \u00B7 Pitch 1.00 \u00B7 Volume 1.00");
    EXPECT_EQ(goneRow->menuButton()->toolTip(), "Manage Gone");
    EXPECT_EQ(goneRow->menuButton()->accessibleName(), "Manage Gone");
    EXPECT_EQ(page.row(lower.id)->voiceLine()->text(), "Zoe \u2014 en-US \u2014 Standard");

    // The name prompt: "Save" is off for white space; a name in other letters is refused.
    QTest::mouseClick(host.named("reader-profile-save"), Qt::LeftButton);
    ReaderVoiceProfileNameAlert* alert = waitForAlert(page);
    ASSERT_NE(alert, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(alert));
    EXPECT_EQ(alert->titleLabel()->text(), "Save Voice Profile");
    EXPECT_EQ(alert->field()->placeholderText(), "Profile name");
    EXPECT_EQ(alert->primaryButton()->text(), "Save");
    QTest::keyClicks(alert->field(), "   ");
    EXPECT_FALSE(alert->primaryButton()->isEnabled());
    // Return must respect the disabled button: a name of white space cannot be submitted from the
    // keyboard either.
    QTest::keyClick(alert->field(), Qt::Key_Return);
    EXPECT_TRUE(alert->isVisible());
    // Removes the three spaces typed before, so that this step tests letter case alone. Trimming
    // has its own step below.
    alert->field()->clear();
    QTest::keyClicks(alert->field(), "Morning");
    saveGrab(*alert, "settings-reader-name-alert");
    QTest::keyClick(alert->field(), Qt::Key_Return);
    ReaderSettingsHost::settle();
    EXPECT_EQ(page.notice()->text(), "A Voice Profile with that name already exists.");
    // A refused name still closes the prompt. The reason appears in the page's notice, and the
    // user has to open the prompt again to try another name.
    EXPECT_EQ(page.nameAlert(), nullptr);

    // Applying: the fallback notice, and "Current" on the applied profile.
    QTest::mouseClick(goneRow->applyButton(), Qt::LeftButton);
    ReaderSettingsHost::settle();
    EXPECT_EQ(page.notice()->text(), "Applied Gone. Its saved voice is unavailable, so KORVEL is using the current-host fallback.");
    EXPECT_TRUE(goneRow->currentIndicator()->isVisible());
    // The mark belongs to one row at a time here: the other profile differs in voice and rate and
    // must stay unmarked.
    EXPECT_FALSE(page.row(lower.id)->currentIndicator()->isVisible());
    // One slider step away removes the mark; stepping back restores it.
    QSlider* rate = host.named<QSlider>("reader-rate-slider");
    // The mark follows the live settings and not the last click on "Apply". The step back must
    // therefore land on exactly the profile's rate of 0.50, since a small rounding difference
    // would keep the mark hidden.
    rate->setFocus();
    QTest::keyClick(rate, Qt::Key_Right);
    ReaderSettingsHost::settle();
    EXPECT_FALSE(goneRow->currentIndicator()->isVisible());
    QTest::keyClick(rate, Qt::Key_Left);
    ReaderSettingsHost::settle();
    EXPECT_TRUE(goneRow->currentIndicator()->isVisible());
    QTest::mouseClick(page.row(lower.id)->applyButton(), Qt::LeftButton);
    ReaderSettingsHost::settle();
    EXPECT_EQ(page.notice()->text(), "Applied morning.");
    // Applying also moves the page's own controls: the profile was stored with 0.7 and the slider
    // label shows two decimals.
    EXPECT_EQ(page.playbackSection()->rateSlider()->valueLabel()->text(), "0.70");

    // Delete at once from the menu, then the name is free.
    page.row(lower.id)->menu()->findChild<QAction*>("reader-profile-menu-delete")->trigger();
    ReaderSettingsHost::settle();
    EXPECT_EQ(page.notice()->text(), "Deleted morning.");
    EXPECT_EQ(page.row(lower.id), nullptr);
    QTest::mouseClick(host.named("reader-profile-save"), Qt::LeftButton);
    alert = waitForAlert(page);
    ASSERT_NE(alert, nullptr);
    // The prompt starts empty, without the name that was refused earlier.
    EXPECT_TRUE(alert->field()->text().isEmpty());
    // Two leading spaces and one trailing space are typed; the notice below expects "Morning", so
    // the name is trimmed before it is saved.
    QTest::keyClicks(alert->field(), "  Morning ");
    QTest::mouseClick(alert->primaryButton(), Qt::LeftButton);
    ReaderSettingsHost::settle();
    EXPECT_EQ(page.notice()->text(), "Saved Morning.");

    // Renaming to the same name.
    const ReaderVoiceProfile morning = host.reader->voiceProfiles().at(1);
    // The new profile is expected after "Gone", at index 1. The test stops here if the order
    // differs, because the steps below would otherwise rename the wrong profile.
    ASSERT_EQ(morning.name, "Morning");
    page.row(morning.id)->menu()->findChild<QAction*>("reader-profile-menu-rename")->trigger();
    alert = waitForAlert(page);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->titleLabel()->text(), "Rename Voice Profile");
    EXPECT_EQ(alert->field()->text(), "Morning");
    EXPECT_EQ(alert->primaryButton()->text(), "Rename");
    // The name is submitted unchanged. The check for duplicates must leave out the profile being
    // renamed, or it would clash with itself.
    QTest::mouseClick(alert->primaryButton(), Qt::LeftButton);
    ReaderSettingsHost::settle();
    EXPECT_EQ(page.notice()->text(), "Voice Profile renamed.");

    // Escape dismisses the prompt and changes nothing.
    QTest::mouseClick(host.named("reader-profile-save"), Qt::LeftButton);
    alert = waitForAlert(page);
    ASSERT_NE(alert, nullptr);
    QTest::keyClick(alert, Qt::Key_Escape);
    ReaderSettingsHost::settle();
    EXPECT_FALSE(page.model().isNameAlertShown());
    // The previous notice remains, which shows that cancelling neither saved anything nor reported
    // an error.
    EXPECT_EQ(page.notice()->text(), "Voice Profile renamed.");

    for (const ReaderVoiceProfile& profile : host.reader->voiceProfiles()) {
        page.row(profile.id)->menu()->findChild<QAction*>("reader-profile-menu-delete")->trigger();
        ReaderSettingsHost::settle();
    }
    // The notice names the last profile deleted, so this relies on "Morning" coming after "Gone"
    // in the list.
    EXPECT_EQ(page.notice()->text(), "Deleted Morning.");
    EXPECT_EQ(page.profileCount()->text(), "0 saved");
    EXPECT_TRUE(page.emptyProfilesText()->isVisible());
}

TEST(ReaderSettingsPageTests, AStorageWarningShowsUnderTheProfiles) {
    ReaderSettingsHost host;
    // Plants two bytes under the profile key that the Reader is expected to reject when it loads
    // its profiles.
    host.readerDefaults->setData("reader.voiceProfiles.v1", {'n', 'o'});
    // The host's first Reader was created before the bytes were planted, so a new one is needed to
    // load them. This must come before open(), so that the page is built over the new Reader.
    host.reader = std::make_unique<RecordingReader>(host.workspace.executor, host.driver, host.readerDefaults);
    ReaderSettingsPage& page = host.open();
    EXPECT_TRUE(page.storageWarning()->isVisible());
    const auto labels = page.storageWarning()->findChildren<QLabel*>();
    bool shown = false;
    // The fallback "?" makes the comparison fail when the Reader has no warning, instead of
    // throwing from an empty optional.
    for (QLabel* label : labels) shown = shown || label->text().toStdString() == host.reader->voiceProfileStorageWarning().value_or("?");
    EXPECT_TRUE(shown);
}

TEST(ReaderSettingsPageTests, TheKeyboardWalksThePageAndOpensARowMenu) {
    ReaderSettingsHost host;
    const ReaderVoiceProfile morning = host.reader->store("Morning", "voice.zoe");
    ReaderSettingsPage& page = host.open();
    page.voicePicker()->setFocus();
    // Down chooses the next voice, passing over the "Enhanced" heading.
    QTest::keyClick(page.voicePicker(), Qt::Key_Down);
    // The rows are "# Premium", Ava, "# Enhanced", Evan, so one press goes from index 1 to index
    // 3. The choice must reach the Reader at once, as there is no settle() in between.
    EXPECT_EQ(host.reader->selectedVoiceIdentifier(), "voice.evan");
    // The expected Tab order after the picker. "reader-stop-test" is missing because the button is
    // disabled while nothing plays, and Tab passes over disabled widgets.
    const std::vector<QString> order = {"reader-rate-slider", "reader-pitch-slider", "reader-volume-slider", "reader-test-voice",
                                        "reader-reset", "reader-profile-save", "reader-profile-apply-" + ReaderSettingsHost::uuid(morning),
                                        "reader-profile-edit-" + ReaderSettingsHost::uuid(morning),
                                        "reader-profile-menu-" + ReaderSettingsHost::uuid(morning)};
    for (const QString& name : order) {
        // The key goes to whichever widget has the focus now, so one wrong stop shifts the stops
        // after it.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        EXPECT_EQ(QApplication::focusWidget()->objectName(), name);
        // Tries the slider while the walk has the focus on it. One step is 0.01, so the volume
        // goes from 1.00 to 0.99, and the exact comparison requires the very float nearest to
        // 0.99.
        if (name == "reader-volume-slider") {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Left);
            EXPECT_EQ(host.reader->volume(), 0.99F);
        }
    }
    // The walk ended on the row's menu button, so Return opens that row's menu.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ReaderSettingsHost::settle();
    EXPECT_EQ(QApplication::activePopupWidget(), page.row(morning.id)->menu());
    QTest::keyClick(page.row(morning.id)->menu(), Qt::Key_Escape);
    ReaderSettingsHost::settle();
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

TEST(VoiceProfileEditorViewTests, AnUninstalledVoiceIsKeptUntilAnInstalledOneIsChosen) {
    ReaderSettingsHost host;
    // Rate, pitch and volume all differ from the 0.50, 1.00 and 1.00 of a plainly stored profile,
    // so an editor showing defaults would be noticed in the rate check below.
    const ReaderVoiceProfile gone = host.reader->store("Travel", "voice.gone", 0.6F, 1.2F, 0.9F);
    ReaderSettingsPage& page = host.open();
    QTest::mouseClick(page.row(gone.id)->editButton(), Qt::LeftButton);
    VoiceProfileEditorView* editor = waitForEditor(page);
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->objectName(), "voice-profile-editor");
    EXPECT_EQ(editor->size(), QSize(560, 550));
    EXPECT_EQ(editor->windowModality(), Qt::WindowModal);
    EXPECT_EQ(editor->nameField()->text(), "Travel");
    EXPECT_EQ(editor->voicePicker()->currentText(), "Unavailable voice \u2014 voice.gone");
    EXPECT_TRUE(editor->unavailableNote()->isVisible());
    EXPECT_EQ(editor->unavailableNote()->text(),
              "This saved voice is not installed on this computer. Keep it for later use or select an installed voice.");
    EXPECT_FALSE(editor->sampleButton()->isEnabled());
    EXPECT_EQ(editor->sampleButton()->toolTip(), "Select an installed voice to test it.");
    // A missing voice blocks the sample but not saving: the user may edit the other values and
    // keep the voice for a computer that has it.
    EXPECT_TRUE(editor->saveButton()->isEnabled());
    EXPECT_EQ(editor->rateSlider()->valueLabel()->text(), "0.60");
    saveGrab(*editor, "voice-profile-editor-unavailable-voice");

    // Choosing an installed voice offers the way back and drops the note.
    const int zoe = editor->voicePicker()->indexOf("voice.zoe");
    // Changing the index in code does not emit activated(), which Qt reserves for a choice by the
    // user. The signal is sent by hand so that the editor treats this as a real choice.
    editor->voicePicker()->setCurrentIndex(zoe);
    emit editor->voicePicker()->activated(zoe);
    ReaderSettingsHost::settle();
    EXPECT_EQ(editor->voicePicker()->itemText(0), "Original saved voice \u2014 voice.gone");
    EXPECT_EQ(editor->voicePicker()->currentText(), "Zoe \u2014 en-US");
    EXPECT_FALSE(editor->unavailableNote()->isVisible());
    EXPECT_TRUE(editor->sampleButton()->isEnabled());

    // The chosen voice goes away meanwhile.
    host.reader->install({voices::ava, voices::evan, voices::karen});
    ReaderSettingsHost::settle();
    // The note now differs from the first one, because the missing voice is a fresh choice and not
    // the profile's own.
    EXPECT_EQ(editor->unavailableNote()->text(),
              "The selected voice is no longer installed. Select an installed voice or choose the profile\u2019s original saved voice.");
    // The button accepts the click and the refusal comes from the save itself, which keeps the
    // editor open and explains why in the message line.
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    ReaderSettingsHost::settle();
    EXPECT_TRUE(editor->isVisible());
    EXPECT_EQ(editor->messageLabel()->text(), "Select an installed voice, or keep the profile\u2019s original saved voice.");

    // Back to the saved voice: "Save" keeps it.
    const int original = editor->voicePicker()->indexOf("voice.gone");
    editor->voicePicker()->setCurrentIndex(original);
    emit editor->voicePicker()->activated(original);
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    ReaderSettingsHost::settle();
    EXPECT_EQ(page.editor(), nullptr);
    EXPECT_EQ(page.notice()->text(), "Saved Travel.");
    // The missing identifier survives the round trip through another choice; saving does not
    // replace it with a fallback.
    EXPECT_EQ(host.reader->voiceProfiles().at(0).voiceIdentifier, "voice.gone");
}

TEST(VoiceProfileEditorViewTests, TheSampleStopsWithTheEditorAndTheMessageLineFollowsTheReader) {
    ReaderSettingsHost host;
    const ReaderVoiceProfile morning = host.reader->store("Morning", "voice.zoe");
    // Not edited here; it exists so that typing "evening" later clashes with its name.
    host.reader->store("Evening", "voice.ava");
    ReaderSettingsPage& page = host.open();
    QTest::mouseClick(page.row(morning.id)->editButton(), Qt::LeftButton);
    VoiceProfileEditorView* editor = waitForEditor(page);
    ASSERT_NE(editor, nullptr);
    saveGrab(*editor, "voice-profile-editor");

    // Pressed twice: start, then stop.
    QTest::mouseClick(editor->sampleButton(), Qt::LeftButton);
    ReaderSettingsHost::settle();
    EXPECT_EQ(editor->sampleButton()->text(), "Stop Test");
    QTest::mouseClick(editor->sampleButton(), Qt::LeftButton);
    ReaderSettingsHost::settle();
    EXPECT_EQ(editor->sampleButton()->text(), "Test Voice");
    // One entry for each press: the second press stops the sample and does not start another.
    EXPECT_EQ(host.reader->calls, (std::vector<std::string>{"startVoiceProfilePreview voice.zoe", "stop interrupted"}));

    // A sample that fails to play, then another reading.
    QTest::mouseClick(editor->sampleButton(), Qt::LeftButton);
    // The test plays the part of the speech engine: playback begins and then ends with failure,
    // which has to bring up the message line.
    host.driver->start();
    host.driver->finish(false);
    ReaderSettingsHost::settle();
    EXPECT_EQ(editor->messageLabel()->text(), "This voice sample could not be played. Choose an installed voice and try again.");
    EXPECT_TRUE(editor->messageRow()->isVisible());
    // A reading from another source takes the button away, so the editor cannot interrupt it. Once
    // it stops, the button must come back without reopening the editor.
    host.reader->start("message-1", "Hello there.", false);
    ReaderSettingsHost::settle();
    EXPECT_FALSE(editor->sampleButton()->isEnabled());
    EXPECT_EQ(editor->sampleButton()->toolTip(), "Another reading is in progress. Stop it before testing this voice.");
    host.reader->stop(ReaderPlaybackOutcome::interrupted);
    ReaderSettingsHost::settle();
    EXPECT_TRUE(editor->sampleButton()->isEnabled());

    // A failed save leaves the sample playing; the conflict then hides the save error.
    QTest::mouseClick(editor->sampleButton(), Qt::LeftButton);
    // Selects the old name so that the typed text replaces it instead of being added to it.
    editor->nameField()->selectAll();
    QTest::keyClicks(editor->nameField(), "evening");
    QTest::keyClick(editor->nameField(), Qt::Key_Return);
    ReaderSettingsHost::settle();
    EXPECT_TRUE(editor->isVisible());
    EXPECT_EQ(editor->messageLabel()->text(), "A Voice Profile with that name already exists.");
    // The editor stays open after the refused save, so the sample it started must go on too.
    EXPECT_TRUE(host.reader->isVoiceProfilePreviewActive(editor->draft()->id));
    // Deletes the profile behind the editor's back. The message for this must replace the one
    // about the name, and saving is switched off because there is no profile left to update.
    host.reader->deleteVoiceProfile(morning.id);
    ReaderSettingsHost::settle();
    EXPECT_EQ(editor->messageLabel()->text(), "The Voice Profile is no longer available.");
    EXPECT_FALSE(editor->saveButton()->isEnabled());

    // Escape while the sample plays: stopped, then cancelled.
    host.reader->calls.clear();
    QTest::keyClick(editor, Qt::Key_Escape);
    ReaderSettingsHost::settle();
    // The sample was still playing although its profile is gone. Exactly one stop is expected, so
    // closing the editor must not send a second one.
    EXPECT_EQ(host.reader->calls, (std::vector<std::string>{"stop interrupted"}));
    EXPECT_EQ(page.editor(), nullptr);
    // The page's model must drop the draft as well, not just the window.
    EXPECT_FALSE(page.model().editingDraft());
}

TEST(VoiceProfileEditorViewTests, TheKeyboardWalksTheEditorAndReturnSaves) {
    ReaderSettingsHost host;
    const ReaderVoiceProfile morning = host.reader->store("Morning", "voice.zoe");
    ReaderSettingsPage& page = host.open();
    page.row(morning.id)->editButton()->setFocus();
    QTest::keyClick(page.row(morning.id)->editButton(), Qt::Key_Return);
    VoiceProfileEditorView* editor = waitForEditor(page);
    ASSERT_NE(editor, nullptr);
    // Qt reports a focus widget just for the active window, so the walk below needs the editor to
    // be active first.
    editor->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(editor));
    editor->nameField()->setFocus();
    const std::vector<QString> order = {"voice-profile-editor-voice", "voice-profile-editor-rate", "voice-profile-editor-pitch",
                                        "voice-profile-editor-volume", "voice-profile-editor-test", "voice-profile-editor-cancel",
                                        "voice-profile-editor-save"};
    for (const QString& name : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        EXPECT_EQ(QApplication::focusWidget()->objectName(), name);
        // Changes the rate in passing, from 0.50 to 0.51, so that the save at the end has a
        // difference to store.
        if (name == "voice-profile-editor-rate") QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
    }
    EXPECT_EQ(editor->draft()->rate(), 0.51F);
    // The last stop was the save button, so Return presses it. The stored rate is then compared
    // exactly, which shows that the draft's value arrived unchanged.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ReaderSettingsHost::settle();
    EXPECT_EQ(page.editor(), nullptr);
    EXPECT_EQ(page.notice()->text(), "Saved Morning.");
    EXPECT_EQ(host.reader->voiceProfiles().at(0).rate, 0.51F);
}
