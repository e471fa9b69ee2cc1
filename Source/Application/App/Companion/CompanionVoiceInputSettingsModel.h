#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/ChangeNotifier.h"
#include "Foundation/Observed.h"
#include "Foundation/WorkspaceTask.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"

namespace korvel {

class CompanionPreferences;
class CompanionVoiceInput;

// The speech-language and voice chat section of one character's companion settings, without a
// window: the language picker's entries, the two voice toggles, and whether the section is still
// asking the recognition driver which languages it supports.
//
// The picker offers the character's speech locale and every language the voice input holds as
// available, once each, in plain string order, so the current choice is offered even before the
// list has loaded or when recognition does not support it. Writes go straight to the companion
// preferences; a language identifier that is empty or longer than 100 user-perceived characters
// is never written. While shown, the section loads the supported languages once into the voice
// input, where they stay for every other view of it.
//
// Main thread only (the voice input's executor); make it with `make`. The preferences must
// outlive it.
class CompanionVoiceInputSettingsModel final : public std::enable_shared_from_this<CompanionVoiceInputSettingsModel> {
    struct Token {};
    ObservationRegistrar registrar_;  // first: the properties below are its

public:
    static constexpr const char* speechLanguageTitle = "Speech language";
    static constexpr const char* speakVoiceRepliesTitle = "Speak replies to voice messages";
    static constexpr const char* showVoiceChatTranscriptTitle = "Show voice chat transcript";
    static constexpr const char* checkingText = "Checking available speech languages…";
    static constexpr const char* unavailableText =
        "On-device speech recognition is currently unavailable on this computer. Typed messages remain available.";
    static constexpr std::array<const char*, 4> helpTexts{
        "The conversation stays hidden by default during voice chat. Its text transcript is saved to Sessions whether or not you "
        "show it here.",
        "In Messages, tap the microphone to record, then choose Done. Review or edit the text before Send. Replies use the Voice "
        "Profile above.",
        "Use the round waveform button beside the microphone to start voice chat. The round end button finishes it. Pauses are "
        "handled automatically, and spoken replies always use your Voice Profile, regardless of the voice-message toggle above.",
        "Speech recognition runs on this computer. Audio is not sent to your model or saved. Voice messages send reviewed text only "
        "when you press Send; voice chat sends recognized turns automatically after a pause, using its own conversation context."};

    // What the status line under the help texts shows.
    enum class Status { checking, unavailable, none };

    // One entry of the picker: the identifier it stands for and the name it shows.
    struct LocaleOption {
        std::string identifier;
        std::string displayName;
        friend bool operator==(const LocaleOption&, const LocaleOption&) = default;
    };

    static std::shared_ptr<CompanionVoiceInputSettingsModel> make(CompanionPreferences& preferences, KORVELCompanionCharacter character,
                                                                  std::shared_ptr<CompanionVoiceInput> input);
    CompanionVoiceInputSettingsModel(Token, CompanionPreferences& preferences, KORVELCompanionCharacter character,
                                     std::shared_ptr<CompanionVoiceInput> input);
    ~CompanionVoiceInputSettingsModel();
    CompanionVoiceInputSettingsModel(const CompanionVoiceInputSettingsModel&) = delete;
    CompanionVoiceInputSettingsModel& operator=(const CompanionVoiceInputSettingsModel&) = delete;

    ObservationRegistrar& registrar() { return registrar_; }

    // True from the start until the first load has stored its answer.
    Observed<bool> isLoading{registrar_, "isLoading", true};
    // Grows by one at every change the preferences tell, so views redraw the stored values.
    Observed<std::int64_t> preferencesRevision{registrar_, "preferencesRevision"};

    KORVELCompanionCharacter character() const { return character_; }
    CompanionVoiceInput& input() { return *input_; }

    // The identifiers the picker offers (the rule above).
    std::vector<std::string> locales() const;
    // The same, each with its display name in `displayLocale` ("en_US"; empty: the current locale).
    std::vector<LocaleOption> localeOptions(std::string_view displayLocale = {}) const;
    // The name of a BCP 47 identifier ("en-US") in `displayLocale` ("English (United States)"),
    // or the identifier itself when its language has no name there.
    static std::string localeDisplayName(const std::string& identifier, std::string_view displayLocale = {});

    std::string selectedLocaleIdentifier() const;
    // Writes the choice unless CompanionVoiceLocale::isValid refuses it; false when refused.
    bool chooseLocaleIdentifier(const std::string& identifier);
    static bool isWritableLocaleIdentifier(std::string_view identifier);

    bool speaksVoiceReplies() const;
    void setSpeaksVoiceReplies(bool speaks);
    bool showsVoiceChatTranscript() const;
    void setShowsVoiceChatTranscript(bool shows);

    Status status() const;

    // "companion-speech-language-tarin" and the two toggles' identifiers, for this character.
    std::string speechLanguageIdentifier() const;
    std::string speakVoiceRepliesIdentifier() const;
    std::string showVoiceChatTranscriptIdentifier() const;

    // The section came on screen: asks the driver for its languages unless a load runs already.
    void appeared();
    // The section went away: a load still waiting ends without storing anything.
    void disappeared();
    bool isLoadRunning() const { return load_.has_value(); }

private:
    static Task<void> load(std::weak_ptr<CompanionVoiceInputSettingsModel> weak, std::shared_ptr<CompanionVoiceInput> input);
    std::string identifier(std::string_view prefix) const;

    CompanionPreferences& preferences_;
    KORVELCompanionCharacter character_;
    std::shared_ptr<CompanionVoiceInput> input_;
    ChangeNotifier::Subscription preferenceChanges_;
    std::optional<WorkspaceTask> load_;
};

}  // namespace korvel
