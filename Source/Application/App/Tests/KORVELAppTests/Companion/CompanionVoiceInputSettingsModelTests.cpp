/*
 * Tests the settings section for voice input against preferences in a temporary store and a
 * scripted speech driver. The pieces form a chain: the driver answers the input, and the model
 * combines the input's language list with one character's preferences. A load begins when the
 * section appears, asks the driver and stores the answer in the input, so models built on the same
 * input share the list. State is read and changed in jobs on one test executor, and a test that
 * needs a load to move on checks the result in a later job.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Companion/CompanionPreferences.h"
#include "Companion/CompanionVoiceInput.h"
#include "Companion/CompanionVoiceInputSettingsModel.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "Support/Driving.h"
#include "Support/ScriptedVoiceInputDriver.h"
#include "Support/TemporaryUserDefaults.h"

namespace korvel {

namespace {

using Model = CompanionVoiceInputSettingsModel;
using Status = Model::Status;
constexpr auto tarin = KORVELCompanionCharacter::tarin;

// A driver whose language query fails.
class FailingLanguagesDriver final : public CompanionVoiceInputDriving {
public:
    Task<std::vector<std::string>> supportedLocaleIdentifiers() override {
        throw std::runtime_error("recognition service gone");
        // Never reached, but it makes the function a coroutine, so the exception comes out through
        // the Task. Without it the call itself would throw before there was a Task to await.
        co_return std::vector<std::string>{};
    }
    Task<void> start(std::string, Events) override { co_return; }
    Task<void> finish() override { co_return; }
    void cancel() override {}
};

class CompanionVoiceInputSettingsModelTest : public ::testing::Test {
public:
    // Runs the step as a job on the main executor and hands back its result. Steps capture locals
    // by reference, so they must be done before this returns.
    template <class F>
    auto onMain(F step) {
        return test::runAsJob(main, step);
    }

    TestExecutor main;
    // de-DE is the language a character has until one is chosen for it: models for tarin and oska
    // both show it below without a setter call.
    CompanionPreferences preferences{test::temporaryUserDefaults(), "de-DE"};
    std::shared_ptr<test::ScriptedVoiceInputDriver> driver = std::make_shared<test::ScriptedVoiceInputDriver>();
    std::shared_ptr<CompanionVoiceInput> input;
    std::shared_ptr<Model> model;

    CompanionVoiceInputSettingsModelTest() {
        onMain([&] {
            input = CompanionVoiceInput::make(main, driver);
            model = Model::make(preferences, tarin, input);
        });
    }
    // This body runs before the members are destroyed, so the executor, the preferences and the
    // driver still exist while the model and then the input are released in a job.
    ~CompanionVoiceInputSettingsModelTest() override {
        onMain([&] {
            model.reset();
            input.reset();
        });
    }
};

TEST_F(CompanionVoiceInputSettingsModelTest, OffersTheCurrentLocaleAndTheAvailableOnesOnceEachInStringOrder) {
    struct Case {
        std::string current;
        std::vector<std::string> available;
        std::vector<std::string> offered;
    };
    // The current language is offered even when the driver does not list it, as with xx-YY, so the
    // selection can always be shown. A repeated en-US is offered once.
    const std::vector<Case> cases = {
        {"de-DE", {}, {"de-DE"}},
        {"de-DE", {"en-US", "fr-FR", "en-US"}, {"de-DE", "en-US", "fr-FR"}},
        {"xx-YY", {"fr-FR", "en-US"}, {"en-US", "fr-FR", "xx-YY"}},
        {"en-US", {"fr-FR", "en-US"}, {"en-US", "fr-FR"}},
        // Plain string order: upper case before lower case.
        {"en-us", {"en-US", "en-GB"}, {"en-GB", "en-US", "en-us"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.current);
        onMain([&] {
            preferences.setVoiceLocaleIdentifier(c.current, tarin);
            // Writes the list straight into the input without a load, so locales() has to follow
            // the two stored values as they are now.
            input->availableLocaleIdentifiers.set(c.available);
            EXPECT_EQ(model->locales(), c.offered);
        });
    }
}

TEST_F(CompanionVoiceInputSettingsModelTest, NamesLocalesInTheDisplayLocaleOrShowsTheIdentifierWhenItsLanguageHasNone) {
    struct Case {
        std::string identifier;
        std::string displayLocale;
        std::string name;
    };
    // The display locale decides the language of the name: de-DE reads Deutsch under de_DE but
    // German under en_US further down. Unknown languages, malformed tags and the empty string come
    // back unchanged instead of failing.
    const std::vector<Case> cases = {
        {"en-US", "en_US", "English (United States)"},
        {"fr-FR", "en_US", "French (France)"},
        {"de-DE", "de_DE", "Deutsch (Deutschland)"},
        {"zz-ZZ", "en_US", "zz-ZZ"},
        {"qaa", "en_US", "qaa"},
        {"not a tag!", "en_US", "not a tag!"},
        {"", "en_US", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier);
        EXPECT_EQ(Model::localeDisplayName(c.identifier, c.displayLocale), c.name);
    }
    onMain([&] {
        input->availableLocaleIdentifiers.set({"zz-ZZ", "en-US"});
        // Options are ordered by identifier and not by name: German stands before English because
        // de-DE sorts before en-US.
        const std::vector<Model::LocaleOption> expected = {
            {"de-DE", "German (Germany)"}, {"en-US", "English (United States)"}, {"zz-ZZ", "zz-ZZ"}};
        EXPECT_EQ(model->localeOptions("en_US"), expected);
    });
}

TEST_F(CompanionVoiceInputSettingsModelTest, WritesALanguageOfOneToAHundredBytesWithoutSpacesAndRefusesTheRest) {
    // Each "e" with a combining acute is one character of three bytes: 100 of them are 300 bytes,
    // which a System Settings backup would refuse.
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += "e\u0301";
    // U+00E9 takes two bytes in UTF-8, so fifty of them make exactly 100 bytes and pass, while 101
    // plain letters are one byte too many.
    std::string fiftyAccents;
    for (int i = 0; i < 50; ++i) fiftyAccents += "\u00E9";
    struct Case {
        std::string identifier;
        bool written;
    };
    const std::vector<Case> cases = {{"", false}, {hundred, false}, {std::string(101, 'a'), false}, {"en US", false},
                                     {"en-US\n", false}, {fiftyAccents, true}, {std::string(100, 'a'), true}, {"fr-FR", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier.size());
        onMain([&] {
            // Goes back to a value that no case uses, and does so before the observer is attached.
            // The reset is therefore not counted, and a refused choice has a known value to leave
            // in place.
            preferences.setVoiceLocaleIdentifier("de-DE", tarin);
            int heard = 0;
            const ChangeNotifier::Subscription listening = preferences.changes().observe([&] { ++heard; });
            EXPECT_EQ(model->chooseLocaleIdentifier(c.identifier), c.written);
            EXPECT_EQ(preferences.voiceLocaleIdentifier(tarin), c.written ? c.identifier : "de-DE");
            EXPECT_EQ(model->selectedLocaleIdentifier(), preferences.voiceLocaleIdentifier(tarin));
            EXPECT_EQ(heard, c.written ? 1 : 0);
        });
    }
}

TEST_F(CompanionVoiceInputSettingsModelTest, TogglesReadAndWriteTheCharactersOwnPreferencesAndEveryChangeIsHeard) {
    onMain([&] {
        // Later values are the negation of these, so each setter really changes something whatever
        // the defaults are.
        const bool speaks = preferences.speaksVoiceReplies(tarin);
        const bool shows = preferences.showsVoiceChatTranscript(tarin);
        EXPECT_EQ(model->speaksVoiceReplies(), speaks);
        EXPECT_EQ(model->showsVoiceChatTranscript(), shows);
        const std::int64_t before = model->preferencesRevision();

        model->setSpeaksVoiceReplies(!speaks);
        model->setShowsVoiceChatTranscript(!shows);
        EXPECT_EQ(preferences.speaksVoiceReplies(tarin), !speaks);
        EXPECT_EQ(preferences.showsVoiceChatTranscript(tarin), !shows);
        // The other characters are compared with tarin's starting values, which works because a
        // fresh store gives them the same defaults. A write that ignored the character would show
        // here.
        EXPECT_EQ(preferences.speaksVoiceReplies(KORVELCompanionCharacter::oska), speaks);
        EXPECT_EQ(preferences.showsVoiceChatTranscript(KORVELCompanionCharacter::korvel), shows);

        // A change made elsewhere reaches the section too.
        preferences.setSpeaksVoiceReplies(speaks, tarin);
        EXPECT_EQ(model->speaksVoiceReplies(), speaks);
        // Three changes since the revision was taken, two through the model and one directly on
        // the preferences, each raising it by one.
        EXPECT_EQ(model->preferencesRevision(), before + 3);
    });
    EXPECT_EQ(model->speechLanguageIdentifier(), "companion-speech-language-tarin");
    EXPECT_EQ(model->speakVoiceRepliesIdentifier(), "companion-speak-voice-replies-tarin");
    EXPECT_EQ(model->showVoiceChatTranscriptIdentifier(), "companion-show-voice-chat-transcript-tarin");
}

TEST_F(CompanionVoiceInputSettingsModelTest, ShowingLoadsTheLanguagesIntoTheInputWhereTheyOutliveTheSection) {
    driver->holdLocales = true;
    driver->locales = {"en-US", "fr-FR", "en-US"};
    // Loading is reported from the start, before the driver has been asked, so a new section shows
    // checking and not an empty result.
    EXPECT_TRUE(onMain([&] { return model->isLoading(); }));
    EXPECT_EQ(onMain([&] { return model->status(); }), Status::checking);
    onMain([&] {
        // The second call comes while the first query is still held and must not send another one.
        model->appeared();
        model->appeared();
    });
    EXPECT_EQ(driver->localeQueries, 1);
    EXPECT_EQ(onMain([&] { return model->status(); }), Status::checking);

    // Release and check are separate jobs, so the waiting load can resume and store its answer in
    // between.
    onMain([&] { driver->releaseLocales(); });
    onMain([&] {
        EXPECT_FALSE(model->isLoading());
        EXPECT_FALSE(model->isLoadRunning());
        EXPECT_EQ(model->status(), Status::none);
        // The input keeps the answer as given, with en-US twice. Duplicates are dropped when
        // locales() builds its list.
        EXPECT_EQ(input->availableLocaleIdentifiers(), driver->locales);
        EXPECT_EQ(model->locales(), (std::vector<std::string>{"de-DE", "en-US", "fr-FR"}));
        model.reset();
    });
    // Another section of the same input sees the list at once.
    onMain([&] {
        EXPECT_EQ(input->availableLocaleIdentifiers(), driver->locales);
        model = Model::make(preferences, KORVELCompanionCharacter::oska, input);
        EXPECT_EQ(model->locales(), (std::vector<std::string>{"de-DE", "en-US", "fr-FR"}));
    });
}

TEST_F(CompanionVoiceInputSettingsModelTest, ALoadEndedByLeavingStoresNothingAndAnEmptyAnswerShowsRecognitionUnavailable) {
    driver->holdLocales = true;
    onMain([&] {
        // Marks an earlier answer: a load that stored its result after being left would replace
        // it.
        input->availableLocaleIdentifiers.set({"it-IT"});
        model->appeared();
        model->disappeared();
        driver->releaseLocales();
    });
    onMain([&] {
        // Leaving puts the model back to waiting, not to unavailable, so the next appearance can
        // start a fresh load.
        EXPECT_TRUE(model->isLoading());
        EXPECT_EQ(input->availableLocaleIdentifiers(), (std::vector<std::string>{"it-IT"}));
    });

    // Gone while the driver is still answering: the answer lands nowhere.
    onMain([&] {
        model->appeared();
        model.reset();
        driver->releaseLocales();
    });
    EXPECT_EQ(onMain([&] { return input->availableLocaleIdentifiers(); }), (std::vector<std::string>{"it-IT"}));

    // The driver now answers at once with an empty list. That is a real answer, so it replaces
    // it-IT and leaves just the chosen de-DE on offer.
    driver->holdLocales = false;
    driver->locales = {};
    onMain([&] {
        model = Model::make(preferences, tarin, input);
        model->appeared();
    });
    onMain([&] {
        EXPECT_EQ(model->status(), Status::unavailable);
        EXPECT_EQ(model->locales(), (std::vector<std::string>{"de-DE"}));
    });
}

TEST_F(CompanionVoiceInputSettingsModelTest, ADriverThatCannotAnswerEndsTheLoadAsUnavailable) {
    onMain([&] {
        model.reset();
        input = CompanionVoiceInput::make(main, std::make_shared<FailingLanguagesDriver>());
        model = Model::make(preferences, tarin, input);
        model->appeared();
    });
    onMain([&] {
        // An error has to end the loading state as well, or the section would keep checking. It
        // looks the same as an empty answer.
        EXPECT_FALSE(model->isLoading());
        EXPECT_EQ(model->status(), Status::unavailable);
    });
}

}  // namespace

}  // namespace korvel
