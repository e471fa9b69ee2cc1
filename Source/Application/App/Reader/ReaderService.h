#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/ChangeNotifier.h"
#include "Foundation/Observed.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/Async/Executor.h"
#include "Reader/ReaderActivity.h"
#include "Reader/ReaderPlaybackCompletion.h"
#include "Reader/ReaderPlaybackSettings.h"
#include "Reader/ReaderSpeechDriving.h"
#include "Reader/ReaderSpeechProgress.h"
#include "Reader/ReaderVoice.h"
#include "Reader/ReaderVoiceAvailability.h"
#include "Reader/ReaderVoiceCatalog.h"
#include "Reader/ReaderVoiceProfile.h"

namespace korvel {

class UserDefaults;

// The Reader: reads texts aloud through a speech driver, keeps the installed voices, the user's
// voice, rate, pitch and volume (written to the user defaults on every assignment) and the saved
// voice profiles. The application has one. Bound to the main executor: build it, call it and
// release it there. Its properties are observable on its own registrar (`registrar()`), and
// `changes()` tells after any of them changed.
//
// The members views call are virtual so that views' tests can stand a scripted Reader in its
// place.
class ReaderService {
public:
    struct Dependencies {
        std::shared_ptr<ReaderSpeechDriving> driver;
        // Every Reader key lives here.
        std::shared_ptr<UserDefaults> userDefaults;
        // The locale whose language picks the recommended voice, such as "en_US".
        std::string localeIdentifier;
        // Tells when the installed voices may have changed; callbacks from any thread.
        std::shared_ptr<ReaderVoiceAvailabilityNotifier> voiceAvailability;
    };

    static constexpr const char* voiceIdentifierKey = "reader.voiceIdentifier";
    static constexpr const char* rateKey = "reader.rate";
    static constexpr const char* pitchKey = "reader.pitch";
    static constexpr const char* volumeKey = "reader.volume";
    static constexpr const char* voiceProfilesKey = "reader.voiceProfiles.v1";

    static constexpr float defaultRate = 0.5F, minimumRate = 0.1F, maximumRate = 1.0F;
    static constexpr float defaultPitch = 1.0F, minimumPitch = 0.5F, maximumPitch = 2.0F;
    static constexpr float defaultVolume = 1.0F, minimumVolume = 0.0F, maximumVolume = 1.0F;
    // Voice-availability notifications arriving within this time after the first fold into one
    // catalogue rebuild.
    static constexpr std::chrono::milliseconds voiceCatalogRefreshDelay{100};

    // Restores the settings (clamped, never written back) and the profiles, becomes the driver's
    // delegate, subscribes to voice changes and builds the catalogue; on a first start (no voice
    // identifier ever stored) it then chooses and saves the recommended voice, or "" without
    // voices. Cannot fail.
    ReaderService(Executor& mainExecutor, Dependencies dependencies);
    virtual ~ReaderService();
    ReaderService(const ReaderService&) = delete;
    ReaderService& operator=(const ReaderService&) = delete;

    // The Reader the application runs until it can speak: the current locale, and a driver
    // without voices that fails every utterance.
    static std::shared_ptr<ReaderService> makeWithoutSpeech(Executor& mainExecutor, std::shared_ptr<UserDefaults> userDefaults);

    ObservationRegistrar& registrar() { return registrar_; }
    ChangeNotifier& changes() { return changes_; }

    // ---- Playback ----
    // The settings one reading keeps from its start, opaque to callers.
    using PlaybackSettings = ReaderPlaybackSettings;

    virtual ReaderActivity activity() const;
    // The source whose reading is paused; it is then the activity's source.
    const std::optional<std::string>& pausedSourceID() const { return pausedSourceID_(); }
    // How the most recent reading ended; none until one has.
    const std::optional<ReaderPlaybackCompletion>& lastPlaybackCompletion() const { return lastPlaybackCompletion_(); }
    // The speech cues of every reading but previews.
    ReaderSpeechProgress& speechProgress() { return speechProgress_; }
    // Called with the source of a reading about to replace the current one, before that one is
    // stopped; not observed.
    std::function<void(const std::string& sourceID)> willStartPlayback;

