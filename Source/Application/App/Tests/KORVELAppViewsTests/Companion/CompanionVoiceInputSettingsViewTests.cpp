/*
 * Shows the voice input section for one character over a scripted speech driver and checks the
 * language picker, the two toggles and the messages around them. Languages travel from the driver
 * through CompanionVoiceInput to the section, while choices travel from the controls into
 * CompanionPreferences and back through its change notifications. A test sets up the driver and
 * the preferences first and then calls show(), because showing the section is what asks for the
 * languages. Holding the driver's answer back lets a test look at the section while it is still
 * checking.
 */
#include <gtest/gtest.h>

#include "Support/ScriptedVoiceInputDriver.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QTest>
#include <QVBoxLayout>

#include <memory>
#include <string>
#include <vector>

#include "Companion/CompanionPreferences.h"
#include "Companion/CompanionVoiceInput.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Artifacts.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Companion/CompanionVoiceInputSettingsView.h"
#include "Views/Settings/CompanionSheetComponents.h"
#include "Views/Shell/QtMainExecutor.h"
#include "Views/Shell/StyledLabel.h"
#include "Support/TemporaryUserDefaults.h"

namespace korvel {
namespace {

using Model = CompanionVoiceInputSettingsModel;
constexpr auto tarin = KORVELCompanionCharacter::tarin;

class CompanionVoiceInputSettingsViewTest : public ::testing::Test {
public:
    QtMainExecutor executor;
    test::TemporaryFolder folder;
    std::shared_ptr<JSONFileUserDefaults> defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    KORVELAppearanceCoordinator appearance{defaults};
    // With nothing stored yet, "de-DE" is the language in force, which is why the tests find it in
    // the picker without having set it.
    CompanionPreferences preferences{defaults, "de-DE"};
    std::shared_ptr<test::ScriptedVoiceInputDriver> driver = std::make_shared<test::ScriptedVoiceInputDriver>();
    std::shared_ptr<CompanionVoiceInput> input = CompanionVoiceInput::make(executor, driver);
    // Belongs to the widget tree under root, so it is no longer valid after root.reset().
    CompanionVoiceInputSettingsView* view = nullptr;
    std::unique_ptr<KORVELThemedRoot> root;

    ~CompanionVoiceInputSettingsViewTest() override {
        // The section uses the preferences and the input, so it is destroyed before the members
        // and its remaining events are delivered while both still exist.
        root.reset();
        settle();
    }

    // Runs the event loop until the jobs, the loads they start and the redraws they cause are
    // through, however slow the machine.
    static void settle() {
        for (int round = 0; round < 8; ++round) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        // The rounds above return at once when nothing is pending. This short wait gives timers a
        // chance to fire and also delivers deferred deletions.
        QTest::qWait(10);
    }

    // The section for `tarin` in a themed window with a margin, on screen.
    CompanionVoiceInputSettingsView& show() {
        auto* content = new QWidget;
        auto* margins = new QVBoxLayout(content);
        margins->setContentsMargins(20, 20, 20, 20);
        view = new CompanionVoiceInputSettingsView(preferences, tarin, input);
        margins->addWidget(view);
        root = std::make_unique<KORVELThemedRoot>(appearance, true, content);
        // The help texts wrap, so the height needed depends on the width of 560. heightForWidth
        // gives -1 for a layout without such a dependence, and then the size hint decides.
        const int height = root->heightForWidth(560);
        root->resize(560, height > 0 ? height : root->sizeHint().height());
        root->show();
        settle();
        return *view;
    }

