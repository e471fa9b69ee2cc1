/*
 * Drives the shortcut settings blocks through real Qt key, mouse and focus events and checks what
 * reaches the store, the manager and a scripted hot key registrar. The fixture starts a manager
 * over a temporary defaults file; a test then calls show() to build the window, and beginKorvel()
 * and press() to record a chord. Because the widgets, the manager and the registrar share one
 * state, a test can follow a key press to the stored shortcut, the registration and the button
 * text. Events are posted as well as sent, so settle() has to run between an action and most of
 * the checks on it. A separate test at the end converts single key events without any window.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Companion/CompanionShortcutManager.h"
#include "Companion/CompanionShortcutStore.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Artifacts.h"
#include "Support/ScriptedHotKeyRegistrar.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Companion/CompanionShortcutKeyEvent.h"
#include "Views/Companion/CompanionShortcutRecordingView.h"
#include "Views/Companion/CompanionShortcutSettings.h"
#include "Views/Shell/QtMainExecutor.h"
#include "Views/Shell/StyledLabel.h"

namespace korvel {
namespace {

using C = KORVELCompanionCharacter;
using Target = CompanionShortcutTarget;
// The chord most tests press. It appears below as modifiers 6 in a stored CompanionShortcut and as
// 0x1800 in a registration, two encodings of the same Ctrl+Alt.
constexpr Qt::KeyboardModifiers ctrlAlt = Qt::ControlModifier | Qt::AltModifier;
// The status sentence of a recording that has not yet refused anything. Ignored keys must leave it
// in place, so the tests compare against it again after sending them.
constexpr const char* pressPrompt = "Press a key with Alt, Ctrl or Meta. Escape cancels.";

// The four shortcut blocks and a text field in one themed, active window, over a started manager
// whose hot keys go to a scripted registrar.
class CompanionShortcutSettingsTest : public ::testing::Test {
public:
    QtMainExecutor executor;
    test::TemporaryFolder folder;
    std::shared_ptr<JSONFileUserDefaults> defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    KORVELAppearanceCoordinator appearance{defaults};
    std::shared_ptr<CompanionShortcutStore> store = std::make_shared<CompanionShortcutStore>(defaults);
    std::shared_ptr<test::ScriptedHotKeyRegistrar> registrar = std::make_shared<test::ScriptedHotKeyRegistrar>();
    CompanionShortcutManager manager{executor, store, registrar};
    std::unique_ptr<KORVELThemedRoot> root;
    // Plain pointers by test name. The layout hands the blocks to the content widget, so they are
    // valid only while that widget tree lives, and an entry dangles once its block is deleted.
    std::map<std::string, CompanionShortcutSettings*> blocks;
    QLineEdit* elsewhere = nullptr;

    // The manager runs before any block exists, so the blocks are built over live registrations.
    // The callbacks do nothing, since these tests look at registrations and not at what a hot key
    // opens.
    CompanionShortcutSettingsTest() { manager.start([] {}, [] {}, [](C) {}); }
    ~CompanionShortcutSettingsTest() override {
        // The window goes first because its blocks hold the manager by reference. What their
        // destruction posts is then delivered while the manager still works, and only afterwards
        // is it shut down.
        root.reset();
        settle();
        manager.shutdown();
    }

    static void settle() {
        // One delivered event may post another, for example a change that posts a redraw, so a
        // single pass is not enough. Six rounds let such chains run out.
        for (int round = 0; round < 6; ++round) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    }

    void show() {
        auto* content = new QWidget;
        auto* stack = new QVBoxLayout(content);
        stack->setContentsMargins(20, 20, 20, 20);
        stack->setSpacing(24);
        // The vector fixes the order from top to bottom; the map the blocks are stored in sorts by
        // name and could not give it.
        const std::vector<std::pair<std::string, Target>> targets{{"general", Target::general()},
                                                                  {"oska", Target::character(C::oska)},
                                                                  {"korvel", Target::character(C::korvel)},
                                                                  {"tarin", Target::character(C::tarin)}};
        for (const auto& [name, target] : targets) {
            blocks[name] = new CompanionShortcutSettings(manager, target);
            stack->addWidget(blocks[name]);
        }
        // A focusable widget outside every block, so that a test can move the focus away from the
        // recording field without leaving the window.
        elsewhere = new QLineEdit;
        stack->addWidget(elsewhere);
        root = std::make_unique<KORVELThemedRoot>(appearance, true, content);
        root->resize(560, root->sizeHint().height());
        root->show();
        root->activateWindow();
        // Keyboard focus exists only in an active window, so key tests depend on this wait. A
        // failed ASSERT returns from show() alone, and the calling test carries on after it.
        ASSERT_TRUE(QTest::qWaitForWindowActive(root.get()));
        settle();
    }

    CompanionShortcutSettings& korvel() { return *blocks.at("korvel"); }

    // Clicks "Record KORVEL shortcut" and returns the field that takes the focus.
    CompanionShortcutRecordingView* beginKorvel() {
        // The button is looked up through the accessible name a screen reader would announce, so a
        // changed name ends in nullptr here. Callers therefore check the result before they use
        // the field.
        QPushButton* button = nullptr;
        for (auto* candidate : root->findChildren<QPushButton*>()) {
            if (candidate->accessibleName() == "Record KORVEL shortcut") button = candidate;
        }
        if (button == nullptr) return nullptr;
        QTest::mouseClick(button, Qt::LeftButton);
        settle();
        // The field is read after the click has settled and belongs to that one recording; the
        // accessor gives nullptr again once the recording ends.
        return korvel().recordingView();
    }

    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        // The key goes to whichever widget holds the focus, not to a field passed in. A recording
        // that failed to take the focus would thus fail the test as well.
        QTest::keyClick(QApplication::focusWidget(), key, modifiers);
        settle();
    }

    std::string status(const std::string& block) { return blocks.at(block)->status()->text().toStdString(); }
    bool recordingKorvel() const { return manager.isRecording(Target::character(C::korvel)); }
    // Empty means the direct shortcut is switched off, which differs from the default: after Clear
    // this is nullopt, while an untouched KORVEL has controlOption0.
    std::optional<CompanionShortcut> korvelStored() const { return store->shortcut(Target::character(C::korvel)); }
    // The key code and Carbon modifiers of the last "Open KORVEL" registration.
    std::pair<std::uint32_t, std::uint32_t> lastKorvelRegistration() const {
        // Registrations pile up over a test, so a later match replaces an earlier one. The pair
        // {0, 0} stays when nothing was registered for this purpose.
        std::pair<std::uint32_t, std::uint32_t> last{0, 0};
        for (const auto& registration : registrar->registered) {
            if (registration.purpose == "Open KORVEL") last = {registration.keyCode, registration.modifiers};
        }
        return last;
    }
};

TEST_F(CompanionShortcutSettingsTest, EachTargetShowsItsTitleControlsAndSentences) {
    // TARIN's shortcut is removed before the window is built, so one of the four blocks starts in
    // the switched-off state: "Record Shortcut" on its button and nothing to clear.
    manager.configureDirect(std::nullopt, C::tarin, true);
    show();
    struct Row {
        std::string block, title, control, statusID, statusText, explanation, note;
    };
    const std::string characterNote =
        "Shortcuts work while KORVEL is running. Recording captures only keys entered here; no Accessibility or Input Monitoring "
        "permission is required.";
    // The target called oska is presented as NYLA in the title, the sentences and the identifier
    // of its status label, so the block name and the expected texts differ in that row on purpose.
    const std::vector<Row> rows{
        {"general", "Default Companion shortcut", "Ctrl+Alt+C", "companion-shortcut-status", "Ctrl+Alt+C is active while KORVEL is running.",
         "Ctrl+Alt+C opens the chosen default Companion when hidden and hides any visible Companion.",
         "The fixed shortcut works while KORVEL is running."},
        {"oska", "NYLA shortcut", "Ctrl+Alt+1", "companion-shortcut-status-nyla", "Ctrl+Alt+1 opens NYLA while KORVEL is running.",
         "Default: Ctrl+Alt+1. Opens NYLA directly; pressing it again hides NYLA.", characterNote},
        {"korvel", "KORVEL shortcut", "Ctrl+Alt+0", "companion-shortcut-status-korvel", "Ctrl+Alt+0 opens KORVEL while KORVEL is running.",
         "Default: Ctrl+Alt+0. Opens KORVEL directly; pressing it again hides KORVEL.", characterNote},
        {"tarin", "TARIN shortcut", "Record Shortcut", "companion-shortcut-status-tarin",
         "Direct shortcut is off. Use the Companion catalog to open TARIN.",
         "Default: Ctrl+Alt+2. Opens TARIN directly; pressing it again hides TARIN.", characterNote},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.block);
        CompanionShortcutSettings& block = *blocks.at(row.block);
        EXPECT_EQ(block.title()->text().toStdString(), row.title);
        EXPECT_EQ(block.title()->textStyle(), KORVELTextStyle::headline);
        // The general block has a fixed text and no record button, the character blocks a record
        // button. Asking for the fixed text first keeps the null button of the general block from
        // being read.
        const QString control = block.fixedText() != nullptr ? block.fixedText()->text() : block.recordButton()->text();
        EXPECT_EQ(control.toStdString(), row.control);
        EXPECT_EQ(block.status()->objectName().toStdString(), row.statusID);
        EXPECT_EQ(block.status()->text().toStdString(), row.statusText);
        EXPECT_EQ(block.explanation()->text().toStdString(), row.explanation);
        EXPECT_EQ(block.note()->text().toStdString(), row.note);
        for (StyledLabel* caption : {block.status(), block.explanation(), block.note()}) {
            EXPECT_EQ(caption->textStyle(), KORVELTextStyle::caption);
            // Status sentences contain labels that come from the store. Plain text shows
            // characters such as "<" or "&" as they are and does not read them as markup.
            EXPECT_EQ(caption->textFormat(), Qt::PlainText);
        }
    }
    CompanionShortcutSettings& general = *blocks.at("general");
    EXPECT_EQ(general.fixedText()->objectName(), "companion-shortcut-fixed");
    EXPECT_EQ(general.fixedText()->textStyle(), KORVELTextStyle::body);
    EXPECT_EQ(general.recordButton(), nullptr);
    EXPECT_EQ(blocks.at("oska")->recordButton()->accessibleName(), "Record NYLA shortcut");
    // Clear follows whether there is a shortcut to remove: on for NYLA, off for TARIN. Restore
    // Default stays available for TARIN, since it is the way back from the switched-off state.
    EXPECT_TRUE(blocks.at("oska")->clearButton()->isEnabled());
    EXPECT_FALSE(blocks.at("tarin")->clearButton()->isEnabled());
    EXPECT_TRUE(blocks.at("tarin")->restoreDefaultButton()->isEnabled());
    test::saveGrab(*root, "companion-shortcut-settings");

    // While KORVEL records, nothing else may start or change a shortcut.
    ASSERT_NE(beginKorvel(), nullptr);
    // Only one recording runs at a time. TARIN's Clear button was already disabled before it began
    // and would prove nothing, so Clear is checked on NYLA alone.
    for (const char* name : {"oska", "tarin"}) {
        EXPECT_FALSE(blocks.at(name)->recordButton()->isEnabled()) << name;
        EXPECT_FALSE(blocks.at(name)->restoreDefaultButton()->isEnabled()) << name;
    }
    EXPECT_FALSE(blocks.at("oska")->clearButton()->isEnabled());
    // The recording block keeps its own Clear and Restore Default usable, so the user can finish
    // there without pressing a chord.
    EXPECT_TRUE(korvel().clearButton()->isEnabled());
    EXPECT_TRUE(korvel().restoreDefaultButton()->isEnabled());

    // Restore Default gives TARIN its chord back.
    korvel().recordingView()->onCancel();
    // The other blocks' buttons were disabled during the recording, and a disabled button ignores
    // a click. The cancellation has to reach them before TARIN's Restore Default is clicked.
    settle();
    QTest::mouseClick(blocks.at("tarin")->restoreDefaultButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(blocks.at("tarin")->recordButton()->text(), "Ctrl+Alt+2");
    EXPECT_TRUE(blocks.at("tarin")->clearButton()->isEnabled());

    // A stored label is no mnemonic: "&" stays on the button.
    store->set(CompanionShortcut{26, 6, "&"}, Target::character(C::oska));
    // The label was written straight to the store, past the block and the manager, so the button
    // can only follow by hearing of the change.
    settle();
    // A button takes "&" as the mark of a mnemonic and draws "&&" as one ampersand. The doubled
    // text therefore appears on screen as "Ctrl+Alt+&".
    EXPECT_EQ(blocks.at("oska")->recordButton()->text(), "Ctrl+Alt+&&");
}

// Takes one recording from the click to the stored chord. Ignored and refused presses must leave
// the same field open; the first acceptable chord closes it, stores, registers and hands the focus
// back.
TEST_F(CompanionShortcutSettingsTest, TheFieldTakesTheFocusAndTurnsKeyPressesIntoAShortcut) {
    show();
    CompanionShortcutRecordingView* field = beginKorvel();
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(QApplication::focusWidget(), field);
    EXPECT_EQ(field->prompt()->text(), "Press shortcut\u2026");
    // The prompt lies over the field, so clicks have to pass through it to the widget that
    // records.
    EXPECT_TRUE(field->prompt()->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(field->size(), QSize(220, 30));
    EXPECT_EQ(field->outlineColour(), KORVELThemedRoot::themeFor(field).accent);
    EXPECT_EQ(field->focusPolicy(), Qt::StrongFocus);
    EXPECT_EQ(field->accessibleName(), "Record Companion shortcut");
    EXPECT_EQ(field->accessibleDescription(), "Press a key with Alt, Ctrl or Meta. Escape cancels recording.");
    EXPECT_FALSE(korvel().recordButton()->isVisible());
    EXPECT_EQ(status("korvel"), pressPrompt);
    // No hot key is held during a recording, so a chord that is already in use can arrive at the
    // field as an ordinary key press.
    EXPECT_TRUE(registrar->held.empty());
    test::saveGrab(*root, "companion-shortcut-recording");

    // Modifiers alone and an automatic repeat change nothing.
    press(Qt::Key_Control, Qt::ControlModifier);
    press(Qt::Key_Alt, Qt::AltModifier);
    // Built by hand to set the auto-repeat flag, the last argument. Ctrl+Alt+K is accepted further
    // down as a fresh press, so here the flag alone must be what stops it.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_K, ctrlAlt, "k", true);
    QApplication::sendEvent(field, &repeat);
    settle();
    EXPECT_TRUE(recordingKorvel());
    // Still the first prompt: an ignored key must not bring up the sentence for an incomplete
    // chord, or holding Ctrl on the way to one would already look like a mistake.
    EXPECT_EQ(status("korvel"), pressPrompt);

    // A letter alone makes no shortcut; the reserved Session chord is refused; both keep recording.
    press(Qt::Key_K);
    EXPECT_TRUE(recordingKorvel());
    EXPECT_EQ(status("korvel"), "Include Alt, Ctrl or Meta and a non-modifier key. Escape cancels.");
    press(Qt::Key_S, ctrlAlt);
    EXPECT_TRUE(recordingKorvel());
    EXPECT_EQ(status("korvel"), "Ctrl+Alt+S is reserved for Show Session Window. Press another shortcut or Escape.");
    // A refusal changes only the status. Replacing the field would lose the focus and with it the
    // next key press.
    EXPECT_EQ(korvel().recordingView(), field);

    press(Qt::Key_K, ctrlAlt);
    EXPECT_FALSE(recordingKorvel());
    // The key arrives as "k" and is stored with the label "K". Key code 40 is kept in the
    // registration below, while modifiers 6 become 0x1800.
    EXPECT_EQ(korvelStored(), (CompanionShortcut{40, 6, "K"}));
    EXPECT_EQ(lastKorvelRegistration(), (std::pair<std::uint32_t, std::uint32_t>{40, 0x1800}));
    EXPECT_EQ(korvel().recordingView(), nullptr);
    EXPECT_EQ(korvel().recordButton()->text(), "Ctrl+Alt+K");
    // The field that had the focus is gone, so the focus returns to the button that opened it and
    // keyboard use continues from the same place.
    EXPECT_EQ(QApplication::focusWidget(), korvel().recordButton());

    // A named key records its name.
    ASSERT_NE(beginKorvel(), nullptr);
    press(Qt::Key_Return, ctrlAlt);
    // Return types no visible character, so the label is the name of the key, and the button text
    // is put together from it like any other.
    EXPECT_EQ(korvelStored(), (CompanionShortcut{36, 6, "Return"}));
    EXPECT_EQ(korvel().recordButton()->text(), "Ctrl+Alt+Return");
}

// Three ways to end a recording without a chord. Escape and losing the focus keep the stored
// shortcut, while Clear removes it.
TEST_F(CompanionShortcutSettingsTest, EscapeClearAndLeavingTheFieldEndTheRecording) {
    show();
    // Counted before the recording starts, because the hot keys are given up during it. A larger
    // count afterwards shows that cancelling registered them again.
    const std::size_t before = registrar->registered.size();
    ASSERT_NE(beginKorvel(), nullptr);
    // Shift is held on purpose: Escape cancels even with a modifier down and is not taken as the
    // key of a chord.
    press(Qt::Key_Escape, Qt::ShiftModifier);
    EXPECT_FALSE(recordingKorvel());
    EXPECT_GT(registrar->registered.size(), before);
    EXPECT_EQ(lastKorvelRegistration(), (std::pair<std::uint32_t, std::uint32_t>{29, 0x1800}));
    EXPECT_EQ(korvelStored(), CompanionShortcut::controlOption0);
    // The field has to consume Escape, so that the key ends the recording without also closing the
    // window around it.
    EXPECT_TRUE(root->isVisible());

    ASSERT_NE(beginKorvel(), nullptr);
    // The focus moves inside the same window, which counts as leaving the field. Switching to
    // another window does not, as the next test shows.
    elsewhere->setFocus(Qt::MouseFocusReason);
    settle();
    EXPECT_FALSE(recordingKorvel());
    EXPECT_EQ(korvel().recordingView(), nullptr);
    EXPECT_EQ(status("korvel"), "Ctrl+Alt+0 opens KORVEL while KORVEL is running.");

    ASSERT_NE(beginKorvel(), nullptr);
    // Clear works in the middle of a recording and goes further than cancelling: the old shortcut
    // does not come back, and the block shows the switched-off state.
    QTest::mouseClick(korvel().clearButton(), Qt::LeftButton);
    settle();
    EXPECT_FALSE(recordingKorvel());
    EXPECT_EQ(korvelStored(), std::nullopt);
    EXPECT_EQ(status("korvel"), "Direct shortcut is off. Use the Companion catalog to open KORVEL.");
    EXPECT_EQ(korvel().recordButton()->text(), "Record Shortcut");
    EXPECT_FALSE(korvel().clearButton()->isEnabled());
}

// A field also loses the focus when its window is deactivated, and Qt reports that with a reason
// of its own. Such a loss must not cancel, or a glance at another window would end the recording.
TEST_F(CompanionShortcutSettingsTest, TheWindowGoingToTheBackKeepsTheRecordingAndClosingItCancels) {
    show();
    ASSERT_NE(beginKorvel(), nullptr);
    QWidget other;
    other.resize(100, 100);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    settle();
    EXPECT_TRUE(recordingKorvel());
    EXPECT_NE(korvel().recordingView(), nullptr);

    // Closing hides the window while root still owns it and its blocks, so the cancellation has to
    // come from the closing itself and not from a destructor.
    root->close();
    settle();
    EXPECT_FALSE(recordingKorvel());
    EXPECT_EQ(lastKorvelRegistration(), (std::pair<std::uint32_t, std::uint32_t>{29, 0x1800}));
}

// Deleting a widget takes it out of its parent, so the window does not delete it a second time.
// The map entries dangle from then on, and the last checks use only the manager and the registrar.
TEST_F(CompanionShortcutSettingsTest, DestroyingTheBlockCancelsItsRecording) {
    show();
    ASSERT_NE(beginKorvel(), nullptr);
    delete blocks.at("oska");  // another target's block leaves the recording alone
    EXPECT_TRUE(recordingKorvel());
    delete blocks.at("korvel");
    // Checked without settle(): the block's destruction has to cancel at once, since no block is
    // left to handle a later event.
    EXPECT_FALSE(recordingKorvel());
    EXPECT_EQ(lastKorvelRegistration(), (std::pair<std::uint32_t, std::uint32_t>{29, 0x1800}));
}

// Key events as the desktop delivers them: with the native keysym, or only Qt's key.
TEST(CompanionShortcutKeyEventTests, KeysReadByKeysymAsTheStoredKeyCodeWithTheirUnshiftedCharacters) {
    // A keysym of 0 stands for an event that carries only Qt's key. An empty keyCode means that no
    // conversion is expected; empty characters mean a key that converts but types nothing.
    struct Case {
        const char* name;
        int key;
        Qt::KeyboardModifiers modifiers;
        quint32 nativeKeysym;
        std::optional<std::uint32_t> keyCode;
        std::optional<std::string> characters;
    };
    // Qt reports Ctrl+Shift+1 as Key_Exclam, yet the row expects key code 18 and "1". Key_Plus
    // could come from either part of the keyboard, and the keysym 0xffab settles it as code 69.
    const std::vector<Case> cases{
        {"letter from Qt's key", Qt::Key_K, ctrlAlt, 0, 40, "k"},
        {"shifted digit", Qt::Key_Exclam, Qt::ControlModifier | Qt::ShiftModifier, 0, 18, "1"},
        {"Latin-1 letter outside the table", Qt::Key_Eacute, ctrlAlt, 0, std::nullopt, std::nullopt},
        {"named key", Qt::Key_F5, Qt::MetaModifier, 0, 96, std::nullopt},
        {"native keypad key over Qt's", Qt::Key_Plus, ctrlAlt | Qt::KeypadModifier, 0xffab, 69, "+"},
        {"key without a keysym", Qt::Key_VolumeUp, ctrlAlt, 0, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QKeyEvent event(QEvent::KeyPress, c.key, c.modifiers, 0, c.nativeKeysym, 0);
        const std::optional<CompanionKeyEvent> converted = companionKeyEvent(event);
        // Both sides must agree before either is read: past this line and the continue, the event
        // and the expected key code are both present.
        ASSERT_EQ(converted.has_value(), c.keyCode.has_value());
        if (!converted) continue;
        EXPECT_EQ(converted->keyCode, *c.keyCode);
        EXPECT_EQ(converted->charactersIgnoringModifiers, c.characters);
        EXPECT_EQ(converted->control, c.modifiers.testFlag(Qt::ControlModifier));
        EXPECT_EQ(converted->option, c.modifiers.testFlag(Qt::AltModifier));
        EXPECT_EQ(converted->shift, c.modifiers.testFlag(Qt::ShiftModifier));
        EXPECT_EQ(converted->command, c.modifiers.testFlag(Qt::MetaModifier));
        // Stays false even for the keypad row, whose event carries KeypadModifier; there the key
        // code 69 alone tells the keypad's plus apart.
        EXPECT_FALSE(converted->numericPad);
    }
    // Ctrl+Shift+1 records the digit, not the "!" it types.
    const std::optional<CompanionShortcut> digit =
        CompanionShortcut::recording(*companionKeyEvent(QKeyEvent(QEvent::KeyPress, Qt::Key_Exclam, Qt::ControlModifier | Qt::ShiftModifier)));
    ASSERT_TRUE(digit.has_value());
    EXPECT_EQ(digit->displayName(), "Ctrl+Shift+1");
    // Locks, AltGr and both Super keys count as lone modifiers along with the four that a chord
    // can contain.
    for (const int key : {Qt::Key_Shift, Qt::Key_Control, Qt::Key_Alt, Qt::Key_Meta, Qt::Key_Super_L, Qt::Key_Super_R, Qt::Key_AltGr,
                          Qt::Key_CapsLock, Qt::Key_NumLock})
        EXPECT_TRUE(isLoneModifierKey(key)) << key;
    EXPECT_FALSE(isLoneModifierKey(Qt::Key_K));
}

}  // namespace
}  // namespace korvel
