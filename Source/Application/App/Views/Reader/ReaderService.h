#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Application/ChangeNotifier.h"
#include "Application/Reader/ReaderVoice.h"
#include "Application/Reader/ReaderVoiceProfile.h"

namespace korvel {

class UserDefaults;

// How a reading ended.
enum class ReaderPlaybackOutcome { finished, interrupted, failed };

// What the reader is doing: speaking a source (a chunk of a count, maybe a voice preview),
// waiting for more streamed text of a source, or nothing.
struct ReaderActivity {
    enum class Kind { idle, speaking, waitingForMoreText };

    Kind kind = Kind::idle;
    // Empty while idle.
    std::string sourceID;
    int currentChunk = 0;
    int totalChunks = 0;
    bool isPreview = false;

    static ReaderActivity idle() { return {}; }
    static ReaderActivity speaking(std::string sourceID, int currentChunk, int totalChunks, bool isPreview) {
        return {Kind::speaking, std::move(sourceID), currentChunk, totalChunks, isPreview};
    }
    static ReaderActivity waitingForMoreText(std::string sourceID) { return {Kind::waitingForMoreText, std::move(sourceID), 0, 0, false}; }

    friend bool operator==(const ReaderActivity&, const ReaderActivity&) = default;
};

// The speech reader as the views use it: its activity, following and stopping a reading, and the
// status text of a message being read. Sources are the texts that name what is read (a turn's
// upper-case UUID, the companion greeting's source). The application has one reader; until speech
// exists it is the idle reader, which never reads. Main thread only.
class ReaderService {
public:
    virtual ~ReaderService() = default;

    virtual ReaderActivity activity() const = 0;

    // Called with the source just before the reader starts speaking a text.
    std::function<void(const std::string& sourceID)> willStartPlayback;

    // Follows a streaming text of the source being read; nothing for a source it does not follow.
    virtual void observeMessageUpdate(const std::string& sourceID, const std::string& text, bool isStreaming) = 0;
    // Ends the current reading with `outcome` and returns to idle; harmless when idle.
    virtual void stop(ReaderPlaybackOutcome outcome) = 0;
    // Stops a reading the speech engine no longer speaks, as interrupted.
    virtual void recoverAfterApplicationActivation() = 0;
    // "Paused", "Waiting for more text", "Reading as response arrives" or "Speaking N of M" while
    // that source is active; none otherwise.
    virtual std::optional<std::string> progressLabel(const std::string& sourceID) const = 0;
    // Stops reading that source when it is active; otherwise starts reading (or following) it.
    // Whitespace-only text does nothing.
    virtual void toggleMessage(const std::string& sourceID, const std::string& text, bool isStreaming) = 0;

    // ---- Reader preferences ----
    // The voice, rate, pitch and volume readings use, and the saved voice profiles, in the
    // preference store under "reader.voiceIdentifier", "reader.rate", "reader.pitch",
    // "reader.volume" and "reader.voiceProfiles.v1" (a JSON array of profiles). Unset or unreadable
    // values read as the defaults: no voice chosen, rate 0.5, pitch 1 and volume 1, no profiles.
    static constexpr const char* voiceIdentifierKey = "reader.voiceIdentifier";
    static constexpr const char* rateKey = "reader.rate";
    static constexpr const char* pitchKey = "reader.pitch";
    static constexpr const char* volumeKey = "reader.volume";
    static constexpr const char* voiceProfilesKey = "reader.voiceProfiles.v1";

    // The store the preferences live in; the standard user defaults unless set.
    void setPreferenceStore(std::shared_ptr<UserDefaults> store) { preferences_ = std::move(store); }
    // The voices of this computer's speech synthesiser; none until speech exists, unless set.
    virtual std::vector<ReaderVoice> voices() const { return voices_; }
    void setVoices(std::vector<ReaderVoice> voices) { voices_ = std::move(voices); }

    virtual std::string selectedVoiceIdentifier() const;
    virtual void setSelectedVoiceIdentifier(const std::string& identifier);
    virtual float rate() const;
    virtual void setRate(float value);
    virtual float pitch() const;
    virtual void setPitch(float value);
    virtual float volume() const;
    virtual void setVolume(float value);

    virtual std::vector<ReaderVoiceProfile> voiceProfiles() const;
    // Validates the list with the voice-profile policy (its error passes through, nothing
    // stored), then stores it.
    virtual void replaceVoiceProfiles(const std::vector<ReaderVoiceProfile>& profiles);
    // Back to the default voice, rate, pitch and volume; the profiles go too when asked.
    virtual void resetPreferences(bool clearProfiles);

    // Told after the activity changed.
    ChangeNotifier& changes() { return changes_; }

    // The reader that never reads: idle for ever, every call harmless.
    static std::shared_ptr<ReaderService> makeIdle();

private:
    UserDefaults& preferences() const;
    float storedFloat(const char* key, float fallback) const;
    void storeFloat(const char* key, float value);

    ChangeNotifier changes_;
    std::shared_ptr<UserDefaults> preferences_;
    std::vector<ReaderVoice> voices_;
};

}  // namespace korvel