    // Pairs the identifier stored with each entry with the name the user reads, in picker order,
    // so that order, names and duplicates are checked in one comparison.
    std::vector<std::pair<std::string, std::string>> entries() const {
        std::vector<std::pair<std::string, std::string>> shown;
        QComboBox* picker = view->languagePicker();
        for (int index = 0; index < picker->count(); ++index)
            shown.emplace_back(picker->itemData(index).toString().toStdString(), picker->itemText(index).toStdString());
        return shown;
    }
    std::string current() const { return view->languagePicker()->currentData().toString().toStdString(); }
};

TEST_F(CompanionVoiceInputSettingsViewTest, ShowsTheCurrentLanguageWhileCheckingThenEveryLanguageOnceByName) {
    driver->holdLocales = true;
    // "en-US" is listed twice and "de-DE", the language in force, is missing. The picker has to
    // drop the one and add the other.
    driver->locales = {"en-US", "fr-FR", "en-US"};
    CompanionVoiceInputSettingsView& section = show();

    EXPECT_EQ(section.languageLabel()->text(), "Speech language");
    EXPECT_EQ(section.languagePicker()->objectName(), "companion-speech-language-tarin");
    EXPECT_EQ(section.languagePicker()->accessibleName(), "Speech language");
    EXPECT_EQ(section.speakVoiceRepliesToggle()->text(), "Speak replies to voice messages");
    EXPECT_EQ(section.speakVoiceRepliesToggle()->objectName(), "companion-speak-voice-replies-tarin");
    EXPECT_EQ(section.showVoiceChatTranscriptToggle()->text(), "Show voice chat transcript");
    EXPECT_EQ(section.showVoiceChatTranscriptToggle()->objectName(), "companion-show-voice-chat-transcript-tarin");
    for (int index = 0; index < 4; ++index) {
        StyledLabel* help = section.helpText(index);
        EXPECT_EQ(help->text().toStdString(), Model::helpTexts[static_cast<std::size_t>(index)]);
        EXPECT_EQ(help->textStyle(), KORVELTextStyle::caption);
        EXPECT_TRUE(help->isVisible());
    }
    EXPECT_EQ(section.helpText(3)->text(),
              "Speech recognition runs on this computer. Audio is not sent to your model or saved. Voice messages send reviewed text "
              "only when you press Send; voice chat sends recognized turns automatically after a pause, using its own conversation "
              "context.");

    EXPECT_EQ(driver->localeQueries, 1);
    EXPECT_TRUE(section.checkingRow()->isVisible());
    EXPECT_EQ(section.checkingRow()->findChild<QLabel*>()->text(), "Checking available speech languages…");
    EXPECT_FALSE(section.unavailableLabel()->isVisible());
    // While the answer is held back, the picker still offers the stored language, so it is not
    // empty and the choice is not lost.
    EXPECT_EQ(entries(), (std::vector<std::pair<std::string, std::string>>{{"de-DE", "German (Germany)"}}));
    EXPECT_EQ(current(), "de-DE");
    test::saveGrab(*root, "speech-language-settings-checking");

    driver->releaseLocales();
    settle();
    // Three entries from four candidates. They follow the identifiers de, en, fr and not the
    // names, by which English would come first.
    EXPECT_EQ(entries(), (std::vector<std::pair<std::string, std::string>>{
                             {"de-DE", "German (Germany)"}, {"en-US", "English (United States)"}, {"fr-FR", "French (France)"}}));
    EXPECT_EQ(current(), "de-DE");
    EXPECT_FALSE(section.checkingRow()->isVisible());
    EXPECT_FALSE(section.unavailableLabel()->isVisible());
    test::saveGrab(*root, "speech-language-settings");

    // The list stays with the input after the section has gone.
    root.reset();
    settle();
    // The input keeps the driver's list as it came, with "en-US" twice; removing duplicates is
    // left to the section.
    EXPECT_EQ(input->availableLocaleIdentifiers(), driver->locales);
}

TEST_F(CompanionVoiceInputSettingsViewTest, WithoutRecognitionOffersOnlyTheCurrentLanguageAndSaysSo) {
    driver->locales = {};
    // No language name exists for this identifier, so the picker falls back to showing the
    // identifier itself.
    preferences.setVoiceLocaleIdentifier("zz-ZZ", tarin);
    CompanionVoiceInputSettingsView& section = show();
    EXPECT_EQ(entries(), (std::vector<std::pair<std::string, std::string>>{{"zz-ZZ", "zz-ZZ"}}));
    EXPECT_FALSE(section.checkingRow()->isVisible());
    ASSERT_TRUE(section.unavailableLabel()->isVisible());
    EXPECT_EQ(section.unavailableLabel()->text(),
              "On-device speech recognition is currently unavailable on this computer. Typed messages remain available.");
    test::saveGrab(*root, "speech-language-settings-unavailable");
}

TEST_F(CompanionVoiceInputSettingsViewTest, HidingEndsAWaitingLoadAndShowingAgainAsksOnceMore) {
    driver->holdLocales = true;
    CompanionVoiceInputSettingsView& section = show();
    // Hidden before the answer is released, so the answer arrives for a load that has already
    // ended. It must be dropped, which leaves the input's list empty and the model still loading.
    root->hide();
    driver->releaseLocales();
    settle();
    EXPECT_TRUE(section.model().isLoading());
    EXPECT_TRUE(input->availableLocaleIdentifiers().empty());

    driver->holdLocales = false;
    root->show();
    settle();
    // One query for each showing: the first answer was dropped, so the second showing cannot rely
    // on it and has to ask again.
    EXPECT_EQ(driver->localeQueries, 2);
    EXPECT_FALSE(section.checkingRow()->isVisible());
    EXPECT_EQ(input->availableLocaleIdentifiers(), driver->locales);
}

TEST_F(CompanionVoiceInputSettingsViewTest, KeyboardChoosesALanguageAndSwitchesBothTogglesThroughThePreferences) {
    driver->locales = {"en-US", "fr-FR"};
    CompanionVoiceInputSettingsView& section = show();
    // The starting values are read and not assumed, so the checks below hold whatever the defaults
    // of the two toggles are.
    const bool speaks = preferences.speaksVoiceReplies(tarin);
    const bool shows = preferences.showsVoiceChatTranscript(tarin);
    root->activateWindow();
    section.languagePicker()->setFocus();
    settle();
    ASSERT_EQ(QApplication::focusWidget(), section.languagePicker());

    // Down moves from "de-DE" to the next entry, "en-US". The preference is checked without
    // settle(), so the control must write it at once.
    QTest::keyClick(section.languagePicker(), Qt::Key_Down);
    EXPECT_EQ(preferences.voiceLocaleIdentifier(tarin), "en-US");
    QTest::keyClick(section.languagePicker(), Qt::Key_Tab);
    // Tab has to lead from the picker to the first toggle and then to the second, so these steps
    // check the focus order as well.
    ASSERT_EQ(QApplication::focusWidget(), section.speakVoiceRepliesToggle());
    QTest::keyClick(section.speakVoiceRepliesToggle(), Qt::Key_Space);
    EXPECT_EQ(preferences.speaksVoiceReplies(tarin), !speaks);
    QTest::keyClick(section.speakVoiceRepliesToggle(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), section.showVoiceChatTranscriptToggle());
    QTest::keyClick(section.showVoiceChatTranscriptToggle(), Qt::Key_Space);
    EXPECT_EQ(preferences.showsVoiceChatTranscript(tarin), !shows);

    // A change made elsewhere redraws the controls on the next turn.
    preferences.setVoiceLocaleIdentifier("fr-FR", tarin);
    preferences.setSpeaksVoiceReplies(speaks, tarin);
    settle();
    EXPECT_EQ(current(), "fr-FR");
    EXPECT_EQ(section.speakVoiceRepliesToggle()->isChecked(), speaks);
    // The transcript toggle was not set again, so it has to keep the value chosen by keyboard
    // while the other two controls are redrawn.
    EXPECT_EQ(section.showVoiceChatTranscriptToggle()->isChecked(), !shows);
}

TEST_F(CompanionVoiceInputSettingsViewTest, ALanguageTooLongToStoreIsNotWrittenAndThePickerReturnsToTheStoredOne) {
    // One identifier of 101 characters, which the preferences refuse. With the stored "de-DE"
    // added, the picker has two entries.
    driver->locales = {std::string(101, 'a')};
    CompanionVoiceInputSettingsView& section = show();
    ASSERT_EQ(section.languagePicker()->count(), 2);
    EXPECT_EQ(current(), "de-DE");
    int heard = 0;
    const ChangeNotifier::Subscription listening = preferences.changes().observe([&] { ++heard; });
    // In identifier order the run of a's comes before "de-DE", so Up is the key that reaches it.
    QTest::keyClick(section.languagePicker(), Qt::Key_Up);
    EXPECT_EQ(heard, 0);
    EXPECT_EQ(preferences.voiceLocaleIdentifier(tarin), "de-DE");
    // Nothing was written and no change was announced, so the picker has to go back by itself;
    // without that it would show a language that is not stored.
    EXPECT_EQ(current(), "de-DE");
}

// The configuration sheet's voice input slot holds this section when the application has a speech
// input, and a titled stand-in under the same identifier when it has none.
TEST_F(CompanionVoiceInputSettingsViewTest, TheSheetsVoiceInputSlotHoldsTheSectionWhenThereIsAnInput) {
    // The factory's widget has no parent here, so the test owns it. It is destroyed before the
    // second one is made, and the two do not exist under the same identifier at once.
    std::unique_ptr<QWidget> filled(makeCompanionVoiceInputSettings(preferences, tarin, input));
    auto* section = dynamic_cast<CompanionVoiceInputSettingsView*>(filled.get());
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(section->languagePicker()->objectName(), "companion-speech-language-tarin");
    filled.reset();
    settle();

    std::unique_ptr<QWidget> empty(makeCompanionVoiceInputSettings(preferences, tarin, nullptr));
    EXPECT_EQ(dynamic_cast<CompanionVoiceInputSettingsView*>(empty.get()), nullptr);
    EXPECT_EQ(empty->objectName(), "companion-speech-language-tarin");
}

}  // namespace
}  // namespace korvel