    // Reads the text with the current settings, in chunks of at most 800 characters, after
    // stopping the current reading (interrupted). Text that is blank once prepared for speech
    // changes nothing.
    virtual void start(const std::string& sourceID, const std::string& text, bool isPreview);
    // Stops reading that source when it is active; otherwise reads it (a streaming text is
    // followed as it grows) with `settings`, or the current settings as each chunk is spoken.
    // Whitespace-only text does nothing.
    virtual void toggleMessage(const std::string& sourceID, const std::string& text, bool isStreaming);
    void toggleMessage(const std::string& sourceID, const std::string& text, bool isStreaming, std::optional<PlaybackSettings> settings);
    // As above for a finished text, with a voice profile's settings (`playbackSettings`).
    void toggleMessage(const std::string& sourceID, const std::string& text, const std::optional<UUID>& voiceProfileID);
    // The profile's voice, rate, pitch and volume while its voice is installed; otherwise (no
    // profile, an unknown one or its voice gone) all four current settings.
    PlaybackSettings playbackSettings(const std::optional<UUID>& voiceProfileID) const;
    // The whole text so far of a reply that may be followed. Text that extends what was seen is
    // spoken piece by piece; text that does not stops the reading (interrupted). Nothing for a
    // source not followed.
    virtual void observeMessageUpdate(const std::string& sourceID, const std::string& text, bool isStreaming);
    // Pauses the active source at once (also while it waits for text): true when it is now
    // paused, false for another source or when the driver refused.
    bool pause(const std::string& sourceID);
    // True when the paused source goes on; false when it is not the one paused or the driver
    // refused (it then stays paused).
    bool resume(const std::string& sourceID);
    // Ends the current reading with `outcome` and returns to idle; harmless when idle.
    virtual void stop(ReaderPlaybackOutcome outcome);
    // Stops, as interrupted, a reading whose speech the driver lost while the application was in
    // the background; a paused reading stays.
    virtual void recoverAfterApplicationActivation();
    // "Paused", "Waiting for more text", "Reading as response arrives" or "Speaking N of M" while
    // that source is active; none otherwise.
    virtual std::optional<std::string> progressLabel(const std::string& sourceID) const;

    // ---- Voice profile preview ----
    // "voice-profile-editor-preview-" and the editor's identifier.
    static std::string voiceProfilePreviewSourceID(const UUID& editorID);
    // This editor's sample is being spoken (not idle, not waiting).
    virtual bool isVoiceProfilePreviewActive(const UUID& editorID) const;
    // Reads the sample sentence as a preview with exactly the draft's voice (no other may stand
    // in), rate, pitch and volume; the Reader's own settings stay. Throws
    // ReaderVoiceProfilePreviewError, before anything changes: voice input running, another
    // reading active (this editor's own sample restarts), the voice not installed, a value not
    // finite or out of range, in that order.
    virtual void startVoiceProfilePreview(const UUID& editorID, const std::string& voiceIdentifier, float rate, float pitch, float volume,
                                          bool voiceInputActive);

    // ---- Voices ----
    const ReaderVoiceCatalog& voiceCatalog() const { return voiceCatalog_(); }
    // The installed voices in catalogue order.
    virtual std::vector<ReaderVoice> voices() const { return voiceCatalog().voices; }
    const std::string& localeIdentifier() const { return localeIdentifier_; }
    // The selected voice when it is installed.
    std::optional<ReaderVoice> selectedVoice() const;
    // A voice is selected but not installed (an empty selection is no fallback).
    bool isUsingFallbackVoice() const;
    // The selected voice, else the recommended one, else none.
    std::optional<ReaderVoice> effectiveVoice() const;
    // The one-line status of the voice in use, for the Reader settings.
    std::string voiceStatus() const;
    // Rebuilds the catalogue from the driver's voices now, cancelling a pending delayed rebuild;
    // an equal catalogue is not republished.
    void refreshVoiceCatalog();

    // ---- Settings ----
    // Every assignment is saved at once, an equal value too (observers hear only changes). Rate,
    // pitch and volume are clamped into their ranges first; a value that is not a number keeps
    // the old one and saves nothing.
    virtual std::string selectedVoiceIdentifier() const { return selectedVoiceIdentifier_(); }
    virtual void setSelectedVoiceIdentifier(const std::string& identifier);
    virtual float rate() const { return rate_(); }
    virtual void setRate(float value);
    virtual float pitch() const { return pitch_(); }
    virtual void setPitch(float value);
    virtual float volume() const { return volume_(); }
    virtual void setVolume(float value);
    // The recommended voice (or ""), rate 0.5, pitch 1 and volume 1, each saved; with
    // `clearProfiles` also no profile key, no profile and no storage warning.
    virtual void resetPreferences(bool clearProfiles);

    // ---- Voice profiles ----
    // Every operation validates before it stores; a thrown ReaderVoiceProfileError leaves the
    // profiles, the settings and the user defaults as they were.

    // In the user's order.
    const std::vector<ReaderVoiceProfile>& storedVoiceProfiles() const { return storedVoiceProfiles_(); }
    // Sorted by name (the standard comparison, ties in stored order), as the settings list them.
    virtual std::vector<ReaderVoiceProfile> voiceProfiles() const;
    // Set when the saved profiles could not be read at start-up; cleared by the next store.
    const std::optional<std::string>& voiceProfileStorageWarning() const { return voiceProfileStorageWarning_(); }

