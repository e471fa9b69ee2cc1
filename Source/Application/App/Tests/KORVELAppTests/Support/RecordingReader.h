/*
 * Puts a logging layer over a working ReaderService, so a test sees both the real effect of a call
 * and a line saying that it was made. Each override builds its line, opens a `Nested` guard with
 * it and then forwards to the base class, so the line is in `calls` before the work begins. The
 * guards share `depth_`, which lets the outermost call write and keeps silent the overrides that
 * the base reaches while serving it. Speech goes through the same scripted driver that the test
 * holds, and profiles come from the base class's own stored list.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Reader/ReaderService.h"
#include "Support/RecordingUserDefaults.h"
#include "Support/ScriptedReaderSpeechDriver.h"

namespace korvel::test {

namespace readerscript {
inline const ReaderVoice ava{"voice.ava", "Ava", "en-US", ReaderVoiceQuality::premium};
inline const ReaderVoice evan{"voice.evan", "Evan", "en-GB", ReaderVoiceQuality::enhanced};
inline const ReaderVoice zoe{"voice.zoe", "Zoe", "en-US", ReaderVoiceQuality::standard};
inline const ReaderVoice karen{"voice.karen", "Karen", "en-AU", ReaderVoiceQuality::standard};
}  // namespace readerscript

// A real Reader over a scripted speech driver (the test says when an utterance starts and how it
// ends) and a real profile list, that writes down the calls the settings make of it, as
// "start <source> | <text> | preview", "stop interrupted", "resetPreferences false",
// "applyVoiceProfile <name>", "deleteVoiceProfile <name>", "saveCurrentProfile <name>",
// "renameVoiceProfile <name> -> <new name>", "updateVoiceProfile <name>" and
// "startVoiceProfilePreview <voice>". Calls the Reader makes of itself are not written down.
class RecordingReader final : public ReaderService {
public:
    // The base class is initialised before `driver_`, so `driver` is copied into the dependencies
    // first and moved from afterwards. The null last dependency means that no voice notifier is
    // attached; `install` refreshes the catalogue by a direct call instead.
    RecordingReader(Executor& main, std::shared_ptr<ScriptedReaderSpeechDriver> driver, std::shared_ptr<UserDefaults> defaults)
        : ReaderService(main, Dependencies{driver, std::move(defaults), "en_US", nullptr}), driver_(std::move(driver)) {}

    std::vector<std::string> calls;

    ScriptedReaderSpeechDriver& driver() { return *driver_; }
    // Installs exactly these voices and rebuilds the catalogue.
    void install(std::vector<ReaderVoice> voices) {
        // The driver needs its new voices before the refresh, or the catalogue would be rebuilt
        // from the former list.
        driver_->installedVoices = std::move(voices);
        refreshVoiceCatalog();
    }

    void start(const std::string& sourceID, const std::string& text, bool isPreview) override {
        Nested nested(*this, "start " + sourceID + " | " + text + (isPreview ? " | preview" : ""));
        ReaderService::start(sourceID, text, isPreview);
    }
    void stop(ReaderPlaybackOutcome outcome) override {
        // Indexed by the numeric value of the outcome, so the order here has to match the enum:
        // value 1 gives "stop interrupted". A further outcome needs its own entry, or the index
        // runs past the array.
        static constexpr const char* outcomes[] = {"finished", "interrupted", "failed"};
        Nested nested(*this, std::string("stop ") + outcomes[static_cast<int>(outcome)]);
        ReaderService::stop(outcome);
    }
    void resetPreferences(bool clearProfiles) override {
        Nested nested(*this, std::string("resetPreferences ") + (clearProfiles ? "true" : "false"));
        ReaderService::resetPreferences(clearProfiles);
    }
    ReaderVoiceProfile saveCurrentProfile(std::string_view name) override {
        Nested nested(*this, "saveCurrentProfile " + std::string(name));
        return ReaderService::saveCurrentProfile(name);
    }
    void applyVoiceProfile(const UUID& id) override {
        Nested nested(*this, "applyVoiceProfile " + nameOf(id));
        ReaderService::applyVoiceProfile(id);
    }
    void renameVoiceProfile(const UUID& id, std::string_view name) override {
        // The line is built before the base renames anything, so `nameOf` still finds the old name
        // for the left of the arrow.
        Nested nested(*this, "renameVoiceProfile " + nameOf(id) + " -> " + std::string(name));
        ReaderService::renameVoiceProfile(id, name);
    }
    ReaderVoiceProfile updateVoiceProfile(const ReaderVoiceProfile& edited, const ReaderVoiceProfile& opened) override {
        // Takes the name from `opened`, so an edit that changes the name is logged under the one
        // the profile had when editing began.
        Nested nested(*this, "updateVoiceProfile " + opened.name);
        return ReaderService::updateVoiceProfile(edited, opened);
    }
    void deleteVoiceProfile(const UUID& id) override {
        // The name has to be looked up before the deletion; afterwards `nameOf` would find no
        // profile and give the UUID.
        Nested nested(*this, "deleteVoiceProfile " + nameOf(id));
        ReaderService::deleteVoiceProfile(id);
    }
    void startVoiceProfilePreview(const UUID& editorID, const std::string& voiceIdentifier, float rate, float pitch, float volume,
                                  bool voiceInputActive) override {
        Nested nested(*this, "startVoiceProfilePreview " + voiceIdentifier);
        ReaderService::startVoiceProfilePreview(editorID, voiceIdentifier, rate, pitch, volume, voiceInputActive);
    }

    // Stores profiles as they are, bypassing the settings.
    ReaderVoiceProfile store(std::string name, std::string voiceIdentifier, float rate = 0.5F, float pitch = 1.0F, float volume = 1.0F) {
        // The random id is in the returned copy too, so a test can pass it straight to calls such
        // as `applyVoiceProfile`.
        ReaderVoiceProfile profile{UUID::random(), std::move(name), std::move(voiceIdentifier), rate, pitch, volume};
        std::vector<ReaderVoiceProfile> list = storedVoiceProfiles();
        list.push_back(profile);
        replaceVoiceProfiles(list);
        return profile;
    }

private:
    // Scope guard around one forwarded call. If `start` enters at depth 0 it is logged and depth
    // becomes 1; a `stop` made inside it sees 1, adds no line and returns the depth to 1 when it
    // ends. The destructor also runs when the base throws, so later calls are still logged.
    struct Nested {
        RecordingReader& reader;
        Nested(RecordingReader& owner, std::string call) : reader(owner) {
            if (reader.depth_++ == 0) reader.calls.push_back(std::move(call));
        }
        ~Nested() { --reader.depth_; }
    };

    // Falls back to the UUID text for an id that matches no stored profile, so a call with an
    // unknown id still leaves a readable line.
    std::string nameOf(const UUID& id) const {
        for (const ReaderVoiceProfile& profile : storedVoiceProfiles()) {
            if (profile.id == id) return profile.name;
        }
        return id.uuidString();
    }

    std::shared_ptr<ScriptedReaderSpeechDriver> driver_;
    int depth_ = 0;
};

}  // namespace korvel::test