    // The effective voice with the current rate, pitch and volume under a new identifier and the
    // trimmed name, appended.
    virtual ReaderVoiceProfile saveCurrentProfile(std::string_view name);
    // Validates and stores a whole list; every change of the list comes through here.
    virtual void replaceVoiceProfiles(const std::vector<ReaderVoiceProfile>& profiles);
    // Assigns the profile's voice, rate, pitch and volume, in that order, installed or not.
    virtual void applyVoiceProfile(const UUID& id);
    virtual void renameVoiceProfile(const UUID& id, std::string_view name);
    // Stores the editor's result in place of the profile it opened, unless the stored profile
    // changed meanwhile; a new voice must be installed, the opened one may stay.
    virtual ReaderVoiceProfile updateVoiceProfile(const ReaderVoiceProfile& edited, const ReaderVoiceProfile& opened);
    virtual void deleteVoiceProfile(const UUID& id);

    bool voiceProfileMatchesCurrentSettings(const ReaderVoiceProfile& profile) const;
    // The notice under a companion's voice choice: none, a missing profile, or its voice missing.
    std::optional<std::string> voiceProfilePlaybackIssue(const std::optional<UUID>& profileID) const;
    // "<name> — <language> — <quality>" for an installed voice.
    std::string voiceDescription(const ReaderVoiceProfile& profile) const;

private:
    class DriverDelegate;

    // A streaming reply being followed: the whole text seen so far and what of it is not yet
    // taken for speech.
    struct StreamingFollow {
        std::string sourceID;
        std::string observedText;
        std::string pendingText;
        bool isStreaming = true;
    };

    PlaybackSettings currentReaderSettings() const;
    void beginReading(const std::string& sourceID, const std::string& text, std::optional<PlaybackSettings> settings, bool isPreview);
    void startFollowing(const std::string& sourceID, const std::string& text, std::optional<PlaybackSettings> settings);
    void speakNextStreamingChunkOrWait();
    void speakCurrentChunk();
    void recordCompletion(ReaderPlaybackOutcome outcome);
    void publishSpeechCue(ReaderSpeechCue::Kind kind);

    void assignSetting(Observed<float>& setting, const char* key, float value, float minimum, float maximum);
    void writeSetting(const char* key, float value);
    void loadVoiceProfiles();
    void scheduleVoiceCatalogRefresh();
    const ReaderVoiceProfile* storedProfile(const UUID& id) const;

    void driverEvent(ReaderSpeechDriving& driver, const UUID& utteranceID, const ReaderSpeechDriverEvent& event);
    void driverDidFinish(ReaderSpeechDriving& driver, const UUID& utteranceID, bool successfully);

    Executor& main_;
    ObservationRegistrar registrar_;
    ChangeNotifier changes_;
    ObservationRegistrar::Subscription changesBridge_;

    // Playback.
    Observed<ReaderActivity> activity_{registrar_, "activity"};
    Observed<std::optional<std::string>> pausedSourceID_{registrar_, "pausedSourceID"};
    Observed<std::optional<ReaderPlaybackCompletion>> lastPlaybackCompletion_{registrar_, "lastPlaybackCompletion"};
    ReaderSpeechProgress speechProgress_;
    std::uint64_t playbackCompletionRevision_ = 0;
    std::vector<std::string> chunks_;
    int currentChunkIndex_ = 0;
    std::optional<UUID> currentUtteranceID_;
    // Equals the current utterance once the driver reported it started.
    std::optional<UUID> startedSpeechUtteranceID_;
    float currentSpeechRate_ = defaultRate;
    // Fixed for the whole reading; none: each chunk takes the current settings.
    std::optional<PlaybackSettings> playbackSettings_;
    std::optional<StreamingFollow> streamingFollow_;
    // The driver holds a pause the Reader asked for.
    bool driverPauseRequested_ = false;

    std::shared_ptr<ReaderSpeechDriving> driver_;
    std::shared_ptr<UserDefaults> userDefaults_;
    std::string localeIdentifier_;
    std::shared_ptr<ReaderVoiceAvailabilityNotifier> voiceAvailability_;
    std::shared_ptr<DriverDelegate> driverDelegate_;

    // Voices.
    Observed<ReaderVoiceCatalog> voiceCatalog_{registrar_, "voiceCatalog"};
    std::unique_ptr<ReaderVoiceAvailabilityObservation> voiceAvailabilityObservation_;
    TimerHandle voiceCatalogRefresh_;
    // Held by the pending refresh weakly, so that it finds no service once this one is gone.
    std::shared_ptr<ReaderService*> self_;

    // Settings.
    Observed<std::string> selectedVoiceIdentifier_{registrar_, "selectedVoiceIdentifier"};
    Observed<float> rate_{registrar_, "rate", defaultRate};
    Observed<float> pitch_{registrar_, "pitch", defaultPitch};
    Observed<float> volume_{registrar_, "volume", defaultVolume};

    // Profiles.
    Observed<std::vector<ReaderVoiceProfile>> storedVoiceProfiles_{registrar_, "storedVoiceProfiles"};
    Observed<std::optional<std::string>> voiceProfileStorageWarning_{registrar_, "voiceProfileStorageWarning"};
};

}  // namespace korvel
